import type { ReactNode } from 'react';
import { useI18n } from '../i18n/useI18n';
import type { Project, Track } from '../project';

function audibleStems(track: Track): { audible: number; total: number } {
  const stems = track.audioStems ?? [];
  const anySolo = stems.some((s) => s.solo);
  return { audible: stems.filter((s) => s.enabled && (!anySolo || s.solo)).length, total: stems.length };
}

interface Props {
  project: Project;
  track: Track | null;
  midiConnected: number;
  /** Further items, after the fixed ones. */
  children?: ReactNode;
}

export function StatusBar({ project, track, midiConnected, children }: Props) {
  const { t } = useI18n();
  const midiTotal = project.presetDestinations.filter((d) => d.kind === 'midi' && d.enabled && d.portName).length;
  const stems = track ? audibleStems(track) : { audible: 0, total: 0 };
  const bpm = track ? (track.defaultBpm ?? track.blocks[0]?.bpm ?? 120) : null;
  const timed = !!track && !!track.audioDurSec && track.blocks.length > 0;
  return (
    <footer className="app-statusbar rack-panel">
      <div className="status-item">
        <span className="status-label">{t('midiOutputsStatus')}</span>
        <span className="status-value">{midiTotal > 0 ? `${midiConnected}/${midiTotal}` : t('notConnected')}</span>
      </div>
      <div className="status-item">
        <span className="status-label">{t('audioTracks')}</span>
        <span className="status-value">{stems.total > 0 ? `${stems.audible}/${stems.total}` : t('clickOnly')}</span>
      </div>
      <div className="status-item status-accent">
        <span className="status-label">{t('trackTempo')}</span>
        <span className="status-value mono">{bpm === null ? '—' : `${bpm} BPM`}</span>
      </div>
      <div className="status-item">
        <span className="status-label">{t('timelineLayoutStatus')}</span>
        <span className="status-value">{timed ? t('timelineLayoutTime') : t('timelineLayoutBars')}</span>
      </div>
      {children}
    </footer>
  );
}
