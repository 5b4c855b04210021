import { useEffect, useMemo, useRef, useState, type KeyboardEvent, type PointerEvent, type ReactNode } from 'react';
import { AppIcon } from '../../../components/ui/AppIcon';
import { useHoverLeaveClose } from '../../../components/ui/hoverLeaveClose';
import { useCoveringFocus } from '../../../components/ui/useCoveringFocus';
import { useI18n } from '../../../i18n/useI18n';
import { PRESET_CONTROL_MODES, trackTiming, type AudioStem, type PresetControlMode, type Project, type Track } from '../../../project';
import { METRONOME_SOUNDS } from '../../../persistence';
import { MetroVolumeControl } from '../../editor-settings';
import { emptyTimelines, nativeSetlistLink, type SetlistTimelines } from '../../native-setlist';
import { audioClient, type Playback } from '../../playback';
import { withShortcutHint, type ShortcutAction, type ShortcutBindings } from '../../shortcuts';
import { playbackLoader } from '../api/playbackLoader';
import { idleStageLinks, type StageLinks } from '../api/stageLinks';
import { stepByKey } from '../model/practice';
import {
  RATE_PRESETS,
  STAGE_KEYS,
  blockTimeLeft,
  currentBlockIndex,
  formatStageTime,
  isLastBlock,
  litLight,
  nextSongText,
  onOffText,
  progressPercent,
  rateStepDown,
  rateStepUp,
  readLampSize,
  readLyricsSize,
  readOffUnlessOn,
  readOnUnlessOff,
  tempoText,
} from '../model/readouts';
import { companionChip } from '../model/companion';
import type { BoardChoice } from '../model/manualBoard';
import {
  controllerStageAction,
  isSongAction,
  runBoardAction,
  manualCueIds,
  stageShortcut,
  type ControllerStageAction,
} from '../model/stageKeys';
import { usePracticePoints } from '../model/usePracticePoints';
import { useStagePlayer } from '../model/useStagePlayer';
import { LiveMixer } from './LiveMixer';
import { ManualBoard } from './ManualBoard';
import { PracticeTimeline } from './PracticeTimeline';
import './perform.css';

export interface PerformViewProps {
  onClose: () => void;
  data: Project;
  playback: Playback;
  tracks: readonly Track[];
  setlistName: string;
  startTrackId: string;
  lockedTrackIds: readonly string[];
  bindings: ShortcutBindings;
  keyboardBlocked: boolean;
  outputs: readonly { id: string; name: string }[];
  onPatchTrack: (trackId: string, patch: Partial<Track>) => void;
  /** A song's audio length measured on stage; applied even to a locked song. */
  onAudioDuration?: (trackId: string, seconds: number) => void;
  onPatchStemState: (trackId: string, stemId: string, patch: Partial<Pick<AudioStem, 'enabled' | 'solo'>>) => void;
  onToggleLoop: (trackId: string) => void;
  links?: StageLinks;
  /** The MIDI and preset timelines the engine's set list fires for each song (none until given). */
  setlistTimelines?: SetlistTimelines;
  /** Mixloft in use: its status shows on the stage. */
  mixloftEnabled?: boolean;
  /** The click sound (0–4) and click volume (0–1.5), the editor's own settings. */
  metroSoundId?: number;
  onMetroSoundChange?: (id: number) => void;
  metroVolume?: number;
  onMetroVolumeChange?: (volume: number) => void;
  /** Receives the ids of the manual cues controllers may fire in the current song. */
  onControllerContextChange?: (cueIds: string[]) => void;
  /** Changes whenever the audio outputs were applied anew. */
  audioOutputRevision?: number;
  /** The songs' audio notice (a missing or unreadable file), shown over the view. */
  audioNotice?: ReactNode;
  /** A notice for the performer (such as the keep-awake failure) and its dismissal. */
  transportProblem?: string | null;
  onDismissTransportProblem?: () => void;
}

