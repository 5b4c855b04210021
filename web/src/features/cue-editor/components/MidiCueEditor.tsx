import {
  DndContext,
  PointerSensor,
  useDraggable,
  useSensor,
  useSensors,
  type DragEndEvent,
  type DragMoveEvent,
} from '@dnd-kit/core';
import { useEffect, useMemo, useRef, useState } from 'react';
import { AppIcon } from '../../../components/ui/AppIcon';
import { HelpHint } from '../../../components/ui/HelpHint';
import { useI18n } from '../../../i18n/useI18n';
import {
  normalizeMidiCues,
  type Effect,
  type MidiCue,
  type MidiMessage,
  type Preset,
  type PresetDestination,
  type PresetGroup,
  type Project,
  type Track,
} from '../../../project';
import { EXAMPLE_SCRIPT, cueToScriptLine, cuesToScript, formatCueTime, parseScript } from '../../cues';
import { defaultPresetFields, messagesFromPresetFields, presetDestinationOf, storedToDisplayedProgram } from '../../presets';
import {
  addCue,
  cueAction,
  cueCountText,
  destinationSceneController,
  withAction,
  cueGroup,
  cueSummary,
  cueTime,
  deviceName,
  isCueKey,
  orderCards,
  snapCueTime,
  songLayout,
  triggerLabel,
  type CueAction,
  type Lang,
  type SongLayout,
} from '../model/cueEditor';
import { PresetProgrammer } from './PresetProgrammer';
import '../cue-editor.css';

export interface SongPedalChoice {
  id: string;
  label: string;
  ready: boolean;
  supportsRelease: boolean;
}

export interface MidiCueEditorProps {
  track: Track;
  locked: boolean;
  destinations: PresetDestination[];
  presets: Preset[];
  presetGroups: PresetGroup[];
  playhead: number;
  playing: boolean;
  snapToBeats: boolean;
  /** The first stem's peaks (0..1) and where that stem starts. */
  peaks?: readonly number[];
  peaksOffsetSec?: number;
  songPedals: SongPedalChoice[];
  /** Modifications with the id of their destination. */
  effects: (Effect & { destinationId: string | null })[];
  onChange: (cues: MidiCue[]) => void;
  onTest: (cue: MidiCue) => Promise<void>;
}

