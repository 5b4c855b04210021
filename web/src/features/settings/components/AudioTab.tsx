import { useEffect, useState } from 'react';
import { useI18n } from '../../../i18n/useI18n';
import { isDesktopShell, type AbHostResponse, type AudioOutputInfo } from '../../../lib/core';
import { ALL_OUTPUTS, type AudioOutput, type AudioSettings } from '../../../persistence';
import { mixloftHostClient } from '../../companion';
import { useCompanionOpen } from '../../device-setup';
import { AudioConnectionNotice } from '../../playback';
import {
  addOutput,
  channelChoices,
  chooseDevice,
  chooseMode,
  deviceLabel,
  offersStereo,
  removeOutput,
  replaceOutput,
  type OutputMode,
} from '../model/outputs';

export interface AudioTabProps {
  audio: AudioSettings;
  onAudioChange: (audio: AudioSettings) => void;
  devices: readonly AudioOutputInfo[];
  audioEngineError: string;
  audioReconnecting: boolean;
  onReconnectAudio: () => void;
  mixloftStatus: AbHostResponse | null;
  mixloftLaunching: boolean;
}

const TEXT = {
  ru: {
    modeGroup: 'Режим вывода',
    modeTitle: 'Вывод звука в Windows',
    direct: 'Через Gigwarden',
    mixloft: 'Через Mixloft',
    configured: 'Настроенные выходы',
    bridgeActive: 'Звук идёт через Mixloft',
    ready: 'Mixloft настроен',
    setUp: 'Настройте Mixloft',
    reconnect: 'Переподключить звук',
    connecting: 'Подключение…',
  },
  en: {
    modeGroup: 'Output mode',
    modeTitle: 'Windows audio output',
    direct: 'Through Gigwarden',
    mixloft: 'Through Mixloft',
    configured: 'Configured outputs',
    bridgeActive: 'Audio is playing through Mixloft',
    ready: 'Mixloft is configured',
    setUp: 'Configure Mixloft',
    reconnect: 'Reconnect audio',
    connecting: 'Connecting…',
  },
} as const;

function OutputCard({
  output,
  devices,
  removable,
  onChange,
  onRemove,
}: {
  output: AudioOutput;
  devices: readonly AudioOutputInfo[];
  removable: boolean;
  onChange: (output: AudioOutput) => void;
  onRemove: () => void;
}) {
  const { t } = useI18n();
  const options = channelChoices(output, devices);
  const chosen = options.find((o) => o.value === output.channels[0]) ?? options[0];
  const listed = output.device === '' || devices.some((d) => d.id === output.device);
  return (
    <section className="settings-output-card" aria-label={output.name}>
      <label className="settings-field">
        <span>{t('outputName')}</span>
        <input type="text" value={output.name} onChange={(e) => onChange({ ...output, name: e.target.value })} />
      </label>
      <label className="settings-field">
        <span>{t('audioDevice')}</span>
        <select value={output.device} onChange={(e) => onChange(chooseDevice(output, e.target.value, devices))}>
          <option value="">{`— ${t('systemDefault')} —`}</option>
          {devices.map((d) => (
            <option key={d.id} value={d.id}>
              {deviceLabel(d, devices)}
            </option>
          ))}
          {listed ? null : <option value={output.device}>{output.device}</option>}
        </select>
      </label>
      <label className="settings-field">
        <span>{t('outputMode')}</span>
        <select value={output.mode} onChange={(e) => onChange(chooseMode(output, e.target.value as OutputMode, devices))}>
          {offersStereo(output.device, devices) ? <option value="stereo">{t('stereoOutput')}</option> : null}
          <option value="mono">{t('monoOutput')}</option>
        </select>
      </label>
      <label className="settings-field">
        <span>{t(output.mode === 'stereo' ? 'channelPair' : 'audioChannel')}</span>
        <select
          value={String(chosen.value)}
          onChange={(e) => {
            const option = options.find((o) => String(o.value) === e.target.value);
            if (option) onChange({ ...output, channels: option.channels });
          }}
        >
          {options.map((o) => (
            <option key={o.value} value={String(o.value)}>
              {o.label}
            </option>
          ))}
        </select>
      </label>
      <button type="button" className="settings-remove-output" disabled={!removable} onClick={onRemove}>
        {t('removeOutput')}
      </button>
    </section>
  );
}

