import { useCallback, useEffect, useState, type ReactNode } from 'react';
import { Dialog } from '../../../components/ui/Dialog';
import { useI18n } from '../../../i18n/useI18n';
import type { AbHostResponse, AudioOutputInfo, MidiPortStatus } from '../../../lib/core';
import type { AudioSettings } from '../../../persistence';
import type { PresetDestination, Project } from '../../../project';
import type { BackupOperations } from '../../backup';
import { DeviceSetup, deviceTabTitle } from '../../device-setup';
import { ControllerSetup, controllerTabTitle, type ControllerSetupProps } from '../../midi-controllers';
import { KeyboardShortcutsPane, type ShortcutBindings, type UiScale } from '../../shortcuts';
import { AudioTab, useAudioDevices } from './AudioTab';
import { DataTab } from './DataTab';
import { SystemTab } from './SystemTab';
import '../settings.css';

export const SETTINGS_TABS = ['midi', 'pedals', 'keyboard', 'audio', 'system', 'data'] as const;
export type SettingsTab = (typeof SETTINGS_TABS)[number];

export interface SettingsProps {
  presetDestinations: readonly PresetDestination[];
  onPresetDestinationsChange: (destinations: PresetDestination[]) => void;
  midiStatuses: readonly MidiPortStatus[];
  onSyncMidi: (destinations: readonly PresetDestination[], reopen: boolean) => Promise<MidiPortStatus[]>;
  /** Lists the MIDI output ports; empty when they cannot be listed. */
  listMidiOutputPorts: () => Promise<string[]>;
  /** The pedals tab's controllers and what they are mapped to. */
  pedals: ControllerSetupProps;
  audio: AudioSettings;
  onAudioChange: (audio: AudioSettings) => void;
  listAudioOutputs: (skipAsio: boolean) => Promise<AudioOutputInfo[]>;
  audioEngineError: string;
  audioReconnecting: boolean;
  onReconnectAudio: () => void;
  uiScale: UiScale;
  onUiScaleChange: (scale: UiScale) => void;
  shortcuts: ShortcutBindings;
  /** True when the table was stored. */
  onShortcutsChange: (shortcuts: ShortcutBindings) => boolean;
  mixloftStatus: AbHostResponse | null;
  mixloftLaunching: boolean;
  audioFolder: string;
  onSetAudioFolder?: (folder: string) => Promise<void>;
  /** Replaces the project from the cloud; answers it as migrated. */
  onRepertoireChanged?: (project: Project) => Project;
  /** Files were downloaded into the library folder. */
  onLibraryChanged?: () => void;
  backup: BackupOperations;
  onClose: () => void;
}

const TEXT = {
  ru: {
    audio: 'Звук',
    system: 'Приложение',
    data: 'Данные',
    sections: 'Разделы настроек',
    status: 'Состояние',
    connected: 'MIDI подключён',
    none: 'Нет MIDI-подключений',
  },
  en: {
    audio: 'Sound',
    system: 'Application',
    data: 'Data',
    sections: 'Settings sections',
    status: 'Status',
    connected: 'MIDI connected',
    none: 'No MIDI connections',
  },
} as const;

/** The settings console: one tab shown at a time, the others kept with their state. */
export function Settings(props: SettingsProps) {
  const { t, lang } = useI18n();
  const text = TEXT[lang];
  const [tab, setTab] = useState<SettingsTab>('midi');
  const [ports, setPorts] = useState<string[]>([]);
  const { listMidiOutputPorts } = props;
  const relist = useCallback(async () => {
    setPorts(await listMidiOutputPorts().catch(() => []));
  }, [listMidiOutputPorts]);
  useEffect(() => {
    void relist();
  }, [relist]);
  const devices = useAudioDevices(props.audio.outputMode, props.listAudioOutputs);

  // The devices and pedals tabs name themselves.
  const label = (id: SettingsTab) =>
    id === 'keyboard'
      ? t('keyboardShortcuts')
      : id === 'midi'
        ? deviceTabTitle(lang)
        : id === 'pedals'
          ? controllerTabTitle(lang)
          : text[id];
  const panel = (id: SettingsTab, content: ReactNode) => (
    <section key={id} className="settings-panel" aria-label={label(id)} hidden={tab !== id}>
      {content}
    </section>
  );

  return (
    <Dialog
      title={t('settings')}
      onClose={props.onClose}
      className="settings-dialog"
      bodyClassName="settings-body"
      showClose={false}
      headActions={
        <button type="button" className="primary settings-done" onClick={props.onClose}>
          {t('done')}
        </button>
      }
    >
      <nav className="settings-nav" aria-label={text.sections}>
        <ul>
          {SETTINGS_TABS.map((id) => (
            <li key={id}>
              <button
                type="button"
                className={tab === id ? 'is-active' : undefined}
                aria-current={tab === id ? 'page' : undefined}
                onClick={() => setTab(id)}
              >
                {label(id)}
              </button>
            </li>
          ))}
        </ul>
        <div className="settings-readout">
          <span>{text.status}</span>
          <strong>{props.midiStatuses.some((s) => s.connected) ? text.connected : text.none}</strong>
        </div>
      </nav>
      <div className="settings-content">
        {panel(
          'midi',
          <DeviceSetup
            presetDestinations={props.presetDestinations}
            onPresetDestinationsChange={props.onPresetDestinationsChange}
            midiOutputPorts={ports}
            relistMidiOutputPorts={relist}
            midiStatuses={props.midiStatuses}
            onSyncMidi={props.onSyncMidi}
            audio={props.audio}
            onAudioChange={props.onAudioChange}
            mixloftStatus={props.mixloftStatus}
            mixloftLaunching={props.mixloftLaunching}
          />,
        )}
        {panel('pedals', <ControllerSetup {...props.pedals} />)}
        {tab === 'keyboard'
          ? panel(
              'keyboard',
              <KeyboardShortcutsPane bindings={props.shortcuts} onChange={() => {}} save={props.onShortcutsChange} />,
            )
          : null}
        {panel(
          'audio',
          <AudioTab
            audio={props.audio}
            onAudioChange={props.onAudioChange}
            devices={devices}
            audioEngineError={props.audioEngineError}
            audioReconnecting={props.audioReconnecting}
            onReconnectAudio={props.onReconnectAudio}
            mixloftStatus={props.mixloftStatus}
            mixloftLaunching={props.mixloftLaunching}
          />,
        )}
        {panel('system', <SystemTab uiScale={props.uiScale} onUiScaleChange={props.onUiScaleChange} />)}
        {panel(
          'data',
          <DataTab
            backup={props.backup}
            audioFolder={props.audioFolder}
            onSetAudioFolder={props.onSetAudioFolder}
            onRepertoireChanged={props.onRepertoireChanged}
            onLibraryChanged={props.onLibraryChanged}
          />,
        )}
      </div>
    </Dialog>
  );
}