const T = {
  ru: {
    title: 'Сценарий процессоров',
    cues: 'События',
    commands: 'Текстовые команды',
    beforeSong: '+ Перед песней',
    onBlock: '+ По блоку',
    here: '+ Метка здесь',
    manual: '+ Ручная команда',
    groups: ['При выборе песни', 'Во время воспроизведения', 'По кнопке'],
    empty: 'Событий пока нет',
    noDevices: 'Нет включённых устройств',
    noDevice: 'Устройство не выбрано',
    test: 'Проверить',
    sent: 'Команды отправлены. Проверьте результат на устройстве.',
    when: 'Когда',
    whenOptions: {
      load: 'При выборе песни',
      play: 'При запуске / продолжении',
      timeline: 'По времени',
      block: 'При входе в блок',
      manual: 'По педали или кнопке',
    },
    device: 'Устройство',
    action: 'Действие',
    value: 'Значение',
    effect: 'Эффект',
    onPress: 'При нажатии / выполнении',
    own: 'Своё значение',
    on: 'Включить',
    off: 'Выключить',
    controller: 'Контроллер',
    pressValue: 'При нажатии',
    nextPress: 'При следующем нажатии',
    releaseValue: 'При отпускании',
    actions: {
      preset: 'Выбрать пресет',
      scene: 'Выбрать сцену',
      effect: 'Включить / выключить эффект',
      custom: 'Своя MIDI-команда',
    },
    time: 'Момент в треке',
    sec: 'сек',
    block: 'Блок песни',
    noBlocks: 'В песне нет блоков',
    eventName: 'Название события',
    afterSeek: 'После перемотки',
    state: 'Установить нужный звук',
    pulse: 'Выполнить только при проигрывании',
    messages: 'MIDI-команды',
    addMessage: 'Добавьте PC или CC',
    press: 'Нажатие',
    release: 'Отпускание',
    raw: 'Техническая MIDI-команда',
    button: 'Привязка к кнопке',
    buttonHelp:
      'Выберите кнопку контроллера, настроенную в Настройках → Педали и кнопки как «Действие зависит от песни». Одна и та же кнопка в каждой песне выполняет команды этой песни.',
    buttonHelpNone:
      'Кнопок для песен пока нет. Добавьте её в Настройках → Педали и кнопки («Добавить кнопку для песен»), затем выберите здесь.',
    whichButton: 'Какая кнопка',
    chooseButton: 'Выберите кнопку',
    missingButton: 'Кнопка больше не настроена',
    notLearned: ' — не назначена',
    behavior: 'Как выполнять',
    behaviors: { press: 'Один раз при нажатии', hold: 'Пока удерживаю', toggle: 'Включать / выключать' },
    script: 'Командный сценарий',
    scriptHelp:
      '«Применить сценарий» заменит список событий этим текстом. Не удаляйте часть строки после //: там сохранены устройство, название и кнопка. Если канал после @ не указан, используется канал устройства.',
    refresh: 'Обновить из списка',
    apply: 'Применить сценарий',
    addCommand: '+ Команда',
    delete: 'Удалить',
  },
  en: {
    title: 'Processor cue script',
    cues: 'Cues',
    commands: 'Text commands',
    beforeSong: '+ Before song',
    onBlock: '+ On block entry',
    here: '+ Cue here',
    manual: '+ Manual command',
    groups: ['When selecting the song', 'During playback', 'Button actions'],
    empty: 'No events yet',
    noDevices: 'No enabled devices',
    noDevice: 'No device selected',
    test: 'Test',
    sent: 'Commands sent. Check the result on your device.',
    when: 'When',
    whenOptions: {
      load: 'When selecting the song',
      play: 'On start / resume',
      timeline: 'At a time',
      block: 'On block entry',
      manual: 'By pedal or button',
    },
    device: 'Device',
    action: 'Action',
    value: 'Value',
    effect: 'Effect',
    onPress: 'On press / when run',
    own: 'Own value',
    on: 'On',
    off: 'Off',
    controller: 'Controller',
    pressValue: 'On press',
    nextPress: 'On next press',
    releaseValue: 'On release',
    actions: { preset: 'Choose preset', scene: 'Choose scene', effect: 'Turn an effect on / off', custom: 'Custom MIDI command' },
    time: 'Time in track',
    sec: 'sec',
    block: 'Song block',
    noBlocks: 'No song blocks',
    eventName: 'Event name',
    afterSeek: 'After seek',
    state: 'Set the right sound',
    pulse: 'Only while playing through',
    messages: 'MIDI commands',
    addMessage: 'Add a PC or CC message',
    press: 'Press',
    release: 'Release',
    raw: 'Raw MIDI command',
    button: 'Button assignment',
    buttonHelp:
      'Choose a controller button set up in Settings → Pedals and buttons as “Song-specific action”. The same button runs each song’s own commands.',
    buttonHelpNone:
      'There are no song buttons yet. Add one in Settings → Pedals and buttons (“Add a song button”), then choose it here.',
    whichButton: 'Which button',
    chooseButton: 'Choose a button',
    missingButton: 'The button is no longer set up',
    notLearned: ' — not learned',
    behavior: 'Button behavior',
    behaviors: { press: 'Once on press', hold: 'While held', toggle: 'Toggle on / off' },
    script: 'Command script',
    scriptHelp:
      '“Apply script” replaces the event list with this text. Keep the part after //: it stores the device, name and button. Without a channel after @ the device channel is used.',
    refresh: 'Refresh from list',
    apply: 'Apply script',
    addCommand: '+ Command',
    delete: 'Delete',
  },
};

const clampByte = (v: number, max = 127) => Math.min(max, Math.max(0, Math.round(Number.isFinite(v) ? v : 0)));

