import { useEffect, useRef, useState } from 'react';
import { invokeCommand, isDesktopShell, type MidiPortStatus } from '../../../lib/core';
import { useI18n } from '../../../i18n/useI18n';
import { PortSelect } from '../../../components/ui/PortSelect';
import {
  ACTION_LABEL_KEYS,
  FIXED_ACTIONS,
  isMidiCueAction,
  isSongPedal,
  mappingConflicts,
  newControllerMapping,
  newControllerProfile,
  newSongButton,
  type DecodedMidiInput,
  type MidiControllerMapping,
  type MidiControllerProfile,
} from '../model/controllers';
import { learnExpired, learnFromInput, startLearn, type InputEvent, type LearnState } from '../model/learn';
import '../controllers.css';

export interface NamedItem {
  id: string;
  name: string;
}

export interface LegacyCueChoice {
  cueId: string;
  label: string;
}

export interface ControllerSetupProps {
  controllers: MidiControllerProfile[];
  onChange: (list: MidiControllerProfile[]) => void;
  statuses: readonly MidiPortStatus[];
  lastInput: InputEvent | null;
  /** The pedalboard's presets. */
  presets: readonly NamedItem[];
  effects: readonly (NamedItem & { cc: number })[];
  legacyCues: readonly LegacyCueChoice[];
}

const TEXT = {
  ru: {
    tab: 'Педали и кнопки',
    behavior: 'Поведение',
    songAction: 'Действие зависит от песни',
    addSongButton: 'Добавить кнопку для песен',
    buttonName: 'Название кнопки',
    legacy: 'Прежние привязки к событиям песен',
    conflict: 'Эта кнопка назначена другому действию. Оставьте одно назначение или используйте другую кнопку.',
    releaseWait: 'Отпустите кнопку…',
    pressRelease: 'Нажатие и отпускание',
    pressOnly: 'Только нажатие',
    trigger: 'Когда срабатывает',
  },
  en: {
    tab: 'Pedals and buttons',
    behavior: 'Behavior',
    songAction: 'Song-specific action',
    addSongButton: 'Add a song button',
    buttonName: 'Button name',
    legacy: 'Legacy song cue bindings',
    conflict: 'This button has another assignment. Keep one assignment or learn a different button.',
    releaseWait: 'Release the button…',
    pressRelease: 'Press and release',
    pressOnly: 'Press only',
    trigger: 'Trigger',
  },
};

export function controllerTabTitle(lang: 'ru' | 'en'): string {
  return TEXT[lang].tab;
}

function messageText(message: DecodedMidiInput): string {
  const type = message.messageType === 'programChange' ? 'PC' : message.messageType === 'note' ? 'NOTE' : 'CC';
  return `${type} ${message.number} — ch ${message.channel} — value ${message.value}`;
}

async function listInputPorts(): Promise<string[]> {
  if (!isDesktopShell) return [];
  try {
    const reply = await invokeCommand('midi_list_input_ports', {});
    return Array.isArray(reply) ? reply : [];
  } catch {
    return [];
  }
}

