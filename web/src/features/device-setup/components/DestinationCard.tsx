import type { ReactNode } from 'react';
import type { MidiPortStatus } from '../../../lib/core';
import type { DeviceProfile, PresetDestination } from '../../../project';
import { useI18n } from '../../../i18n/useI18n';
import { PortSelect } from '../../../components/ui/PortSelect';
import {
  bridgeChoiceOf,
  DEVICE_PROFILE_TABLE,
  displayedToStoredProgram,
  isMk300,
  presetProgramRange,
  savedDestinationName,
  storedToDisplayedProgram,
  withBridgeChoice,
  withChannel,
  withDeviceProfile,
  withSceneController,
  type CompanionTarget,
} from '../../presets';
import { destinationTitle, isRedirected, portState, profileLabel, rackLabel, type RackChoice } from '../model/devices';
import type { TestFeedback } from '../model/destinationTest';
import { TEXT } from './texts';

export interface DestinationCardProps {
  destination: PresetDestination;
  onChange: (destination: PresetDestination) => void;
  ports: readonly string[];
  statuses: readonly MidiPortStatus[];
  mixloftEnabled: boolean;
  targets: readonly CompanionTarget[];
  racks: readonly RackChoice[];
  /** Stored numbering. */
  testProgram: number;
  onTestProgramChange: (program: number) => void;
  feedback: TestFeedback | undefined;
  onFeedback: (feedback: TestFeedback) => void;
  testing: boolean;
  anyTesting: boolean;
  onTest: () => void;
  /** Save and cancel of a destination not yet in the project. */
  children?: ReactNode;
}

/** An emptied field stays empty rather than jumping to a number. */
const numberOrNull = (text: string) => (text.trim() === '' ? null : Number(text));