export function MidiCueEditor(props: MidiCueEditorProps) {
  const { track, locked, destinations, playhead, playing, snapToBeats, onChange } = props;
  const { lang } = useI18n();
  const text = T[lang as Lang];
  const cues = useMemo(() => normalizeMidiCues(track), [track]);
  const layout = useMemo(() => songLayout(track), [track]);
  const devices = destinations.filter((d) => d.kind === 'midi' && d.enabled);
  const [deviceId, setDeviceId] = useState<string | null>(null);
  const device = devices.find((d) => d.id === deviceId) ?? devices[0] ?? null;
  const [open, setOpen] = useState(true);
  const [view, setView] = useState<'timeline' | 'commands'>('timeline');
  const [openCard, setOpenCard] = useState<string | null>(null);
  const [status, setStatus] = useState('');
  const [testing, setTesting] = useState<string | null>(null);
  const [script, setScript] = useState(() => cuesToScript(cues));
  const [edited, setEdited] = useState(false);
  const [errors, setErrors] = useState<string[]>([]);

  // The text follows the list until it is edited; another song starts afresh.
  const scriptSource = useMemo(() => cuesToScript(cues), [cues]);
  useEffect(() => {
    if (!edited) setScript(scriptSource);
  }, [scriptSource, edited]);
  useEffect(() => {
    setEdited(false);
    setErrors([]);
    setOpenCard(null);
    setStatus('');
  }, [track.id]);

  const change = (next: MidiCue[]) => {
    if (!locked) onChange(next);
  };
  const patch = (id: string, p: Partial<MidiCue>) => change(cues.map((c) => (c.id === id ? { ...c, ...p } : c)));

  const add = (trigger: MidiCue['trigger'], at?: number) => {
    if (locked || !device) return;
    const outcome = addCue(cues, {
      trigger,
      atSec: at === undefined ? undefined : snapCueTime(at, track, layout, snapToBeats),
      device,
      blocks: track.blocks,
    });
    if (outcome.kind === 'open') {
      setOpenCard(outcome.cueId);
      return;
    }
    change([...cues, outcome.cue]);
    setOpenCard(outcome.cue.id);
  };

  const latest = useRef({ add, open, view, playing, device, locked, playhead });
  latest.current = { add, open, view, playing, device, locked, playhead };
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const l = latest.current;
      if (!isCueKey(event) || !l.open || l.view !== 'timeline' || !l.playing || !l.device || l.locked) return;
      event.preventDefault();
      l.add('timeline', l.playhead);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const test = async (cue: MidiCue) => {
    setTesting(cue.id);
    setStatus('');
    try {
      await props.onTest(cue);
      setStatus(text.sent);
    } catch (error) {
      setStatus(typeof error === 'string' ? error : error instanceof Error ? error.message : String(error));
    } finally {
      setTesting(null);
    }
  };

  const applyScript = () => {
    const result = parseScript(script, device?.id ?? '', undefined, destinations);
    if (result.errors.length > 0) {
      setErrors(result.errors);
      return;
    }
    setErrors([]);
    setEdited(false);
    change(result.cues);
  };

  const ordered = orderCards(cues, track.blocks, layout);
  const groups = [0, 1, 2].map((g) => ordered.filter((c) => cueGroup(c) === g));

  return (
    <section className={`midi-cue-editor${locked ? ' is-locked' : ''}`} aria-label={text.title}>
      <button type="button" className="midi-cue-head" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        <span className="midi-cue-title">{text.title}</span>
        <span className="midi-cue-count">{cueCountText(cues.length, lang as Lang)}</span>
      </button>
      {open ? (
        <div className="midi-cue-body">
          <div className="midi-cue-views" role="tablist">
            <button type="button" role="tab" aria-selected={view === 'timeline'} onClick={() => setView('timeline')}>
              {text.cues}
            </button>
            <button type="button" role="tab" aria-selected={view === 'commands'} onClick={() => setView('commands')}>
              {text.commands}
            </button>
          </div>
          {view === 'timeline' ? (
            <fieldset className="midi-cue-fields" disabled={locked}>
              <div className="midi-cue-toolbar">
                <select
                  aria-label={text.device}
                  value={device?.id ?? ''}
                  disabled={devices.length === 0}
                  onChange={(e) => setDeviceId(e.target.value)}
                >
                  {devices.length === 0 ? <option value="">—</option> : null}
                  {devices.map((d) => (
                    <option key={d.id} value={d.id}>
                      {deviceName(d)}
                    </option>
                  ))}
                </select>
                <button type="button" disabled={!device} onClick={() => add('load')}>
                  {text.beforeSong}
                </button>
                <button type="button" disabled={!device || track.blocks.length === 0} onClick={() => add('block')}>
                  {text.onBlock}
                </button>
                <button type="button" disabled={!device} onClick={() => add('timeline', playhead)}>
                  {`${text.here} ${formatCueTime(snapCueTime(playhead, track, layout, snapToBeats))}${playing ? '  M' : ''}`}
                </button>
              </div>
              {devices.length === 0 ? <p className="midi-cue-note">{text.noDevices}</p> : null}
              <CueStrip
                track={track}
                cues={cues}
                layout={layout}
                playhead={playhead}
                peaks={props.peaks}
                peaksOffsetSec={props.peaksOffsetSec ?? 0}
                snap={(t) => snapCueTime(t, track, layout, snapToBeats)}
                onOpen={setOpenCard}
                onMove={(id, atSec) => patch(id, { atSec })}
              />
              {status ? (
                <p className="midi-cue-status" role="status">
                  {status}
                </p>
              ) : null}
              {cues.length === 0 ? <p className="midi-cue-note">{text.empty}</p> : null}
              {groups.map((list, g) =>
                list.length > 0 ? (
                  <div key={g} className="midi-cue-group">
                    <h4>{text.groups[g]}</h4>
                    {list.map((cue) => (
                      <CueCard
                        key={cue.id}
                        cue={cue}
                        props={props}
                        layout={layout}
                        open={openCard === cue.id}
                        testing={testing}
                        onToggle={() => setOpenCard((c) => (c === cue.id ? null : cue.id))}
                        onPatch={(p) => patch(cue.id, p)}
                        onDelete={() => change(cues.filter((c) => c.id !== cue.id))}
                        onTest={() => void test(cue)}
                      />
                    ))}
                  </div>
                ) : null,
              )}
              <button type="button" disabled={!device} onClick={() => add('manual')}>
                {text.manual}
              </button>
            </fieldset>
          ) : (
            <div className="midi-cue-script">
              <div className="midi-cue-script-head">
                <h4>{text.script}</h4>
                <HelpHint title={text.script} content={text.scriptHelp} />
              </div>
              <textarea
                aria-label={text.script}
                value={script}
                placeholder={EXAMPLE_SCRIPT}
                rows={Math.min(16, Math.max(4, script.split('\n').length + 1))}
                readOnly={locked}
                onChange={(e) => {
                  setScript(e.target.value);
                  setEdited(true);
                  setErrors([]);
                }}
              />
              {errors.length > 0 ? (
                <ul className="midi-cue-errors" role="alert">
                  {errors.map((e, i) => (
                    <li key={i}>{e}</li>
                  ))}
                </ul>
              ) : null}
              <div className="midi-cue-toolbar">
                <button
                  type="button"
                  onClick={() => {
                    setScript(scriptSource);
                    setEdited(false);
                    setErrors([]);
                  }}
                >
                  {text.refresh}
                </button>
                <button type="button" className="primary" disabled={locked} onClick={applyScript}>
                  {text.apply}
                </button>
              </div>
            </div>
          )}
        </div>
      ) : null}
    </section>
  );
}