function CompanionOpen({ launching, status }: { launching: boolean; status: AbHostResponse | null }) {
  const { t } = useI18n();
  const { opening, launchError, open } = useCompanionOpen(mixloftHostClient, status);
  return (
    <>
      <button type="button" disabled={opening || launching} onClick={() => void open()}>
        {opening || launching ? t('abHostStartingShort') : t('abHostOpen')}
      </button>
      {launchError ? (
        <p className="settings-error" role="alert">
          {t('abHostLaunchError')}: {launchError}
        </p>
      ) : null}
    </>
  );
}

/** The outputs the engine plays to, or the companion when it carries the sound. */
export function AudioTab(props: AudioTabProps) {
  const { audio, onAudioChange, devices } = props;
  const { t, lang } = useI18n();
  const text = TEXT[lang];
  const direct = audio.outputMode === 'direct';
  const status = props.mixloftStatus;
  return (
    <div className="settings-audio">
      <div className="settings-tab-head">
        <h3>{t('audioSettings')}</h3>
        {direct ? (
          <button type="button" onClick={() => onAudioChange(addOutput(audio, devices, Date.now(), t('audioOutput')))}>
            {t('addOutput')}
          </button>
        ) : null}
      </div>
      {isDesktopShell ? (
        <fieldset className="settings-output-mode">
          <legend>{text.modeTitle}</legend>
          <div role="radiogroup" aria-label={text.modeGroup}>
            <label>
              <input
                type="radio"
                name="settings-output-mode"
                checked={direct}
                onChange={() => onAudioChange({ ...audio, outputMode: 'direct' })}
              />
              {text.direct}
            </label>
            <label>
              <input
                type="radio"
                name="settings-output-mode"
                checked={!direct}
                onChange={() => onAudioChange({ ...audio, outputMode: 'mixloft', mixloftEnabled: true })}
              />
              {text.mixloft}
            </label>
          </div>
        </fieldset>
      ) : null}
      {direct ? (
        <>
          <h4>{text.configured}</h4>
          {audio.outputs.map((output) => (
            <OutputCard
              key={output.id}
              output={output}
              devices={devices}
              removable={audio.outputs.length > 1}
              onChange={(next) => onAudioChange(replaceOutput(audio, next))}
              onRemove={() => onAudioChange(removeOutput(audio, output.id))}
            />
          ))}
          <label className="settings-field">
            <span>{t('defaultTrackOutput')}</span>
            <select
              value={audio.defaultStemOutputId}
              onChange={(e) => onAudioChange({ ...audio, defaultStemOutputId: e.target.value })}
            >
              {audio.outputs.map((o) => (
                <option key={o.id} value={o.id}>
                  {o.name}
                </option>
              ))}
              <option value={ALL_OUTPUTS}>{t('allOutputs')}</option>
            </select>
          </label>
        </>
      ) : (
        <div className="settings-mixloft">
          <p role="status">{status?.audioBridgeActive ? text.bridgeActive : status?.audioReady ? text.ready : text.setUp}</p>
          {status?.audioReady ? null : <CompanionOpen launching={props.mixloftLaunching} status={status} />}
        </div>
      )}
      {props.audioEngineError ? (
        <AudioConnectionNotice
          message={props.audioEngineError}
          reconnecting={props.audioReconnecting}
          onReconnect={props.onReconnectAudio}
        />
      ) : (
        <button type="button" className="settings-reconnect" disabled={props.audioReconnecting} onClick={props.onReconnectAudio}>
          {props.audioReconnecting ? text.connecting : text.reconnect}
        </button>
      )}
    </div>
  );
}

/** The devices the outputs can choose, listed again whenever the output mode changes. */
export function useAudioDevices(
  outputMode: AudioSettings['outputMode'],
  list: (skipAsio: boolean) => Promise<AudioOutputInfo[]>,
) {
  const [devices, setDevices] = useState<AudioOutputInfo[]>([]);
  useEffect(() => {
    let live = true;
    list(outputMode === 'mixloft').then(
      (found) => live && setDevices(found),
      () => live && setDevices([]),
    );
    return () => {
      live = false;
    };
  }, [outputMode, list]);
  return devices;
}
