// The perform view's model: its stored switches, the player and its practice lane, the readouts
// of the song on stage, and the keys, controllers and progress bar that act on the player.

import { useEffect, useMemo, useRef, useState, type KeyboardEvent, type PointerEvent } from 'react';
import { useI18n } from '../../../i18n/useI18n';
import { PRESET_CONTROL_MODES, trackTiming, type PresetControlMode } from '../../../project';
import { audioClient } from '../../playback';
import { withShortcutHint, type ShortcutAction } from '../../shortcuts';
import { playbackLoader } from '../api/playbackLoader';
import { groupAuthority } from '../core/authority';
import { companionChip } from '../model/companion';
import { barStep } from '../model/practice';
import {
  STAGE_KEYS,
  blockTimeLeft,
  currentBlockIndex,
  isLastBlock,
  litLight,
  nextSongText,
  onOffText,
  readLampSize,
  readLyricsSize,
  readOffUnlessOn,
  readOnUnlessOff,
} from '../model/readouts';
import type { StagePlayer } from '../model/stagePlayer';
import {
  controllerStageAction,
  isSongAction,
  manualCueIds,
  runBoardAction,
  stageShortcut,
  type ControllerStageAction,
} from '../model/stageKeys';
import { usePracticePoints } from '../model/usePracticePoints';
import { useStagePlayer } from '../model/useStagePlayer';
import { OWN_TEXT, type PerformViewProps } from './performProps';

export type Popover = 'settings' | 'speed' | 'mixer' | null;

export const MODE_WORD: Record<PresetControlMode, [string, string]> = {
  automatic: ['modeAutoShort', 'performanceAutomaticHint'],
  'midi-script': ['modeMidiScriptShort', 'performanceMidiScriptHint'],
  pedalboard: ['modeManualShort', 'performanceManualHint'],
};

const nextMode = (mode: PresetControlMode | undefined): PresetControlMode => {
  const i = PRESET_CONTROL_MODES.indexOf(mode ?? 'automatic');
  return PRESET_CONTROL_MODES[(i + 1) % PRESET_CONTROL_MODES.length];
};