interface StripProps {
  track: Track;
  cues: MidiCue[];
  layout: SongLayout;
  playhead: number;
  peaks?: readonly number[];
  peaksOffsetSec: number;
  snap: (t: number) => number;
  onOpen: (id: string) => void;
  onMove: (id: string, atSec: number) => void;
}

function CueStrip({ track, cues, layout, playhead, peaks, peaksOffsetSec, snap, onOpen, onMove }: StripProps) {
  const stripRef = useRef<HTMLDivElement>(null);
  const [preview, setPreview] = useState<{ id: string; at: number } | null>(null);
  const sensors = useSensors(useSensor(PointerSensor, { activationConstraint: { distance: 4 } }));
  const D = layout.duration;
  const pct = (t: number) => `${(Math.min(D, Math.max(0, t)) / D) * 100}%`;
  const timeAfter = (id: string, dx: number) => {
    const cue = cues.find((c) => c.id === id);
    const width = stripRef.current?.getBoundingClientRect().width || 1;
    return snap((cue?.atSec ?? 0) + (dx / width) * D);
  };
  const onDragMove = ({ active, delta }: DragMoveEvent) =>
    setPreview({ id: String(active.id), at: timeAfter(String(active.id), delta.x) });
  const onDragEnd = ({ active, delta }: DragEndEvent) => {
    const id = String(active.id);
    const cue = cues.find((c) => c.id === id);
    const at = timeAfter(id, delta.x);
    setPreview(null);
    if (cue && Math.abs(at - (cue.atSec ?? 0)) > 0.01) onMove(id, at);
  };
  const outline = useMemo(() => {
    if (!peaks || peaks.length === 0) return '';
    const points = Math.min(260, peaks.length);
    const step = peaks.length / points;
    const stemSeconds = D;
    return Array.from({ length: points }, (_, i) => {
      const x = ((peaksOffsetSec + (i / points) * stemSeconds) / D) * 1000;
      const y = 30 - (peaks[Math.floor(i * step)] ?? 0) * 28;
      return `${x.toFixed(1)},${y.toFixed(1)}`;
    }).join(' ');
  }, [peaks, peaksOffsetSec, D]);

  return (
    <DndContext sensors={sensors} onDragMove={onDragMove} onDragEnd={onDragEnd} onDragCancel={() => setPreview(null)}>
      <div ref={stripRef} className="midi-cue-strip" data-duration={D}>
        {outline ? (
          <svg className="midi-cue-wave" viewBox="0 0 1000 32" preserveAspectRatio="none" aria-hidden="true">
            <polyline points={outline} />
          </svg>
        ) : null}
        {track.blocks.map((b, i) => (
          <span key={b.id} className="midi-cue-block" style={{ left: pct(layout.starts[i] ?? 0) }}>
            {b.name}
          </span>
        ))}
        <span className="midi-cue-playhead" style={{ left: pct(playhead) }} aria-hidden="true" />
        {cues
          .filter((c) => c.trigger === 'play' || c.trigger === 'timeline' || c.trigger === 'block')
          .map((c) => (
            <Marker
              key={c.id}
              cue={c}
              left={pct(preview?.id === c.id ? preview.at : cueTime(c, track.blocks, layout))}
              label={
                preview?.id === c.id
                  ? formatCueTime(preview.at)
                  : c.trigger === 'timeline'
                    ? formatCueTime(c.atSec ?? 0)
                    : c.trigger
              }
              onOpen={() => onOpen(c.id)}
            />
          ))}
      </div>
    </DndContext>
  );
}