const OWN_TEXT = {
  ru: {
    practice: 'Отработка',
    lyricsSize: 'Размер текста блока',
    recovery: 'Параметры Mixo не восстановлены. Проверьте плагин и звук перед запуском.',
    saveError: 'Настройки Mixo не сохранены: ',
    pedalboardPreparing: 'Подготовка начального пресета педалборда…',
    groupReconnecting: 'Восстанавливается связь группы. Дождитесь подключения.',
    fromMaster: 'Запуск с ведущего устройства',
  },
  en: {
    practice: 'Practice',
    lyricsSize: 'Block text size',
    recovery: 'Mixo parameters were not restored. Check the plug-in and sound before starting.',
    saveError: 'Mixo settings were not saved: ',
    pedalboardPreparing: 'Preparing the initial pedalboard preset…',
    groupReconnecting: 'The group connection is being restored. Wait for it to connect.',
    fromMaster: 'Start from the main device',
  },
} as const;

function stored(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

function store(key: string, value: string) {
  try {
    localStorage.setItem(key, value);
  } catch {
    // a full storage keeps the switch for this opening only
  }
}

type Popover = 'settings' | 'speed' | 'mixer' | null;

const MODE_WORD: Record<PresetControlMode, [string, string]> = {
  automatic: ['modeAutoShort', 'performanceAutomaticHint'],
  'midi-script': ['modeMidiScriptShort', 'performanceMidiScriptHint'],
  pedalboard: ['modeManualShort', 'performanceManualHint'],
};

const nextMode = (mode: PresetControlMode | undefined): PresetControlMode => {
  const i = PRESET_CONTROL_MODES.indexOf(mode ?? 'automatic');
  return PRESET_CONTROL_MODES[(i + 1) % PRESET_CONTROL_MODES.length];
};

export function PerformView(props: PerformViewProps) {
  const { t, lang } = useI18n();
  const own = OWN_TEXT[lang];
  const { tracks, playback, bindings, onPatchTrack } = props;
  const outputsRef = useRef(props.outputs);
  outputsRef.current = props.outputs;
  // The player comes after the links; the set list reads the board's choice through this.
  const boardRef = useRef<() => BoardChoice | null>(() => null);
  // The engine's set list is the stage's own: it is armed through features/native-setlist
  // whatever links the frame gives.
  const links = useMemo((): StageLinks => {
    const given = props.links ?? idleStageLinks;
    return {
      ...given,
      setlist: nativeSetlistLink({
        client: audioClient,
        prepareStemSets: (list) => playback.loader.prepareSetlistStemSets(list),
        settled: async () => {
          await Promise.all([given.cues.settled?.(), given.presets.settled?.()]);
        },
        outputs: () => outputsRef.current,
        timelines: () => props.setlistTimelines ?? emptyTimelines,
        companionAudioReady: () => given.companion.status()?.audioReady === true,
        board: () => boardRef.current(),
      }),
    };
  }, [props.links, props.setlistTimelines, playback]);
  const loader = useMemo(() => playbackLoader(playback, () => outputsRef.current), [playback]);

  const [metroOn, setMetroOn] = useState(() => readOnUnlessOff(stored(STAGE_KEYS.metro)));
  const [practiceOn, setPracticeOn] = useState(() => readOffUnlessOn(stored(STAGE_KEYS.practice)));
  const [lampSize, setLampSize] = useState(() => readLampSize(stored(STAGE_KEYS.lampSize)));
  const [lyricsSize, setLyricsSize] = useState(() => readLyricsSize(stored(STAGE_KEYS.lyricsSize)));
  const [notesOn, setNotesOn] = useState(() => readOnUnlessOff(stored(STAGE_KEYS.trackNotes)));
  const [lightsShown, setLightsShown] = useState(true);
  const [popover, setPopover] = useState<Popover>(null);
  const [scrub, setScrub] = useState<number | null>(null);

  const startIndex = Math.max(0, tracks.findIndex((s) => s.id === props.startTrackId));
  const [rangeTrackId, setRangeTrackId] = useState(tracks[startIndex]?.id ?? '');
  const rangeTrack = tracks.find((s) => s.id === rangeTrackId) ?? tracks[startIndex];
  const groupConnected = links.group.state().status === 'connected';
  const practice = usePracticePoints(rangeTrack.id, trackTiming(rangeTrack).total, groupConnected);

  const { player, state } = useStagePlayer({
    audio: audioClient,
    loader,
    links,
    texts: {
      trackPause: t('trackPause'),
      endReached: t('endReached'),
      audioFolder: t('audioFolder'),
      pedalboardPreparing: own.pedalboardPreparing,
      midiSongActionUnavailable: t('midiSongActionUnavailable'),
      midiSongDeviceUnavailable: t('midiSongDeviceUnavailable'),
      groupReconnecting: own.groupReconnecting,
    },
    tracks,
    startIndex,
    metronomeOn: metroOn,
    project: props.data,
    range: practice.activeRange,
    audioProblemTrackId: playback.notice?.trackId ?? null,
    engineProblem: !!playback.audio.error || playback.audio.busy,
    outputRevision: props.audioOutputRevision ?? null,
    onPatchTrack,
    onAudioDuration: props.onAudioDuration,
  });
  boardRef.current = () => player.state.board;

  const track = tracks[state.index] ?? tracks[tracks.length - 1];
  const member = player.groupRole === 'member';
  if (track.id !== rangeTrackId) setRangeTrackId(track.id);
  const timing = trackTiming(track);
  const rate = track.playbackRate ?? 1;
  const locked = props.lockedTrackIds.includes(track.id);
  const inBreak = state.pause !== null;
  const position = scrub ?? state.position;
  const blockIndex = currentBlockIndex(timing.starts, state.position);
  const block = track.blocks[blockIndex];
  const blockStart = timing.starts[blockIndex] ?? 0;
  const timeLeft = inBreak ? state.pause!.countdown : blockTimeLeft(track, timing, blockIndex, state.position, rate);
  const warn = !inBreak && state.playing && !state.countingIn && timeLeft <= 5;
  const next = tracks[state.index + 1];
  const seekDisabled = state.loading || state.countingIn || inBreak;
  const { onClose } = props;

  // The editor behind the view is covered: the keyboard stays with the view.
  const root = useRef<HTMLDivElement>(null);
  useCoveringFocus(root);

  useEffect(() => {
    if (audioClient.hasNativeCore) void audioClient.setBackingVolume(track.backingVolume);
  }, [track.id, track.backingVolume]);

  useEffect(() => setPopover(null), [track.id]);

  // The engine's set list is built from these: a change hands it over anew.
  const { data } = props;
  useEffect(
    () => player.rearmSetlist(),
    [player, props.outputs, props.mixloftEnabled, props.setlistTimelines, data.presets, data.effects, data.presetGroups, data.effectGroups, data.presetDestinations, data.pedalboardMode, data.pedalboardBanks],
  );

  // Controllers may fire the manual cues of a midi-script song; none once the view is gone.
  const { onControllerContextChange } = props;
  const contextKey = manualCueIds(track).join('\n');
  useEffect(() => {
    onControllerContextChange?.(contextKey === '' ? [] : contextKey.split('\n'));
  }, [contextKey, onControllerContextChange]);
  useEffect(() => () => onControllerContextChange?.([]), [onControllerContextChange]);

  const toggleMetro = () => {
    const on = !metroOn;
    setMetroOn(on);
    store(STAGE_KEYS.metro, onOffText(on));
    player.setMetronome(on);
    setPopover(null);
  };

  const onLoop = (on: boolean) => {
    if (on && state.autoAdvance) player.toggleAutoAdvance();
    practice.setEnabled(on);
    const range = practice.range;
    if (on && range && (state.position < range.start || state.position >= range.end)) player.seek(range.start);
  };

  const cycleMode = () => {
    if (locked) return;
    onPatchTrack(track.id, {
      presetControlMode: nextMode(track.presetControlMode),
      pedalboardStartBankId: track.pedalboardStartBankId ?? props.data.pedalboardBanks?.[0]?.id,
    });
  };

  const run = (action: ShortcutAction | ControllerStageAction) => {
    switch (action) {
      case 'modeCycle':
        cycleMode();
        return;
      case 'playPause':
        player.playPause();
        return;
      case 'stop':
        player.stop();
        return;
      case 'trackStart':
      case 'blockStart':
        player.toStart(action === 'blockStart');
        return;
      case 'trackRepeat':
        if (!locked && !member) props.onToggleLoop(track.id);
        return;
      case 'metronome':
        toggleMetro();
        return;
      case 'previousTrack':
        player.previousTrack();
        return;
      case 'nextTrack':
        player.nextTrack();
        return;
      case 'previousBlock':
      case 'nextBlock':
        if (seekDisabled || member) return;
        if (action === 'nextBlock') player.nextBlock();
        else player.previousBlock();
        return;
      case 'blockRepeat':
        return;
    }
  };
  const runRef = useRef(run);
  runRef.current = run;

  useEffect(() => {
    const onKey = (event: globalThis.KeyboardEvent) => {
      const action = stageShortcut(event, bindings, props.keyboardBlocked);
      if (action === null) return;
      event.preventDefault();
      runRef.current(action);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [bindings, props.keyboardBlocked]);

  useEffect(() => {
    const seen = new Set<string>();
    return links.controllers.subscribe((command) => {
      if (seen.has(command.id)) return;
      seen.add(command.id);
      if (isSongAction(command.action)) {
        void player.songAction(command.action, command.trigger);
        return;
      }
      if (command.trigger === 'press' && runBoardAction(player, command.action)) return;
      const action = controllerStageAction(command.action, command.trigger);
      if (action !== null) runRef.current(action);
    });
  }, [links, player]);

  // ------------------------------------------------------------ progress bar
  const bar = useRef<HTMLDivElement>(null);
  const scrubAt = (x: number) => {
    const box = bar.current?.getBoundingClientRect();
    if (!box || box.width <= 0) return 0;
    return Math.min(1, Math.max(0, (x - box.left) / box.width)) * timing.total;
  };
  const barDown = (event: PointerEvent<HTMLDivElement>) => {
    if (event.button !== 0 || seekDisabled) return;
    event.currentTarget.setPointerCapture(event.pointerId);
    setScrub(scrubAt(event.clientX));
  };
  const barKey = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.altKey || event.ctrlKey || event.metaKey || seekDisabled || props.keyboardBlocked) return;
    if (bindings.blockStart && stageShortcut(event.nativeEvent, bindings, false) === 'blockStart') {
      event.preventDefault();
      event.stopPropagation();
      player.toStart(true);
      return;
    }
    if (event.shiftKey) return;
    const to = stepByKey(event.key, state.position, timing.total);
    if (to === null) return;
    event.preventDefault();
    event.stopPropagation();
    player.seek(to);
  };

  // ------------------------------------------------------------ texts
  const stateWord = inBreak
    ? t('intermission')
    : state.loading
      ? t('loading')
      : state.rateBusy
        ? t('processingAudio')
        : state.playing
          ? t('live')
          : t('paused');
  const label = inBreak
    ? t('startsIn')
    : (state.message ?? (isLastBlock(track, blockIndex) ? t('remainingTrack') : t('remaining')));
  const nextLine = nextSongText(
    { nextTrack: t('nextTrack'), endOfSet: t('endOfSet'), intermission: t('intermission'), secondsShort: t('secondsShort') },
    inBreak ? (tracks[state.index - 1] ?? track) : track,
    inBreak ? track : next,
    state.autoAdvance,
  );
  const soundId = track.presetControlMode === 'pedalboard' ? state.board.presetId : block?.presetId;
  const preset = soundId ? props.data.presets.find((p) => p.id === soundId) : undefined;
  const midiScript = track.presetControlMode === 'midi-script';
  const notes = notesOn ? (track.metadata?.notes ?? '').trim() : '';
  const lyrics = !inBreak ? (block?.lyrics ?? '').trim() : '';
  const lights = Math.max(1, block?.sig[0] ?? 1);
  const lit = state.playing || state.countingIn ? litLight(block ?? { bpm: 120, sig: [4, 4] }, state.position - blockStart, state.countingIn) : -1;
  const hint = (key: string, action: ShortcutAction) => withShortcutHint(t(key), bindings[action], lang);
  const companion = links.companion.status();
  const launching = links.companion.launching();
  const chip = props.mixloftEnabled ? companionChip(companion, launching, t) : null;
  const overrides = (track.presetControlMode ?? 'automatic') === 'automatic' && preset ? Object.entries(block?.overrides ?? {}) : [];

  return (
    <div className="pf-view" ref={root} tabIndex={-1} role="region" aria-label={t('perform')}>
      <header className="pf-top">
        <div className="pf-top-set">
          <strong className="pf-set-name">{props.setlistName}</strong>
          <span className="pf-set-count">
            {state.index + 1}/{tracks.length}
          </span>
        </div>
        <div className="pf-top-tools">
          <button
            type="button"
            className="pf-tool pf-mode"
            title={t(MODE_WORD[track.presetControlMode ?? 'automatic'][1])}
            disabled={locked}
            onClick={cycleMode}
          >
            <span className="pf-mode-label">{t('presetControl')}</span>
            <span className="pf-mode-word">{t(MODE_WORD[track.presetControlMode ?? 'automatic'][0])}</span>
          </button>
          <SpeedControl
            open={popover === 'speed'}
            onOpen={(open) => setPopover(open ? 'speed' : null)}
            rate={rate}
            busy={state.rateBusy}
            loading={state.loading}
            disabled={locked}
            title={t('rehearsalSpeed')}
            processing={t('processingAudio')}
            onRate={(r) => player.setRate(r)}
          />
          {(track.audioStems?.length ?? 0) > 0 ? (
            <LiveMixer
              track={track}
              block={block}
              outputs={props.outputs}
              open={popover === 'mixer'}
              disabled={locked}
              onOpen={(open) => setPopover(open ? 'mixer' : null)}
              onBacking={(volume) => onPatchTrack(track.id, { backingVolume: volume })}
              onStem={(stemId, patch) => props.onPatchStemState(track.id, stemId, patch)}
            />
          ) : null}
          <button
            type="button"
            className="pf-tool"
            aria-pressed={metroOn}
            title={hint('metro', 'metronome')}
            onClick={toggleMetro}
          >
            <AppIcon name="metronome" />
            <span>
              {t('metro')} {metroOn ? t('stOn') : t('stOff')}
            </span>
          </button>
          <SettingsPopover
            open={popover === 'settings'}
            onOpen={(open) => setPopover(open ? 'settings' : null)}
            title={t('settings')}
          >
            <Switch
              label={own.practice}
              on={practiceOn}
              onChange={(on) => {
                setPracticeOn(on);
                store(STAGE_KEYS.practice, onOffText(on));
                if (!on) practice.setEnabled(false);
              }}
            />
            <Switch
              label={state.autoAdvance ? t('autoAdv') : t('manualAdv')}
              on={state.autoAdvance}
              disabled={practice.activeRange !== null || member}
              onChange={() => player.toggleAutoAdvance()}
            />
            <Switch label={t('loopTrack')} on={!!track.loop} disabled={locked || member} onChange={() => props.onToggleLoop(track.id)} />
            {props.onMetroSoundChange ? (
              <label className="pf-select">
                <span>{t('metroSound')}</span>
                <select value={props.metroSoundId ?? 0} onChange={(e) => props.onMetroSoundChange?.(Number(e.target.value))}>
                  {METRONOME_SOUNDS.map((sound) => (
                    <option key={sound.id} value={sound.id}>
                      {t(sound.key)}
                    </option>
                  ))}
                </select>
              </label>
            ) : null}
            {props.onMetroVolumeChange ? (
              <MetroVolumeControl className="pf-metro-volume" value={props.metroVolume ?? 1} onChange={props.onMetroVolumeChange} />
            ) : null}
            <Switch label={t('vizMetro')} on={lightsShown} onChange={setLightsShown} />
            {lightsShown ? (
              <Slider
                label={t('metroLampSize')}
                value={lampSize}
                min={14}
                max={70}
                onChange={(v) => {
                  setLampSize(v);
                  store(STAGE_KEYS.lampSize, String(v));
                }}
              />
            ) : null}
            <Slider
              label={own.lyricsSize}
              value={lyricsSize}
              min={18}
              max={42}
              onChange={(v) => {
                setLyricsSize(v);
                store(STAGE_KEYS.lyricsSize, String(v));
              }}
            />
            <Switch
              label={t('showTrackNotes')}
              on={notesOn}
              onChange={(on) => {
                setNotesOn(on);
                store(STAGE_KEYS.trackNotes, onOffText(on));
              }}
            />
          </SettingsPopover>
        </div>
        <button type="button" className="pf-exit" onClick={onClose}>
          <AppIcon name="close" />
          <span>{t('exit')}</span>
        </button>
      </header>

      <div className="pf-status-rows">
        {props.audioNotice}
        {props.mixloftEnabled && companion?.parameterRecoveryRejected ? (
          <p className="pf-alert" role="alert">
            {own.recovery}
          </p>
        ) : null}
        {props.mixloftEnabled && companion?.settingsSaveError ? (
          <p className="pf-alert" role="alert">
            {own.saveError}
            {companion.settingsSaveError}
          </p>
        ) : null}
        {props.transportProblem && props.onDismissTransportProblem ? (
          <div className="pf-status pf-problem" role="alert">
            <span className="pf-problem-label">GIGWARDEN</span>
            <span className="pf-problem-text">{props.transportProblem}</span>
            <button type="button" className="pf-problem-close" aria-label={t('close')} onClick={props.onDismissTransportProblem}>
              <AppIcon name="close" size={16} />
            </button>
          </div>
        ) : (
          <div className="pf-status" role="status">
            <span className={state.playing && !inBreak ? 'pf-state is-live' : 'pf-state'}>{stateWord}</span>
            {chip ? (
              <span className={`pf-companion is-${chip.look}`} title={chip.short} aria-label={chip.short}>
                Mixloft <span>{chip.state}</span>
              </span>
            ) : null}
            {chip && !companion ? (
              <button type="button" className="pf-mixo-start" disabled={launching} onClick={() => links.companion.reconnect()}>
                {launching ? t('abHostStartingShort') : t('abHostStart')}
              </button>
            ) : null}
          </div>
        )}
      </div>

      <main className="pf-centre">
        {inBreak ? (
          <section className="pf-break" aria-live="polite">
            <p className="pf-break-head">
              {t('nextTrack')} — {state.index + 1}/{tracks.length}
            </p>
            <p className="pf-break-word">{t('intermission')}</p>
            <p className="pf-break-count">{formatStageTime(state.pause!.countdown)}</p>
            <h1 className="pf-title">{track.title}</h1>
            <p className="pf-break-note">{state.loading ? t('loadingTrackAudio') : t('startsIn')}</p>
          </section>
        ) : (
          <section className="pf-now">
            <p className="pf-tempo">
              <span>{block ? tempoText(block, rate) : ''}</span>
              <span>{block ? `${block.sig[0]}/${block.sig[1]}` : ''}</span>
              {!track.hasBacking ? <span>{t('clickOnly')}</span> : null}
            </p>
            <h1 className="pf-title">{track.title}</h1>
            <p className="pf-block">
              <span className="pf-block-name">{block?.name ?? ''}</span>
              <span className="pf-block-count">
                {blockIndex + 1}/{track.blocks.length}
              </span>
            </p>
            {lightsShown ? (
              <div className="pf-lights" aria-hidden="true">
                {Array.from({ length: lights }, (_, i) => (
                  <span
                    key={i}
                    className={['pf-light', i === 0 ? 'is-downbeat' : '', i === lit ? 'is-lit' : ''].join(' ').trim()}
                    style={{ width: lampSize, height: lampSize }}
                  />
                ))}
                {state.countingIn ? <span className="pf-count-in">{t('countIn')}</span> : null}
              </div>
            ) : null}
            <p className="pf-sound" title={midiScript ? t('presetControlMidiScript') : undefined}>
              <span className="pf-sound-chip">
                {midiScript ? t('performanceMidiScriptSound') : (preset?.name ?? t('noPreset'))}
              </span>
              {overrides.map(([effectId, on]) => {
                const effect = props.data.effects.find((e) => e.id === effectId);
                return effect ? (
                  <span key={effectId} className={on ? 'pf-mod is-on' : 'pf-mod'}>
                    {effect.name} {on ? 'ON' : 'OFF'}
                  </span>
                ) : null;
              })}
            </p>
            {notes && !lyrics ? <p className="pf-notes">{notes}</p> : null}
            {lyrics && track.presetControlMode === 'pedalboard' ? (
              <ManualBoard
                project={props.data}
                board={state.board}
                bank={player.boardBank()}
                mods={state.board.presetId ? links.pedalboard.mods(state.board.presetId) : []}
                preparing={state.message === own.pedalboardPreparing}
                onBankStep={(step) => player.bankStep(step)}
                onSlot={(slot) => player.chooseSlot(slot)}
                onPreset={(id) => player.choosePreset(id)}
                onMod={(id) => player.toggleMod(id)}
              />
            ) : null}
          </section>
        )}
        {lyrics ? (
          <aside className="pf-lyrics" style={{ fontSize: lyricsSize }}>
            {notes ? <p className="pf-notes">{notes}</p> : null}
            <p className="pf-lyrics-text">{lyrics}</p>
          </aside>
        ) : null}
        {/* Beside the readouts, so that a small screen keeps both whole. */}
        {!inBreak && !lyrics && track.presetControlMode === 'pedalboard' ? (
          <ManualBoard
            project={props.data}
            board={state.board}
            bank={player.boardBank()}
            mods={state.board.presetId ? links.pedalboard.mods(state.board.presetId) : []}
            preparing={state.message === own.pedalboardPreparing}
            onBankStep={(step) => player.bankStep(step)}
            onSlot={(slot) => player.chooseSlot(slot)}
            onPreset={(id) => player.choosePreset(id)}
            onMod={(id) => player.toggleMod(id)}
          />
        ) : null}
      </main>

      <nav className="pf-blocks" data-stage-keys="">
        {track.blocks.map((b, i) => (
          <button
            key={b.id}
            type="button"
            className={i < blockIndex ? 'pf-block-cell is-past' : i === blockIndex ? 'pf-block-cell is-current' : 'pf-block-cell'}
            title={b.name}
            aria-current={i === blockIndex ? 'step' : undefined}
            disabled={inBreak}
            onClick={() => player.seek(timing.starts[i] ?? 0)}
          >
            <span className="pf-block-cell-name">{b.name}</span>
          </button>
        ))}
      </nav>

      <footer className="pf-transport" data-stage-keys="">
        {practiceOn ? (
          <PracticeTimeline
            key={track.id}
            practice={practice}
            position={position}
            duration={timing.total}
            disabled={seekDisabled || member}
            connected={groupConnected}
            onSeek={(s) => player.seek(s)}
            onLoop={onLoop}
            lang={lang}
          />
        ) : null}
        <div
          className="pf-progress"
          ref={bar}
          role="slider"
          tabIndex={seekDisabled ? -1 : 0}
          aria-label={t('seekTrack')}
          aria-valuemin={0}
          aria-valuemax={timing.total}
          aria-valuenow={position}
          aria-valuetext={`${formatStageTime(position)} / ${formatStageTime(timing.total)}`}
          aria-disabled={seekDisabled || undefined}
          onKeyDown={barKey}
          onPointerDown={barDown}
          onPointerMove={(e) => scrub !== null && setScrub(scrubAt(e.clientX))}
          onPointerUp={() => {
            if (scrub !== null) player.seek(scrub);
            setScrub(null);
          }}
          onPointerCancel={() => setScrub(null)}
          onLostPointerCapture={() => setScrub(null)}
        >
          <div className="pf-progress-fill" style={{ width: `${progressPercent(position, timing.total)}%` }} />
        </div>
        <div className="pf-controls">
          <button
            type="button"
            className="pf-step"
            title={hint('controllerTrackPrev', 'previousTrack')}
            disabled={state.index === 0 || member}
            onClick={() => player.previousTrack()}
          >
            <AppIcon name="skip-back" size={28} />
            <span>{t('prevTrack')}</span>
          </button>
          <button
            type="button"
            className="pf-play"
            data-transport-play=""
            title={member ? own.fromMaster : hint('shortcutPlayPause', 'playPause')}
            disabled={member && !state.playing}
            onClick={() => player.playPause()}
          >
            <AppIcon name={state.playing && !inBreak ? 'pause' : 'play'} size={36} />
            <span>{inBreak ? t('startNow') : state.playing ? t('pause') : t('play')}</span>
          </button>
          <div className="pf-readout">
            <span className={warn ? 'pf-time is-warning' : 'pf-time'}>{formatStageTime(timeLeft)}</span>
            <span className="pf-readout-label" title={label}>
              {label}
            </span>
            <span className="pf-next">{nextLine}</span>
          </div>
          <button
            type="button"
            className="pf-step"
            title={hint('controllerTrackNext', 'nextTrack')}
            disabled={state.index >= tracks.length - 1 || member}
            onClick={() => player.nextTrack()}
          >
            <span>{t('nextTrack')}</span>
            <AppIcon name="skip-forward" size={28} />
          </button>
        </div>
      </footer>
    </div>
  );
}

function Switch({ label, on, disabled, onChange }: { label: string; on: boolean; disabled?: boolean; onChange: (on: boolean) => void }) {
  return (
    <label className="pf-switch">
      <input type="checkbox" role="switch" checked={on} disabled={disabled} onChange={(e) => onChange(e.target.checked)} />
      <span>{label}</span>
    </label>
  );
}

function Slider(props: { label: string; value: number; min: number; max: number; onChange: (v: number) => void }) {
  return (
    <label className="pf-slider">
      <span>{props.label}</span>
      <input
        type="range"
        min={props.min}
        max={props.max}
        step={1}
        value={props.value}
        onChange={(e) => props.onChange(Number(e.target.value))}
      />
      <span>{props.value} px</span>
    </label>
  );
}

function SettingsPopover(props: { open: boolean; onOpen: (open: boolean) => void; title: string; children: ReactNode }) {
  const hover = useHoverLeaveClose(() => props.onOpen(false));
  return (
    <div className="pf-pop-anchor" onMouseEnter={hover.onMouseEnter} onMouseLeave={props.open ? hover.onMouseLeave : undefined}>
      <button
        type="button"
        className="pf-tool"
        aria-expanded={props.open}
        aria-label={props.title}
        title={props.title}
        onClick={() => props.onOpen(!props.open)}
      >
        <AppIcon name="settings" />
      </button>
      {props.open ? <div className="pf-popover">{props.children}</div> : null}
    </div>
  );
}

function SpeedControl(props: {
  open: boolean;
  onOpen: (open: boolean) => void;
  rate: number;
  busy: boolean;
  loading: boolean;
  disabled: boolean;
  title: string;
  processing: string;
  onRate: (rate: number) => void;
}) {
  const hover = useHoverLeaveClose(() => props.onOpen(false));
  const down = rateStepDown(props.rate);
  const up = rateStepUp(props.rate);
  return (
    <div className="pf-pop-anchor" onMouseEnter={hover.onMouseEnter} onMouseLeave={props.open ? hover.onMouseLeave : undefined}>
      <button
        type="button"
        className="pf-tool"
        title={props.title}
        aria-expanded={props.open}
        disabled={props.disabled}
        onClick={() => props.onOpen(!props.open)}
      >
        <AppIcon name="speed" />
        <span>{Math.round(props.rate * 100)}%</span>
        <AppIcon name={props.open ? 'chevron-up' : 'chevron-down'} size={16} />
      </button>
      {props.open ? (
        <div className="pf-popover">
          <p className="pf-pop-title">{props.title}</p>
          <div className="pf-rates">
            {RATE_PRESETS.map((r) => (
              <button
                key={r}
                type="button"
                aria-pressed={r === props.rate}
                disabled={props.loading}
                onClick={() => props.onRate(r)}
              >
                {Math.round(r * 100)} %
              </button>
            ))}
          </div>
          <div className="pf-stepper">
            <button type="button" disabled={down === null} onClick={() => down !== null && props.onRate(down)}>
              −5
            </button>
            <span>{props.busy ? props.processing : `${Math.round(props.rate * 100)}%`}</span>
            <button type="button" disabled={up === null} onClick={() => up !== null && props.onRate(up)}>
              +5
            </button>
          </div>
        </div>
      ) : null}
    </div>
  );
}