export function ControllerSetup({
  controllers,
  onChange,
  statuses,
  lastInput,
  presets,
  effects,
  legacyCues,
}: ControllerSetupProps) {
  const { t, lang } = useI18n();
  const text = TEXT[lang];
  const [ports, setPorts] = useState<string[]>([]);
  const [learn, setLearn] = useState<LearnState | null>(null);
  const latest = useRef({ controllers, onChange, learn });
  latest.current = { controllers, onChange, learn };

  const refresh = () => void listInputPorts().then(setPorts);
  useEffect(refresh, []);

  // Each new input message goes to the learning in progress.
  useEffect(() => {
    const current = latest.current;
    if (!lastInput || !current.learn) return;
    const out = learnFromInput(current.controllers, current.learn, lastInput, performance.now());
    if (out.changed) current.onChange(out.controllers);
    if (out.learn !== current.learn) setLearn(out.learn);
  }, [lastInput]);

  useEffect(() => {
    if (!learn?.first) return;
    const timer = setInterval(() => {
      if (learnExpired(latest.current.learn, performance.now())) setLearn(null);
    }, 100);
    return () => clearInterval(timer);
  }, [learn]);

  const patchController = (id: string, patch: Partial<MidiControllerProfile>) =>
    onChange(controllers.map((c) => (c.id === id ? { ...c, ...patch } : c)));
  const patchMapping = (controller: MidiControllerProfile, mappingId: string, patch: Partial<MidiControllerMapping>) =>
    patchController(controller.id, { mappings: controller.mappings.map((m) => (m.id === mappingId ? { ...m, ...patch } : m)) });
  const endLearnOn = (controllerId: string, mappingId?: string) => {
    if (learn && learn.controllerId === controllerId && (!mappingId || learn.mappingId === mappingId)) setLearn(null);
  };

  const actionLabel = (action: string) =>
    ACTION_LABEL_KEYS[action]
      ? t(ACTION_LABEL_KEYS[action])
      : action.startsWith('preset:')
        ? t('controllerDirectPreset')
        : action.startsWith('effect:')
          ? t('controllerDirectEffect')
          : action;
  const enabledCount = controllers.filter((c) => c.enabled).length;
  const statusOf = (c: MidiControllerProfile) => {
    if (!c.enabled) return t('portDisabled');
    if (!c.portName) return t('portMissing');
    return statuses.find((s) => s.portName === c.portName)?.connected ? t('portConnected') : t('portReconnecting');
  };

  if (controllers.length === 0) {
    return (
      <section className="ctl-setup">
        <button type="button" className="primary ctl-first" onClick={() => onChange([newControllerProfile(0)])}>
          {t('addFirstController')}
        </button>
        <Monitor lastInput={lastInput} />
      </section>
    );
  }

  return (
    <section className="ctl-setup" aria-label={t('midiControllers')}>
      <header className="ctl-head">
        <h3>
          {t('midiControllers')}{' '}
          <span className="ctl-count">
            {enabledCount}/{controllers.length} {t('enabledShort')}
          </span>
        </h3>
        <div className="ctl-head-keys">
          <button type="button" onClick={refresh}>
            {t('refreshPorts')}
          </button>
          <button type="button" onClick={() => onChange([...controllers, newControllerProfile(controllers.length)])}>
            {t('addController')}
          </button>
        </div>
      </header>
      <Monitor lastInput={lastInput} />
      {controllers.map((controller, index) => (
        <article key={controller.id} className="ctl-card">
          <div className="ctl-card-head">
            <label className="ctl-switch">
              <input
                type="checkbox"
                checked={controller.enabled}
                onChange={(e) => patchController(controller.id, { enabled: e.target.checked })}
              />
              <span className="sr-only">{controller.name}</span>
            </label>
            <input
              className="ctl-name"
              aria-label={t('controllerName')}
              value={controller.name}
              onChange={(e) => patchController(controller.id, { name: e.target.value })}
            />
            <span className="ctl-status">{statusOf(controller)}</span>
            <button
              type="button"
              className="compact danger"
              onClick={() => {
                endLearnOn(controller.id);
                onChange(controllers.filter((c) => c.id !== controller.id));
              }}
            >
              {t('removeController')}
              {controllers.length > 1 ? ` ${index + 1}` : ''}
            </button>
          </div>
          {controller.enabled ? (
            <>
              <label className="ctl-field">
                <span>{t('midiInputPort')}</span>
                <PortSelect
                  value={controller.portName}
                  ports={ports}
                  onChange={(portName) => patchController(controller.id, { portName })}
                />
              </label>
              <div className="ctl-rows" role="table">
                <div className="ctl-row ctl-row-head" role="row">
                  <span role="columnheader">{t('controllerAction')}</span>
                  <span role="columnheader">{t('controllerSignal')}</span>
                  <span role="columnheader">{text.behavior}</span>
                </div>
                {controller.mappings.map((mapping) => {
                  const learning = learn?.controllerId === controller.id && learn.mappingId === mapping.id;
                  const conflicts = mappingConflicts(controllers, controller.id, mapping.id, actionLabel);
                  const binding = mapping.binding;
                  const signal = learning
                    ? learn.first
                      ? text.releaseWait
                      : t('pressControllerButton')
                    : binding
                      ? `${binding.messageType === 'programChange' ? 'PC' : binding.messageType === 'note' ? 'NOTE' : 'CC'} ${binding.number} — ch ${binding.channel}`
                      : '—';
                  return (
                    <div key={mapping.id} className="ctl-row" role="row" data-mapping={mapping.id}>
                      <div className="ctl-action" role="cell">
                        {isSongPedal(mapping.action) ? (
                          <input
                            aria-label={text.buttonName}
                            value={mapping.name ?? ''}
                            onChange={(e) => patchMapping(controller, mapping.id, { name: e.target.value })}
                          />
                        ) : null}
                        <select
                          aria-label={t('controllerAction')}
                          value={actionChoice(mapping.action)}
                          onChange={(e) =>
                            patchMapping(controller, mapping.id, {
                              action: actionFromChoice(e.target.value, mapping.id, presets, effects),
                            })
                          }
                        >
                          <option value="song-pedal">{text.songAction}</option>
                          <optgroup label={t('controllerGroupPresets')}>
                            {FIXED_ACTIONS.slice(0, 8).map((a) => (
                              <option key={a} value={a}>
                                {actionLabel(a)}
                              </option>
                            ))}
                            <option value="preset">{t('controllerDirectPreset')}</option>
                            <option value="effect">{t('controllerDirectEffect')}</option>
                          </optgroup>
                          <optgroup label={t('controllerGroupTransport')}>
                            {(
                              [
                                'transport-play-pause',
                                'transport-stop',
                                'metronome-toggle',
                                'track-loop-toggle',
                                'performance-mode-toggle',
                              ] as const
                            ).map((a) => (
                              <option key={a} value={a}>
                                {actionLabel(a)}
                              </option>
                            ))}
                          </optgroup>
                          <optgroup label={t('controllerGroupNavigation')}>
                            {(['track-prev', 'track-next', 'block-prev', 'block-next'] as const).map((a) => (
                              <option key={a} value={a}>
                                {actionLabel(a)}
                              </option>
                            ))}
                          </optgroup>
                          {legacyCues.length > 0 || isMidiCueAction(mapping.action) ? (
                            <optgroup label={text.legacy}>
                              {legacyCues.map((cue) => (
                                <option key={cue.cueId} value={`midi-cue:${cue.cueId}`}>
                                  {cue.label}
                                </option>
                              ))}
                              {isMidiCueAction(mapping.action) &&
                              !legacyCues.some((c) => `midi-cue:${c.cueId}` === mapping.action) ? (
                                <option value={mapping.action}>{mapping.action}</option>
                              ) : null}
                            </optgroup>
                          ) : null}
                        </select>
                        {mapping.action.startsWith('preset:') ? (
                          <select
                            aria-label={t('controllerDirectPreset')}
                            value={mapping.action.slice(7)}
                            onChange={(e) => patchMapping(controller, mapping.id, { action: `preset:${e.target.value}` })}
                          >
                            <option value="">{t('noPreset')}</option>
                            {presets.map((p) => (
                              <option key={p.id} value={p.id}>
                                {p.name}
                              </option>
                            ))}
                          </select>
                        ) : null}
                        {mapping.action.startsWith('effect:') ? (
                          <select
                            aria-label={t('controllerDirectEffect')}
                            value={mapping.action.slice(7)}
                            onChange={(e) => patchMapping(controller, mapping.id, { action: `effect:${e.target.value}` })}
                          >
                            <option value="">{t('noEffect')}</option>
                            {effects.map((fx) => (
                              <option key={fx.id} value={fx.id}>
                                {fx.name || `CC${fx.cc}`} — CC{fx.cc}
                              </option>
                            ))}
                          </select>
                        ) : null}
                        {isMidiCueAction(mapping.action) ? (
                          <span className="ctl-note">
                            {mapping.trigger === 'release' ? t('triggerRelease') : t('triggerPress')}
                          </span>
                        ) : null}
                        {conflicts.length > 0 ? (
                          <p className="ctl-conflict" role="alert">
                            {text.conflict}
                          </p>
                        ) : null}
                      </div>
                      <div className="ctl-signal" role="cell">
                        <span className={learning ? 'ctl-learning' : undefined}>{signal}</span>
                        <button
                          type="button"
                          className="compact"
                          aria-pressed={learning}
                          onClick={() => setLearn(learning ? null : startLearn(controller.id, mapping.id, lastInput?.id ?? 0))}
                        >
                          {learning ? t('cancel') : t('midiLearn')}
                        </button>
                      </div>
                      <div className="ctl-behavior" role="cell">
                        {isSongPedal(mapping.action) ? (
                          <span className="ctl-note">{mapping.supportsRelease ? text.pressRelease : text.pressOnly}</span>
                        ) : (
                          <select
                            aria-label={text.trigger}
                            value={mapping.trigger}
                            disabled={binding?.messageType === 'programChange'}
                            onChange={(e) =>
                              patchMapping(controller, mapping.id, {
                                trigger: e.target.value as MidiControllerMapping['trigger'],
                              })
                            }
                          >
                            <option value="press">{t('triggerPress')}</option>
                            <option value="release">{t('triggerRelease')}</option>
                            <option value="change">{t('triggerChange')}</option>
                          </select>
                        )}
                        <button
                          type="button"
                          className="compact"
                          aria-label={`${t('delete')}: ${mapping.name || actionLabel(mapping.action)}`}
                          onClick={() => {
                            endLearnOn(controller.id, mapping.id);
                            patchController(controller.id, { mappings: controller.mappings.filter((m) => m.id !== mapping.id) });
                          }}
                        >
                          {t('delete')}
                        </button>
                      </div>
                    </div>
                  );
                })}
              </div>
              <div className="ctl-card-keys">
                <button
                  type="button"
                  onClick={() =>
                    patchController(controller.id, {
                      mappings: [...controller.mappings, newControllerMapping('transport-play-pause')],
                    })
                  }
                >
                  {t('addControllerMapping')}
                </button>
                <button
                  type="button"
                  onClick={() =>
                    patchController(controller.id, { mappings: [...controller.mappings, newSongButton(controller, lang)] })
                  }
                >
                  {text.addSongButton}
                </button>
              </div>
            </>
          ) : null}
        </article>
      ))}
    </section>
  );
}

function Monitor({ lastInput }: { lastInput: InputEvent | null }) {
  const { t } = useI18n();
  return (
    <div className={`ctl-monitor${lastInput ? ' is-receiving' : ''}`} aria-live="polite">
      <span className="ctl-monitor-label">{t('midiMonitor')}</span>
      <span className="ctl-monitor-text">
        {lastInput ? `${lastInput.message.portName} — ${messageText(lastInput.message)}` : t('midiMonitorWaiting')}
      </span>
    </div>
  );
}

function actionChoice(action: string): string {
  if (isSongPedal(action)) return 'song-pedal';
  if (action.startsWith('preset:')) return 'preset';
  if (action.startsWith('effect:')) return 'effect';
  return action;
}

function actionFromChoice(
  choice: string,
  mappingId: string,
  presets: readonly NamedItem[],
  effects: readonly NamedItem[],
): string {
  if (choice === 'song-pedal') return `song-pedal:${mappingId}`;
  if (choice === 'preset') return `preset:${presets[0]?.id ?? ''}`;
  if (choice === 'effect') return `effect:${effects[0]?.id ?? ''}`;
  return choice;
}