function Marker({ cue, left, label, onOpen }: { cue: MidiCue; left: string; label: string; onOpen: () => void }) {
  const drag = useDraggable({ id: cue.id, disabled: cue.trigger !== 'timeline' });
  return (
    <button
      type="button"
      ref={drag.setNodeRef}
      className={`midi-cue-marker is-${cue.trigger}`}
      style={{ left }}
      title={label}
      aria-label={`${cue.name || 'MIDI'} ${label}`}
      data-cue={cue.id}
      onClick={onOpen}
      {...drag.listeners}
      {...drag.attributes}
    />
  );
}

interface CardProps {
  cue: MidiCue;
  props: MidiCueEditorProps;
  layout: SongLayout;
  open: boolean;
  testing: string | null;
  onToggle: () => void;
  onPatch: (p: Partial<MidiCue>) => void;
  onDelete: () => void;
  onTest: () => void;
}

function CueCard({ cue, props, layout, open, testing, onToggle, onPatch, onDelete, onTest }: CardProps) {
  const { lang } = useI18n();
  const text = T[lang as Lang];
  const { track, destinations, presets, presetGroups } = props;
  const midiDestinations = destinations.filter((d) => d.kind === 'midi');
  const destination = midiDestinations.find((d) => d.id === cue.destinationId);
  const project = { presetDestinations: destinations, presetGroups } as Project;
  const libraryPresets = presets
    .filter((p) => presetDestinationOf(project, p)?.id === cue.destinationId)
    .map((p) => ({ name: p.name, program: p.program, displayed: storedToDisplayedProgram(p.program, destination) }));
  const effects = props.effects.filter((e) => e.destinationId === cue.destinationId);
  const summary = cueSummary(cue, { destination, effects, libraryPresets, lang: lang as Lang });
  const subtitle = [
    cue.name,
    triggerLabel(cue, track.blocks, lang as Lang),
    destination ? deviceName(destination) : text.noDevice,
  ]
    .filter(Boolean)
    .join(' — ');
  const time = cueTime(cue, track.blocks, layout);
  const playback = cueGroup(cue) === 1;
  const manual = cue.trigger === 'manual';
  const setMessages = (key: 'messages' | 'releaseMessages', list: MidiMessage[]) => onPatch({ [key]: list } as Partial<MidiCue>);
  const pedal = props.songPedals.find((p) => p.id === cue.pedalId);
  const action = cueAction(cue, destination, effects);

  return (
    <article className={`midi-cue-card${open ? ' is-open' : ''}`} data-cue={cue.id}>
      <header className="midi-cue-card-head">
        <button type="button" className="midi-cue-card-toggle" aria-expanded={open} onClick={onToggle}>
          {playback ? <span className="midi-cue-time">{formatCueTime(time)}</span> : null}
          <span className="midi-cue-summary">{summary}</span>
          <span className="midi-cue-subtitle">{subtitle}</span>
        </button>
        <button type="button" className="compact" disabled={!destination || testing !== null} onClick={onTest}>
          {testing === cue.id ? '…' : text.test}
        </button>
        <button type="button" className="compact" aria-label={`${text.delete}: ${summary}`} onClick={onDelete}>
          <AppIcon name="delete" />
        </button>
      </header>
      {open ? (
        <div className="midi-cue-card-body">
          <label>
            <span>{text.when}</span>
            <select
              value={cue.trigger}
              onChange={(e) => {
                const trigger = e.target.value as MidiCue['trigger'];
                onPatch({
                  trigger,
                  atSec: trigger === 'timeline' ? (cue.atSec ?? 0) : undefined,
                  blockId: trigger === 'block' ? (cue.blockId ?? track.blocks[0]?.id) : undefined,
                });
              }}
            >
              {(Object.keys(text.whenOptions) as MidiCue['trigger'][]).map((k) => (
                <option key={k} value={k}>
                  {text.whenOptions[k]}
                </option>
              ))}
            </select>
          </label>
          {midiDestinations.filter((d) => d.enabled).length > 1 || !destination ? (
            <label>
              <span>{text.device}</span>
              <select value={cue.destinationId} onChange={(e) => onPatch({ destinationId: e.target.value })}>
                {!cue.destinationId ? <option value="">—</option> : null}
                {midiDestinations.map((d) => (
                  <option key={d.id} value={d.id}>
                    {deviceName(d)}
                  </option>
                ))}
              </select>
            </label>
          ) : null}
          <label>
            <span>{text.action}</span>
            <select value={action} onChange={(e) => onPatch(withAction(cue, e.target.value as CueAction, destination, effects))}>
              <option value="preset">{text.actions.preset}</option>
              {destinationSceneController(destination) !== undefined ? (
                <option value="scene">{destination?.deviceProfile === 'line6-helix' ? 'Snapshot' : text.actions.scene}</option>
              ) : null}
              {effects.length > 0 ? <option value="effect">{text.actions.effect}</option> : null}
              <option value="custom">{text.actions.custom}</option>
            </select>
          </label>
          {action === 'preset' && destination ? (
            <PresetProgrammer
              messages={cue.messages}
              destination={destination}
              libraryPresets={libraryPresets}
              lang={lang as Lang}
              onChange={(messages) => onPatch({ messages })}
            />
          ) : null}
          <CcControls cue={cue} action={action} destination={destination} effects={effects} text={text} onPatch={onPatch} />
          {cue.trigger === 'timeline' ? (
            <label className="midi-cue-time-field">
              <span>{`${text.time}: ${formatCueTime(cue.atSec ?? 0)} / ${formatCueTime(layout.duration)}`}</span>
              <input
                type="range"
                min={0}
                max={Math.max(layout.duration, cue.atSec ?? 0, 1)}
                step={0.1}
                value={cue.atSec ?? 0}
                onChange={(e) => onPatch({ atSec: Number(e.target.value) })}
              />
              <input
                type="number"
                min={0}
                step={0.01}
                aria-label={text.sec}
                value={cue.atSec ?? 0}
                onChange={(e) =>
                  onPatch({ atSec: Math.min(Math.max(layout.duration, 1), Math.max(0, Number(e.target.value) || 0)) })
                }
              />
            </label>
          ) : null}
          {cue.trigger === 'block' ? (
            <label>
              <span>{text.block}</span>
              {track.blocks.length === 0 ? (
                <em>{text.noBlocks}</em>
              ) : (
                <select value={cue.blockId ?? ''} onChange={(e) => onPatch({ blockId: e.target.value })}>
                  {track.blocks.map((b, i) => (
                    <option key={b.id} value={b.id}>{`${i + 1}. ${b.name}`}</option>
                  ))}
                </select>
              )}
            </label>
          ) : null}
          {manual ? (
            <fieldset className="midi-cue-button">
              <legend>
                {text.button}{' '}
                <HelpHint title={text.button} content={props.songPedals.length > 0 ? text.buttonHelp : text.buttonHelpNone} />
              </legend>
              <label>
                <span>{text.whichButton}</span>
                <select
                  value={cue.pedalId ?? ''}
                  onChange={(e) => {
                    const chosen = props.songPedals.find((p) => p.id === e.target.value);
                    onPatch({
                      pedalId: e.target.value || undefined,
                      ...(chosen && !chosen.supportsRelease ? { manualBehavior: 'press' } : {}),
                    });
                  }}
                >
                  <option value="">{text.chooseButton}</option>
                  {cue.pedalId && !pedal ? <option value={cue.pedalId}>{text.missingButton}</option> : null}
                  {props.songPedals.map((p) => (
                    <option key={p.id} value={p.id}>
                      {p.label + (p.ready ? '' : text.notLearned)}
                    </option>
                  ))}
                </select>
              </label>
              <label>
                <span>{text.behavior}</span>
                <select
                  value={cue.manualBehavior ?? 'hold'}
                  onChange={(e) => onPatch({ manualBehavior: e.target.value as MidiCue['manualBehavior'] })}
                >
                  <option value="press">{text.behaviors.press}</option>
                  <option value="hold" disabled={!cue.releaseMessages?.length || (pedal ? !pedal.supportsRelease : false)}>
                    {text.behaviors.hold}
                  </option>
                  <option value="toggle" disabled={!cue.releaseMessages?.length}>
                    {text.behaviors.toggle}
                  </option>
                </select>
              </label>
            </fieldset>
          ) : null}
          <details
            className="midi-cue-expert"
            open={!cue.messages.some((m) => m.kind === 'pc') && cue.messages.length !== 1 && !manual}
          >
            <summary>{text.messages}</summary>
            <label>
              <span>{text.eventName}</span>
              <input
                value={cue.name}
                placeholder={triggerLabel(cue, track.blocks, lang as Lang)}
                onChange={(e) => onPatch({ name: e.target.value })}
              />
            </label>
            <label>
              <span>{text.afterSeek}</span>
              <select
                value={cue.behavior ?? 'state'}
                onChange={(e) => onPatch({ behavior: e.target.value as MidiCue['behavior'] })}
              >
                <option value="state">{text.state}</option>
                <option value="pulse">{text.pulse}</option>
              </select>
            </label>
            <MessageRows
              title={manual ? text.press : null}
              messages={cue.messages}
              device={destination}
              onChange={(list) => setMessages('messages', list)}
              emptyText={text.addMessage}
            />
            {manual ? (
              <MessageRows
                title={text.release}
                prefix="R"
                messages={cue.releaseMessages ?? []}
                device={destination}
                onChange={(list) => setMessages('releaseMessages', list)}
                emptyText={text.addMessage}
              />
            ) : null}
            {!manual ? (
              <button
                type="button"
                onClick={() =>
                  setMessages(
                    'messages',
                    cue.messages.length === 0 && destination
                      ? messagesFromPresetFields(
                          destination.deviceProfile ?? 'generic',
                          defaultPresetFields(destination.deviceProfile ?? 'generic'),
                          [],
                          destination.sceneController,
                        )
                      : [...cue.messages, { kind: 'cc', controller: 0, value: 0 }],
                  )
                }
              >
                {text.addCommand}
              </button>
            ) : null}
          </details>
          <p className="midi-cue-raw">
            <span>{text.raw}</span> <code>{cueToScriptLine(cue)}</code>
          </p>
        </div>
      ) : null}
    </article>
  );
}