function stored(key: string): string | null {
  try {
    return localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function store(key: string, value: string) {
  try {
    localStorage.setItem(key, value);
  } catch {
    // a full storage keeps the switch for this opening only
  }
}

/** The view's own switches, kept in the page's storage, and its open popover and scrub. */
function useStageSettings() {
  const [metroOn, setMetroOn] = useState(() => readOnUnlessOff(stored(STAGE_KEYS.metro)));
  const [practiceOn, setPracticeOn] = useState(() => readOffUnlessOn(stored(STAGE_KEYS.practice)));
  const [lampSize, setLampSize] = useState(() => readLampSize(stored(STAGE_KEYS.lampSize)));
  const [lyricsSize, setLyricsSize] = useState(() => readLyricsSize(stored(STAGE_KEYS.lyricsSize)));
  const [notesOn, setNotesOn] = useState(() => readOnUnlessOff(stored(STAGE_KEYS.trackNotes)));
  const [lightsShown, setLightsShown] = useState(true);
  const [popover, setPopover] = useState<Popover>(null);
  const [scrub, setScrub] = useState<number | null>(null);
  return {
    metroOn,
    setMetroOn,
    practiceOn,
    setPracticeOn,
    lampSize,
    setLampSize,
    lyricsSize,
    setLyricsSize,
    notesOn,
    setNotesOn,
    lightsShown,
    setLightsShown,
    popover,
    setPopover,
    scrub,
    setScrub,
  };
}

type Settings = ReturnType<typeof useStageSettings>;

/** The player for this opening, and the practice lane of the song on stage. */
function usePerformPlayer(props: PerformViewProps, settings: Settings) {
  const { t, lang } = useI18n();
  const own = OWN_TEXT[lang];
  const { tracks, playback } = props;
  const outputs = useRef(props.outputs);
  useEffect(() => {
    outputs.current = props.outputs;
  });
  const loader = useMemo(() => playbackLoader(playback, () => outputs.current), [playback]);
  const startIndex = Math.max(
    0,
    tracks.findIndex((s) => s.id === props.startTrackId),
  );
  const [rangeTrackId, setRangeTrackId] = useState(tracks[startIndex]?.id ?? '');
  const rangeTrack = tracks.find((s) => s.id === rangeTrackId) ?? tracks[startIndex];
  const { group } = props;
  const authority = useMemo(
    () => props.authority ?? (group ? groupAuthority(group, () => own.groupReconnecting) : undefined),
    // The player keeps the authority it was made with; the group's port reads its state when asked.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );
  const role = authority?.role() ?? 'local';
  const groupConnected = role === 'member' || role === 'master';
  const practice = usePracticePoints(rangeTrack.id, trackTiming(rangeTrack).total, groupConnected);
  const { player, state } = useStagePlayer({
    audio: audioClient,
    loader,
    connect: props.connect,
    authority,
    clock: props.clock,
    board: props.board,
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
    metronomeOn: settings.metroOn,
    project: props.data,
    range: practice.activeRange,
    audioProblemTrackId: playback.notice?.trackId ?? null,
    engineProblem: !!playback.audio.error || playback.audio.busy,
    outputRevision: props.audioOutputRevision ?? null,
    onPatchTrack: props.onPatchTrack,
    onAudioDuration: props.onAudioDuration,
  });
  const track = tracks[state.index] ?? tracks[tracks.length - 1];
  if (track.id !== rangeTrackId) setRangeTrackId(track.id);
  useEffect(() => group?.attach(player), [group, player]);
  return { t, lang, own, player, state, practice, groupConnected, track, member: player.role === 'member' };
}

type Stage = ReturnType<typeof usePerformPlayer>;

/** What the screen reads out for the song on stage. */
function readouts(props: PerformViewProps, stage: Stage, settings: Settings) {
  const { t, lang, state, track } = stage;
  const timing = trackTiming(track);
  const rate = track.playbackRate ?? 1;
  const inBreak = state.pause !== null;
  const blockIndex = currentBlockIndex(timing.starts, state.position);
  const block = track.blocks[blockIndex];
  const blockStart = timing.starts[blockIndex] ?? 0;
  const timeLeft = inBreak ? state.pause!.countdown : blockTimeLeft(track, timing, blockIndex, state.position, rate);
  const next = props.tracks[state.index + 1];
  const stateWord = inBreak
    ? t('intermission')
    : state.loading
      ? t('loading')
      : state.rateBusy
        ? t('processingAudio')
        : state.playing
          ? t('live')
          : t('paused');
  const soundId = track.presetControlMode === 'pedalboard' ? state.board.presetId : block?.presetId;
  const preset = soundId ? props.data.presets.find((p) => p.id === soundId) : undefined;
  const companion = props.companion?.status() ?? null;
  const launching = props.companion?.launching() ?? false;
  return {
    timing,
    rate,
    inBreak,
    blockIndex,
    block,
    timeLeft,
    next,
    locked: props.lockedTrackIds.includes(track.id),
    position: settings.scrub ?? state.position,
    warn: !inBreak && state.playing && !state.countingIn && timeLeft <= 5,
    seekDisabled: state.loading || state.countingIn || inBreak,
    stateWord,
    label: inBreak ? t('startsIn') : (state.message ?? (isLastBlock(track, blockIndex) ? t('remainingTrack') : t('remaining'))),
    nextLine: nextSongText(
      { nextTrack: t('nextTrack'), endOfSet: t('endOfSet'), intermission: t('intermission'), secondsShort: t('secondsShort') },
      inBreak ? (props.tracks[state.index - 1] ?? track) : track,
      inBreak ? track : next,
      state.autoAdvance,
    ),
    preset,
    midiScript: track.presetControlMode === 'midi-script',
    notes: settings.notesOn ? (track.metadata?.notes ?? '').trim() : '',
    lyrics: !inBreak ? (block?.lyrics ?? '').trim() : '',
    lights: Math.max(1, block?.sig[0] ?? 1),
    lit:
      state.playing || state.countingIn
        ? litLight(block ?? { bpm: 120, sig: [4, 4] }, state.position - blockStart, state.countingIn)
        : -1,
    hint: (key: string, action: ShortcutAction) => withShortcutHint(t(key), props.bindings[action], lang),
    companion,
    launching,
    chip: props.mixloftEnabled ? companionChip(companion, launching, t) : null,
    overrides: (track.presetControlMode ?? 'automatic') === 'automatic' && preset ? Object.entries(block?.overrides ?? {}) : [],
  };
}

type Readouts = ReturnType<typeof readouts>;

/** The keys and controllers acting on the player, and the view's own actions. */
function usePerformActions(props: PerformViewProps, stage: Stage, view: Readouts, settings: Settings) {
  const { player, state, practice, track, member } = stage;
  const { locked, seekDisabled } = view;
  const toggleMetro = () => {
    const on = !settings.metroOn;
    settings.setMetroOn(on);
    store(STAGE_KEYS.metro, onOffText(on));
    player.setMetronome(on);
    settings.setPopover(null);
  };
  const onLoop = (on: boolean) => {
    if (on && state.autoAdvance) player.toggleAutoAdvance();
    practice.setEnabled(on);
    const range = practice.range;
    if (on && range && (state.position < range.start || state.position >= range.end)) player.seek(range.start);
  };
  const cycleMode = () => {
    if (locked) return;
    props.onPatchTrack(track.id, {
      presetControlMode: nextMode(track.presetControlMode),
      pedalboardStartBankId: track.pedalboardStartBankId ?? props.data.pedalboardBanks?.[0]?.id,
    });
  };
  const run = (action: ShortcutAction | ControllerStageAction) => {
    if (action === 'modeCycle') cycleMode();
    else if (action === 'playPause') player.playPause();
    else if (action === 'stop') player.stop();
    else if (action === 'trackStart' || action === 'blockStart') player.toStart(action === 'blockStart');
    else if (action === 'trackRepeat') {
      if (!locked && !member) props.onToggleLoop(track.id);
    } else if (action === 'metronome') toggleMetro();
    else if (action === 'previousTrack') player.previousTrack();
    else if (action === 'nextTrack') player.nextTrack();
    else if ((action === 'previousBlock' || action === 'nextBlock') && !seekDisabled && !member) {
      if (action === 'nextBlock') player.nextBlock();
      else player.previousBlock();
    }
  };
  useStageInputs(props, player, run);
  return { toggleMetro, onLoop, cycleMode };
}

/** The keyboard's and the controllers' actions reach the latest `run`. */
function useStageInputs(
  props: PerformViewProps,
  player: StagePlayer,
  run: (action: ShortcutAction | ControllerStageAction) => void,
) {
  const runRef = useRef(run);
  useEffect(() => {
    runRef.current = run;
  });
  const { bindings, keyboardBlocked, controllers } = props;
  useEffect(() => {
    const onKey = (event: globalThis.KeyboardEvent) => {
      const action = stageShortcut(event, bindings, keyboardBlocked);
      if (action === null) return;
      event.preventDefault();
      runRef.current(action);
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [bindings, keyboardBlocked]);
  useEffect(() => {
    const seen = new Set<string>();
    return controllers?.subscribe((command) => {
      if (seen.has(command.id)) return;
      seen.add(command.id);
      if (isSongAction(command.action)) {
        void player.songAction(command.action, command.trigger);
        return;
      }
      if (command.trigger === 'press' && runBoardAction(player.board, command.action)) return;
      const action = controllerStageAction(command.action, command.trigger);
      if (action !== null) runRef.current(action);
    });
  }, [controllers, player]);
}

/** What follows the song on stage: its backing level, the set list's inputs and the controllers' cues. */
function usePerformEffects(props: PerformViewProps, stage: Stage, settings: Settings) {
  const { player, track } = stage;
  const { setPopover } = settings;
  useEffect(() => {
    if (audioClient.hasNativeCore) void audioClient.setBackingVolume(track.backingVolume);
  }, [track.id, track.backingVolume]);
  useEffect(() => setPopover(null), [track.id, setPopover]);
  // The engine's set list is built from these: a change hands it over anew.
  const { data, outputs, mixloftEnabled, handOverKey } = props;
  useEffect(
    () => player.rearmSetlist(),
    [
      player,
      outputs,
      mixloftEnabled,
      handOverKey,
      data.presets,
      data.effects,
      data.presetGroups,
      data.effectGroups,
      data.presetDestinations,
      data.pedalboardMode,
      data.pedalboardBanks,
    ],
  );
  // Controllers may fire the manual cues of a midi-script song; none once the view is gone.
  const { onControllerContextChange } = props;
  const contextKey = manualCueIds(track).join('\n');
  useEffect(() => {
    onControllerContextChange?.(contextKey === '' ? [] : contextKey.split('\n'));
  }, [contextKey, onControllerContextChange]);
  useEffect(() => () => onControllerContextChange?.([]), [onControllerContextChange]);
}

/** The progress bar: pointer scrubbing and keyboard seeks. */
function useProgressBar(props: PerformViewProps, stage: Stage, view: Readouts, settings: Settings) {
  const { player, state } = stage;
  const { timing, seekDisabled } = view;
  const bar = useRef<HTMLDivElement>(null);
  const scrubAt = (x: number) => {
    const box = bar.current?.getBoundingClientRect();
    if (!box || box.width <= 0) return 0;
    return Math.min(1, Math.max(0, (x - box.left) / box.width)) * timing.total;
  };
  const barDown = (event: PointerEvent<HTMLDivElement>) => {
    if (event.button !== 0 || seekDisabled) return;
    event.currentTarget.setPointerCapture(event.pointerId);
    settings.setScrub(scrubAt(event.clientX));
  };
  const barKey = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.altKey || event.ctrlKey || event.metaKey || props.keyboardBlocked) return;
    if (!seekDisabled && props.bindings.blockStart && stageShortcut(event.nativeEvent, props.bindings, false) === 'blockStart') {
      event.preventDefault();
      event.stopPropagation();
      player.toStart(true);
      return;
    }
    if (event.shiftKey) return;
    const to = barStep(event.key, seekDisabled, state.position, timing.total);
    if (to === null) return;
    event.preventDefault();
    event.stopPropagation();
    if (to !== 'hold') player.seek(to);
  };
  return { bar, scrubAt, barDown, barKey };
}

export function usePerform(props: PerformViewProps) {
  const settings = useStageSettings();
  const stage = usePerformPlayer(props, settings);
  const view = readouts(props, stage, settings);
  usePerformEffects(props, stage, settings);
  const actions = usePerformActions(props, stage, view, settings);
  const progress = useProgressBar(props, stage, view, settings);
  return { props, ...settings, ...stage, ...view, ...actions, ...progress };
}

export type Perform = ReturnType<typeof usePerform>;