export function DestinationCard({
  destination: d,
  onChange,
  ports,
  statuses,
  mixloftEnabled,
  targets,
  racks,
  testProgram,
  onTestProgramChange,
  feedback,
  onFeedback,
  testing,
  anyTesting,
  onTest,
  children,
}: DestinationCardProps) {
  const { t, lang } = useI18n();
  const text = TEXT[lang];
  const state = portState(d, statuses);
  const status = {
    disabled: t('portDisabled'),
    connected: t('portConnected'),
    notConnected: t('notConnected'),
    noPort: text.choosePort,
  }[state];
  const title = destinationTitle(d, text.newDevice);
  const profile = d.deviceProfile ?? 'generic';
  const mk300 = isMk300(profile);
  const redirected = isRedirected(d, targets);
  const [lo, hi] = presetProgramRange(d);
  const bridge = bridgeChoiceOf(d);
  const storedRackMissing = bridge !== 'direct' && bridge !== 'auto' && !racks.some((r) => r.id === bridge);

  return (
    <article className="dev-card" aria-label={title}>
      <div className="dev-card-head">
        <label className="dev-switch">
          <input
            type="checkbox"
            aria-label={title}
            checked={d.enabled}
            onChange={(e) => onChange({ ...d, enabled: e.target.checked })}
          />
        </label>
        <strong className="dev-title">{title}</strong>
        <span className="dev-status" data-state={state}>
          {status}
        </span>
      </div>
      {d.enabled ? (
        <>
          <div className="dev-fields">
            <label className="dev-field">
              <span>{text.deviceModel}</span>
              <select value={profile} onChange={(e) => onChange(withDeviceProfile(d, e.target.value as DeviceProfile))}>
                {DEVICE_PROFILE_TABLE.map((p) => (
                  <option key={p.id} value={p.id}>
                    {profileLabel(p)}
                  </option>
                ))}
              </select>
            </label>
            <label className="dev-field dev-field-narrow">
              <span>{t('midiChannel')}</span>
              <input
                type="number"
                min={1}
                max={16}
                value={d.channel ?? 1}
                onChange={(e) => onChange(withChannel(d, Number(e.target.value)))}
              />
            </label>
            <label className="dev-field">
              <span>{t('midiOutputPort')}</span>
              <PortSelect value={d.portName ?? ''} ports={ports} onChange={(portName) => onChange({ ...d, portName })} />
            </label>
            {mixloftEnabled && !mk300 ? (
              <label className="dev-field">
                <span>{text.howToSwitch}</span>
                <select value={bridge} onChange={(e) => onChange(withBridgeChoice(d, e.target.value))}>
                  <option value="direct">{t('directMidi')}</option>
                  <option value="auto">{t('automaticByPort')}</option>
                  {storedRackMissing ? (
                    <option value={bridge}>
                      {rackLabel(bridge, lang)} ({t('mixoUnavailable')})
                    </option>
                  ) : null}
                  {racks.map((rack) => (
                    <option key={rack.id} value={rack.id}>
                      {rack.label}
                    </option>
                  ))}
                </select>
              </label>
            ) : null}
          </div>
          {mixloftEnabled && d.mixoBridgeTargetId && !redirected ? <p className="dev-note">{text.rackNote}</p> : null}
          <div className="dev-test">
            <label className="dev-field dev-field-narrow">
              <span>{text.testPreset}</span>
              <input
                type="number"
                min={lo}
                max={hi}
                value={storedToDisplayedProgram(testProgram, d)}
                onChange={(e) => onTestProgramChange(displayedToStoredProgram(Number(e.target.value), d))}
              />
            </label>
            <button type="button" disabled={!d.portName || anyTesting} onClick={onTest}>
              {testing ? text.sending : text.test}
            </button>
          </div>
          {feedback ? <TestFeedbackLine feedback={feedback} onFeedback={onFeedback} /> : null}
          <details className="dev-more">
            <summary>{t('additionalSettings')}</summary>
            <label className="dev-field">
              <span>{t('midiDestinationName')}</span>
              <input
                value={d.name}
                placeholder={savedDestinationName({ ...d, name: '' })}
                onChange={(e) => onChange({ ...d, name: e.target.value })}
              />
            </label>
            {!mk300 ? (
              <label className="dev-field">
                <span>{t('devicePcNumbering')}</span>
                <select
                  value={d.pcDisplayBase === 0 ? '0' : '1'}
                  onChange={(e) => onChange({ ...d, pcDisplayBase: e.target.value === '0' ? 0 : 1 })}
                >
                  <option value="1">{t('pcNumberingFrom1')}</option>
                  <option value="0">{t('pcNumberingFrom0')}</option>
                </select>
              </label>
            ) : null}
            {profile === 'fractal-axe-fx' ? (
              <label className="dev-field dev-field-narrow">
                <span>{text.sceneCc}</span>
                <input
                  type="number"
                  min={0}
                  max={127}
                  value={d.sceneController ?? ''}
                  onChange={(e) => onChange(withSceneController(d, numberOrNull(e.target.value)))}
                />
              </label>
            ) : null}
            {!redirected ? (
              <label className="dev-field dev-field-narrow">
                <span>{t('silentPreset')}</span>
                <input
                  type="number"
                  min={lo}
                  max={hi}
                  placeholder={t('notConfigured')}
                  value={d.muteProgram === undefined ? '' : storedToDisplayedProgram(d.muteProgram, d)}
                  onChange={(e) => {
                    const shown = numberOrNull(e.target.value);
                    const next = { ...d };
                    if (shown === null) delete next.muteProgram;
                    else next.muteProgram = displayedToStoredProgram(shown, d);
                    onChange(next);
                  }}
                />
              </label>
            ) : null}
          </details>
        </>
      ) : null}
      {children}
    </article>
  );
}

function TestFeedbackLine({ feedback, onFeedback }: { feedback: TestFeedback; onFeedback: (feedback: TestFeedback) => void }) {
  const { lang } = useI18n();
  const text = TEXT[lang];
  const line = feedback.kind === 'failed' ? feedback.text : text[feedback.kind];
  return (
    <div className="dev-feedback" role="status" data-kind={feedback.kind}>
      <span>{line}</span>
      {feedback.kind === 'sent' ? (
        <>
          <button type="button" className="compact" onClick={() => onFeedback({ kind: 'confirmed' })}>
            {text.yes}
          </button>
          <button type="button" className="compact" onClick={() => onFeedback({ kind: 'notChanged' })}>
            {text.no}
          </button>
        </>
      ) : null}
    </div>
  );
}