function MessageRows({
  title,
  prefix = '',
  messages,
  device,
  onChange,
  emptyText,
}: {
  title: string | null;
  prefix?: string;
  messages: MidiMessage[];
  device: PresetDestination | undefined;
  onChange: (list: MidiMessage[]) => void;
  emptyText: string;
}) {
  const maxProgram = device?.deviceProfile === 'mvave-mk300' ? 159 : 127;
  const set = (i: number, m: MidiMessage) => onChange(messages.map((x, j) => (j === i ? m : x)));
  const move = (i: number, d: number) => {
    const j = i + d;
    if (j < 0 || j >= messages.length) return;
    const next = messages.slice();
    [next[i], next[j]] = [next[j], next[i]];
    onChange(next);
  };
  return (
    <div className="midi-cue-messages">
      {title ? <h5>{title}</h5> : null}
      {messages.length === 0 ? <p className="midi-cue-note">{emptyText}</p> : null}
      {messages.map((m, i) => (
        <div key={i} className="midi-cue-message">
          <span className="midi-cue-pos">{`${prefix}${i + 1}`}</span>
          <select
            aria-label={`${prefix}${i + 1}`}
            value={m.kind}
            onChange={(e) =>
              set(i, e.target.value === 'pc' ? { kind: 'pc', program: 0 } : { kind: 'cc', controller: 0, value: 0 })
            }
          >
            <option value="cc">CC</option>
            <option value="pc">PC</option>
          </select>
          {m.kind === 'cc' ? (
            <>
              <input
                type="number"
                aria-label="№"
                min={0}
                max={127}
                value={m.controller}
                onChange={(e) => set(i, { ...m, controller: clampByte(Number(e.target.value)) })}
              />
              <input
                type="number"
                aria-label="VALUE"
                min={0}
                max={127}
                value={m.value}
                onChange={(e) => set(i, { ...m, value: clampByte(Number(e.target.value)) })}
              />
            </>
          ) : (
            <input
              type="number"
              aria-label="PROGRAM"
              min={0}
              max={maxProgram}
              value={m.program}
              onChange={(e) => set(i, { ...m, program: clampByte(Number(e.target.value), maxProgram) })}
            />
          )}
          <input
            type="number"
            aria-label="CH"
            min={1}
            max={16}
            placeholder={String(device?.channel ?? 1)}
            value={m.channel ?? ''}
            onChange={(e) => {
              const { channel: _drop, ...rest } = m;
              void _drop;
              set(
                i,
                e.target.value === ''
                  ? (rest as MidiMessage)
                  : ({ ...m, channel: Math.min(16, Math.max(1, Math.round(Number(e.target.value)) || 1)) } as MidiMessage),
              );
            }}
          />
          <button type="button" className="compact" aria-label="↑" onClick={() => move(i, -1)}>
            ↑
          </button>
          <button type="button" className="compact" aria-label="↓" onClick={() => move(i, 1)}>
            ↓
          </button>
          <button type="button" className="compact" aria-label="✕" onClick={() => onChange(messages.filter((_, j) => j !== i))}>
            <AppIcon name="delete" />
          </button>
        </div>
      ))}
      <div className="midi-cue-toolbar">
        <button type="button" className="compact" onClick={() => onChange([...messages, { kind: 'pc', program: 0 }])}>
          + PC
        </button>
        <button
          type="button"
          className="compact"
          onClick={() => onChange([...messages, { kind: 'cc', controller: prefix ? 1 : 0, value: 0 }])}
        >
          + CC
        </button>
      </div>
    </div>
  );
}

