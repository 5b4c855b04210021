import type { ReactNode } from 'react';
import { AppIcon } from '../components/ui/AppIcon';
import { useI18n } from '../i18n/useI18n';
import { frameViews, type OverlayName } from './views';

interface Props {
  setlistName: string | null;
  trackTitle: string | null;
  hasTrack: boolean;
  onOpen: (overlay: OverlayName) => void;
  onOpenBackup: () => void;
  onPerform: () => void;
  /** The group button and its dialog. */
  group?: ReactNode;
}

export function TopBar({ setlistName, trackTitle, hasTrack, onOpen, onOpenBackup, onPerform, group }: Props) {
  const { t, lang } = useI18n();
  const setText = setlistName ?? '—';
  const songText = trackTitle ?? t('noTrack');
  return (
    <header className="app-topbar rack-panel">
      <div className="app-brand">
        <span className="app-brand-mark">GIGWARDEN</span>
        <span className="app-brand-byline">
          {lang === 'ru' ? 'Сет-листы, минусы и пресеты' : 'Setlists, backing tracks and presets'}
        </span>
      </div>
      <div className="app-topbar-summary" title={`${setText} — ${songText}`}>
        <span className="app-topbar-set">{setText}</span>
        <span className="app-topbar-song">{songText}</span>
      </div>
      <div className="app-topbar-tools">
        {group}
        {frameViews.About ? (
          <button type="button" className="app-topbar-key" title={t('about')} onClick={() => onOpen('About')}>
            <AppIcon name="info" />
            <span className="app-topbar-key-label">{t('about')}</span>
          </button>
        ) : null}
        {frameViews.EditorSettings ? (
          <button
            type="button"
            className="app-topbar-key app-topbar-icon-key"
            title={t('editorSettingsTitle')}
            aria-label={t('editorSettingsTitle')}
            onClick={() => onOpen('EditorSettings')}
          >
            <AppIcon name="tools" />
          </button>
        ) : null}
        {/* Until the settings dialog holds the backup panel, the frame opens it itself. */}
        <button type="button" className="app-topbar-key" title={t('fileMethodTitle')} onClick={onOpenBackup}>
          <AppIcon name="export" />
          <span className="app-topbar-key-label">{t('fileMethodTitle')}</span>
        </button>
        {frameViews.Settings ? (
          <button type="button" className="app-topbar-key" title={t('settings')} onClick={() => onOpen('Settings')}>
            <AppIcon name="settings" />
            <span className="app-topbar-key-label">{t('settings')}</span>
          </button>
        ) : null}
        {frameViews.Library ? (
          <button type="button" className="app-topbar-key" title={t('library')} onClick={() => onOpen('Library')}>
            <AppIcon name="preset" />
            <span className="app-topbar-key-label">{t('library')}</span>
          </button>
        ) : null}
        {frameViews.Pedalboard ? (
          <button type="button" className="app-topbar-key" title={t('pedalboard')} onClick={() => onOpen('Pedalboard')}>
            <AppIcon name="pedalboard" />
            <span className="app-topbar-key-label">{t('pedalboard')}</span>
          </button>
        ) : null}
        {frameViews.PerformView ? (
          <button type="button" className="primary app-perform-key" disabled={!hasTrack} onClick={onPerform}>
            <AppIcon name="perform" />
            <span>{t('perform')}</span>
          </button>
        ) : null}
      </div>
    </header>
  );
}