type Texts = (typeof T)['ru'];
type Cc = Extract<MidiMessage, { kind: 'cc' }>;

/** The plain controls of a cue that sends control changes: scene, CC and value, an effect, a button's values. */
function CcControls({
  cue,
  action,
  destination,
  effects,
  text,
  onPatch,
}: {
  cue: MidiCue;
  action: CueAction;
  destination: PresetDestination | undefined;
  effects: Effect[];
  text: Texts;
  onPatch: (p: Partial<MidiCue>) => void;
}) {
  const manual = cue.trigger === 'manual';
  const first = cue.messages.find((m): m is Cc => m.kind === 'cc');
  const single = cue.messages.length === 1 && first ? first : null;
  const byte = (v: string) => clampByte(Number(v));
  const setFirst = (patch: Partial<Cc>) => onPatch({ messages: cue.messages.map((m) => (m === first ? { ...m, ...patch } : m)) });

  if (action === 'effect' && single) {
    const value = single.value;
    const releaseFor = (v: number) => [{ kind: 'cc' as const, controller: single.controller, value: v === 0 ? 127 : 0 }];
    const setValue = (v: number) =>
      onPatch({ messages: [{ ...single, value: v }], ...(manual ? { releaseMessages: releaseFor(v) } : {}) });
    return (
      <div className="midi-cue-inline">
        <label>
          <span>{text.effect}</span>
          <select
            value={single.controller}
            onChange={(e) => {
              const cc = Number(e.target.value);
              const v = value === 0 || value === 127 ? value : 127;
              onPatch({
                messages: [{ ...single, controller: cc, value: v }],
                ...(manual ? { releaseMessages: [{ kind: 'cc', controller: cc, value: v === 0 ? 127 : 0 }] } : {}),
              });
            }}
          >
            {effects.map((e) => (
              <option key={e.id} value={e.cc}>
                {e.name || `CC ${e.cc}`}
              </option>
            ))}
          </select>
        </label>
        <label>
          <span>{text.onPress}</span>
          <select
            value={value === 0 || value === 127 ? String(value) : 'own'}
            onChange={(e) => e.target.value !== 'own' && setValue(Number(e.target.value))}
          >
            {value !== 0 && value !== 127 ? <option value="own">{`${text.own}: ${value}`}</option> : null}
            <option value="127">{text.on}</option>
            <option value="0">{text.off}</option>
          </select>
        </label>
      </div>
    );
  }

  if (action === 'scene' && single) {
    const helix = destination?.deviceProfile === 'line6-helix';
    return (
      <label>
        <span>{helix ? 'Snapshot' : text.actions.scene}</span>
        <select value={single.value} onChange={(e) => setFirst({ value: Number(e.target.value) })}>
          {Array.from({ length: 8 }, (_, v) => (
            <option key={v} value={v}>
              {helix ? String(v + 1) : String.fromCharCode(65 + v)}
            </option>
          ))}
        </select>
      </label>
    );
  }

  if (manual && action === 'custom') {
    const release = cue.releaseMessages ?? [];
    const firstRelease = release.find((m): m is Cc => m.kind === 'cc');
    const behavior = cue.manualBehavior ?? 'hold';
    const setController = (c: number) => {
      const messages = first
        ? cue.messages.map((m) => (m === first ? { ...first, controller: c } : m))
        : [...cue.messages, { kind: 'cc' as const, controller: c, value: 127 }];
      const releaseMessages = firstRelease
        ? release.map((m) => (m === firstRelease ? { ...firstRelease, controller: c } : m))
        : [...release, { kind: 'cc' as const, controller: c, value: 0 }];
      onPatch({ messages, releaseMessages });
    };
    return (
      <div className="midi-cue-inline">
        <label>
          <span>{text.controller}</span>
          <input
            type="number"
            min={0}
            max={127}
            value={first?.controller ?? 0}
            onChange={(e) => setController(byte(e.target.value))}
          />
        </label>
        <label>
          <span>{text.pressValue}</span>
          <input
            type="number"
            min={0}
            max={127}
            value={first?.value ?? 127}
            disabled={!first}
            onChange={(e) => setFirst({ value: byte(e.target.value) })}
          />
        </label>
        {behavior !== 'press' && firstRelease ? (
          <label>
            <span>{behavior === 'toggle' ? text.nextPress : text.releaseValue}</span>
            <input
              type="number"
              min={0}
              max={127}
              value={firstRelease.value}
              onChange={(e) =>
                onPatch({
                  releaseMessages: release.map((m) =>
                    m === firstRelease ? { ...firstRelease, value: byte(e.target.value) } : m,
                  ),
                })
              }
            />
          </label>
        ) : null}
      </div>
    );
  }

  if (!manual && action === 'custom' && single) {
    return (
      <div className="midi-cue-inline">
        <label>
          <span>CC</span>
          <input
            type="number"
            min={0}
            max={127}
            value={single.controller}
            onChange={(e) => setFirst({ controller: byte(e.target.value) })}
          />
        </label>
        <label>
          <span>{text.value}</span>
          <input
            type="number"
            min={0}
            max={127}
            value={single.value}
            onChange={(e) => setFirst({ value: byte(e.target.value) })}
          />
        </label>
      </div>
    );
  }
  return null;
}
