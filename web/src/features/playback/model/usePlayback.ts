// The editor's playback as the frame holds it: the output hook, the song loader, the transport,
// their notices, and the live changes that follow edits into the engine.

import {
  useCallback,
  useEffect,
  useMemo,
  useRef,
  useState,
  useSyncExternalStore,
  type Dispatch,
  type SetStateAction,
} from 'react';
import { useI18n } from '../../../i18n/useI18n';
import { storeMetroSound, type AudioSettings, type PlaybackSettings } from '../../../persistence';
import {
  activeMode,
  addStems,
  applyModeToTrack,
  currentSetlist,
  currentTrack,
  getOwn,
  isTrackLocked,
  openTrack,
  removeAllAudio,
  selectBlock,
  selectWaveformStem,
  setPlaybackRate,
  setStemFiles,
  setlistTracks,
  toggleTrackLoop,
  trackTiming,
  updateTrack,
  withAudioDuration,
  type EditorState,
} from '../../../project';
import { audioClient, type AudioClient } from '../api/audioClient';
import { errorText } from '../api/nativeBridge';
import { companionRefreshKey, type ControllerAction, type PlaybackPorts } from '../api/ports';
import { useAudioOutputs } from '../api/useAudioOutputs';
import { EditorTransport, type TransportState } from './editorTransport';
import { mixloftErrorText } from './problemText';
import { lastPathSegment, relinkedFiles } from './relink';
import { SongLoader, stemFileLabel, type AudioNotice } from './songLoader';
import { blockStemStates, stemUpdate } from './stems';
import { blockIndexAt, clampRate } from './transportRules';
import { WorkIndicator, type WorkState } from './workIndicator';

/** The actions a key or a controller can run in the editor. */
export type EditorAction =
  | 'playPause'
  | 'stop'
  | 'trackStart'
  | 'blockStart'
  | 'blockRepeat'
  | 'trackRepeat'
  | 'metronome'
  | 'previousTrack'
  | 'nextTrack'
  | 'previousBlock'
  | 'nextBlock';

const CONTROLLER_ACTIONS: Record<string, EditorAction> = {
  'transport-play-pause': 'playPause',
  'transport-stop': 'stop',
  'metronome-toggle': 'metronome',
  'track-prev': 'previousTrack',
  'track-next': 'nextTrack',
  'block-prev': 'previousBlock',
  'block-next': 'nextBlock',
  'track-loop-toggle': 'trackRepeat',
};

export const FOLLOW_MS = 75;
const TOAST_MS = 1000;

export interface PlaybackOptions {
  state: EditorState;
  setState: Dispatch<SetStateAction<EditorState>>;
  audioSettings: AudioSettings;
  playbackSettings: PlaybackSettings;
  mediaFolder: string;
  performOpen: boolean;
  /** The perform view, the pedalboard, settings, editor settings, library or preset picker is open. */
  controllerBlocked: boolean;
  client?: AudioClient;
  /** The parts of the front end playback reaches. */
  links: PlaybackPorts;
}

export interface Toast {
  id: number;
  text: string;
}

export function usePlayback({
  state,
  setState,
  audioSettings,
  playbackSettings,
  mediaFolder,
  performOpen,
  controllerBlocked,
  client = audioClient,
  links,
}: PlaybackOptions) {
  const { t } = useI18n();
  const native = client.hasNativeCore;

  const stored = currentTrack(state) ?? null;
  const mode = activeMode(state);
  const track = useMemo(() => (stored ? applyModeToTrack(stored, mode) : null), [stored, mode]);
  const timing = useMemo(() => (track ? trackTiming(track) : null), [track]);
  const locked = !!stored && isTrackLocked(state, stored.id);

  const [notice, setNoticeState] = useState<AudioNotice | null>(null);
  const [problem, setProblem] = useState<string | null>(null);
  const [toast, setToast] = useState<Toast | null>(null);
  const [reloadKey, setReloadKey] = useState(0);

  const outputs = useAudioOutputs(
    client,
    audioSettings,
    companionRefreshKey(links.companion.status(), audioSettings.outputMode),
    () => links.midiPorts.syncOutputs(true),
  );
  const available = !outputs.busy && outputs.error === '';

  // What the loader and the transport read: always the latest values of this render.
  const latest = useRef({ state, track, available, audioSettings, playbackSettings, mediaFolder, performOpen, notice, t });
  latest.current = { state, track, available, audioSettings, playbackSettings, mediaFolder, performOpen, notice, t };

  const work = useRef(new WorkIndicator()).current;
  const workState: WorkState | null = useSyncExternalStore(work.subscribe, work.getState);

  const loader = useRef<SongLoader | null>(null);
  loader.current ??= new SongLoader({
    client,
    mediaFolder: () => latest.current.mediaFolder,
    outputs: () => latest.current.audioSettings.outputs,
    audioAvailable: () => latest.current.available,
    notice: () => latest.current.notice,
    setNotice: (next) => {
      latest.current.notice = next;
      setNoticeState(next);
    },
    showWork: work.show,
    hideWork: work.hide,
    texts: () => ({
      loading: latest.current.t('loadingTrackAudio'),
      buildingWave: latest.current.t('buildingWave'),
      ambiguous: latest.current.t('audioLibraryAmbiguous'),
    }),
  });
  const songs = loader.current;

  const showProblem = useCallback((text: string) => setProblem(mixloftErrorText(text, latest.current.t)), []);

  const transportRef = useRef<EditorTransport | null>(null);
  transportRef.current ??= new EditorTransport({
    client,
    loader: songs,
    presets: links.presets,
    cues: links.cues,
    track: () => latest.current.track,
    outputs: () => latest.current.audioSettings.outputs,
    audioAvailable: () => latest.current.available,
    returnToStart: () => latest.current.playbackSettings.returnToStart,
    performOpen: () => latest.current.performOpen,
    selectedBlockId: () => latest.current.state.blockId,
    selectBlock: (blockId) => {
      setState((s) => selectBlock(s, blockId));
      const current = latest.current.track;
      const block = current?.blocks.find((b) => b.id === blockId);
      if (current && block) links.presets.sendNow(current, block);
    },
    mixFailed: (song) => {
      const next: AudioNotice = {
        trackId: song.id,
        trackTitle: song.title,
        files: (song.audioStems ?? []).map(stemFileLabel),
        kind: 'mix',
      };
      latest.current.notice = next;
      setNoticeState(next);
    },
    showProblem,
  });
  const transport = transportRef.current;
  const transportState: TransportState = useSyncExternalStore(transport.subscribe, transport.getState);

  // ------------------------------------------------------------ audio set up anew or gone
  const lastRevision = useRef(outputs.revision);
  useEffect(() => {
    if (available && outputs.revision === lastRevision.current) return;
    lastRevision.current = outputs.revision;
    songs.raiseGeneration();
    transport.reset();
  }, [available, outputs.revision, songs, transport]);

  useEffect(() => {
    if (!available) links.group.setReady(false);
  }, [available, links]);

  // ------------------------------------------------------------ another song
  const trackId = track?.id ?? null;
  useEffect(() => {
    transport.trackChanged(latest.current.track);
  }, [trackId, transport]);

  // ------------------------------------------------------------ loading and the waveform
  const waveStemId = track ? (getOwn(state.waveformStems, track.id) ?? track.audioStems?.[0]?.id ?? null) : null;
  const waveStem = track?.audioStems?.find((s) => s.id === waveStemId);
  const pendingLoadedToast = useRef<{ trackId: string; text: string } | null>(null);

  const showToast = useCallback((text: string) => {
    const id = Date.now();
    setToast({ id, text });
    setTimeout(() => setToast((current) => (current?.id === id ? null : current)), TOAST_MS);
  }, []);

  const applyDuration = useCallback(
    (id: string, seconds: number) =>
      setState((s) => {
        const current = getOwn(s.project.tracks, id);
        if (!current) return s;
        const next = withAudioDuration(current, seconds);
        if (current.audioDurSec === seconds && next.blocks === current.blocks) return s;
        return updateTrack(s, id, { audioDurSec: seconds, blocks: next.blocks }, { force: true });
      }),
    [setState],
  );

  useEffect(() => {
    const song = latest.current.track;
    if (performOpen || !song || !waveStem || !available) return;
    void songs.loadTrackWave(song, waveStem.id, (seconds) => {
      applyDuration(song.id, seconds);
      const pending = pendingLoadedToast.current;
      if (pending?.trackId === song.id) {
        pendingLoadedToast.current = null;
        if (pending.text) showToast(pending.text);
      }
    });
    // The song's own edits do not load it again; only its stem's file and what the engine can take do.
    // eslint-disable-next-line react-hooks/exhaustive-deps -- see above
  }, [
    trackId,
    waveStem?.id,
    waveStem?.path,
    waveStem?.fileName,
    mediaFolder,
    performOpen,
    available,
    outputs.revision,
    reloadKey,
    songs,
    applyDuration,
    showToast,
  ]);

  // ------------------------------------------------------------ following the engine
  useEffect(() => {
    if (!transportState.playing || performOpen) return;
    const timer = setInterval(() => void transport.follow(), FOLLOW_MS);
    return () => clearInterval(timer);
  }, [transportState.playing, performOpen, transport]);

  // ------------------------------------------------------------ live changes of the loaded song
  const blockAtPlayhead = timing ? blockIndexAt(timing.starts, transportState.position) : 0;
  const sentStems = useRef<{ trackId: string; block: number; stems: ReturnType<typeof blockStemStates> } | null>(null);
  useEffect(() => {
    if (!track || !songs.isLoadedFor(track.id)) {
      sentStems.current = null;
      return;
    }
    const stems = blockStemStates(track, track.blocks[blockAtPlayhead], audioSettings.outputs);
    const before = sentStems.current;
    sentStems.current = { trackId: track.id, block: blockAtPlayhead, stems };
    if (!before || before.trackId !== track.id || before.block !== blockAtPlayhead) return;
    const update = stemUpdate(before.stems, stems);
    if (update.kind === 'all') void client.setStems(update.stems);
    else if (update.kind === 'each')
      for (const s of update.stems) void client.setStem(s.id, s.enabled, s.volume, s.offsetMs, s.outputId);
  }, [track, blockAtPlayhead, audioSettings.outputs, songs, client]);

  const backingVolume = track?.backingVolume;
  useEffect(() => {
    if (!performOpen && trackId !== null) void client.setBackingVolume(backingVolume);
  }, [performOpen, trackId, backingVolume, client]);

  const { metroSoundId } = playbackSettings;
  useEffect(() => {
    storeMetroSound(metroSoundId);
    void client.setMetronomeSound(metroSoundId);
  }, [metroSoundId, client]);

  // ------------------------------------------------------------ songs of the set list
  const stepTrack = useCallback(
    (delta: -1 | 1) => {
      const s = latest.current.state;
      const setlist = currentSetlist(s);
      if (!setlist) return;
      const list = setlistTracks(s.project, setlist, getOwn(s.modeSelections, setlist.id));
      const here = list.findIndex((t) => t.id === s.trackId);
      const next = list[here + delta];
      if (next) setState((st) => openTrack(st, next.id));
    },
    [setState],
  );

  // ------------------------------------------------------------ edits that reach the engine
  const setRate = useCallback(
    (rate: number) => {
      const song = latest.current.track;
      if (!song) return;
      const value = clampRate(rate);
      setState((s) => setPlaybackRate(s, song.id, value));
      if (!isTrackLocked(latest.current.state, song.id)) void transport.applyRate(song.id, value);
    },
    [setState, transport],
  );

  const setOffset = useCallback(
    (ms: number) => {
      const song = latest.current.track;
      if (!song || isTrackLocked(latest.current.state, song.id)) return;
      setState((s) => updateTrack(s, song.id, { offsetMs: ms }));
      void client.setAudioOffset(ms);
    },
    [setState, client],
  );

  const showNotice = useCallback((next: AudioNotice) => {
    latest.current.notice = next;
    setNoticeState(next);
  }, []);

  // A page without a file dialog says why in the song's audio notice; the action would otherwise do nothing.
  const pickFiles = useCallback(
    async (notice: AudioNotice) => {
      const picked = await client.pickAudioFiles();
      if (picked === null) showNotice({ ...notice, reason: latest.current.t('fileDialogUnavailable') });
      return picked ?? [];
    },
    [client, showNotice],
  );

  const copyPicked = useCallback(
    async (picked: string[]) => {
      const folder = latest.current.mediaFolder;
      return Promise.all(picked.map((p) => client.copyIntoLibrary(p, folder)));
    },
    [client],
  );

  const relinkMissingFiles = useCallback(async () => {
    const current = latest.current.notice;
    const s = latest.current.state;
    const song = current ? getOwn(s.project.tracks, current.trackId) : undefined;
    if (!current || !song || isTrackLocked(s, song.id)) return;
    const picked = await pickFiles(current);
    if (picked.length === 0) return;
    let paths: string[];
    try {
      paths = await copyPicked(picked);
    } catch (error) {
      showNotice({ ...current, reason: errorText(error) });
      return;
    }
    const files = relinkedFiles(song.audioStems ?? [], current.files, paths);
    setState((st) => setStemFiles(st, song.id, files));
    songs.dropPeaks(song.id);
    songs.forget();
    latest.current.notice = null;
    setNoticeState(null);
    if (latest.current.state.trackId === song.id) setReloadKey((k) => k + 1);
  }, [pickFiles, copyPicked, setState, songs, showNotice]);

  const attachAudioFiles = useCallback(
    async (replace: boolean) => {
      const s = latest.current.state;
      const song = currentTrack(s);
      if (!song || isTrackLocked(s, song.id)) return;
      const picked = await pickFiles({ trackId: song.id, trackTitle: song.title, files: [], kind: 'unreadable' });
      if (picked.length === 0) return;
      let paths: string[];
      try {
        paths = await copyPicked(picked);
      } catch (error) {
        showProblem(errorText(error));
        return;
      }
      const before = new Set((song.audioStems ?? []).map((st) => st.id));
      const outputId = latest.current.audioSettings.defaultStemOutputId;
      setState((st) => {
        let next = addStems(
          st,
          song.id,
          paths.map((p) => ({ fileName: lastPathSegment(p), path: p })),
          { replace, outputId },
        );
        const added = getOwn(next.project.tracks, song.id)?.audioStems?.find((a) => replace || !before.has(a.id));
        if (replace && added) next = selectWaveformStem(next, song.id, added.id);
        return next;
      });
      const n = paths.length;
      if (replace) {
        songs.dropPeaks(song.id);
        pendingLoadedToast.current = {
          trackId: song.id,
          text: n === 1 ? t('audioTrackLoaded') : `${t('audioTracksLoaded')}: ${n}`,
        };
      } else {
        showToast(n === 1 ? t('audioTrackAdded') : `${t('audioTracksAdded')}: ${n}`);
      }
      songs.forget();
      setReloadKey((k) => k + 1);
    },
    [pickFiles, copyPicked, setState, songs, showToast, showProblem, t],
  );

  /** The song keeps no audio: playing stops, the engine lets go of the stems, the files stay. */
  const removeAudio = useCallback(
    async (trackId: string) => {
      if (isTrackLocked(latest.current.state, trackId)) return;
      setState((s) => removeAllAudio(s, trackId));
      songs.dropPeaks(trackId);
      if (!songs.isLoadedFor(trackId)) return;
      songs.forget();
      await transport.pause();
      await client.unloadAudio();
    },
    [client, setState, songs, transport],
  );

  /** A file picked in a plain browser becomes the song's only stem. */
  const attachBrowserFile = useCallback(
    (file: File) => {
      const s = latest.current.state;
      const song = currentTrack(s);
      if (!song || isTrackLocked(s, song.id)) return;
      const old = songs.browserFiles.get(song.id);
      if (old) URL.revokeObjectURL(old);
      songs.browserFiles.set(song.id, URL.createObjectURL(file));
      songs.dropPeaks(song.id);
      setState((st) =>
        addStems(st, song.id, [{ fileName: file.name }], {
          replace: true,
          outputId: latest.current.audioSettings.defaultStemOutputId,
        }),
      );
      setReloadKey((k) => k + 1);
    },
    [setState, songs],
  );

  // ------------------------------------------------------------ actions by key or controller
  const blockRepeatOffered = !!transportState.loopRange || (timing !== null && transport.blockRepeatRange() !== null);

  const runAction = useCallback(
    (action: EditorAction): boolean => {
      const { state: s, track: song } = latest.current;
      switch (action) {
        case 'trackStart':
          void transport.jumpTrackStart();
          return true;
        case 'blockStart':
          void transport.jumpBlockStart();
          return true;
        case 'playPause':
          if (!native) return false;
          transport.togglePlay();
          return true;
        case 'stop':
          if (!native) return false;
          void transport.stop();
          return true;
        case 'blockRepeat':
          if (!native || (!transport.getState().loopRange && !transport.blockRepeatRange())) return false;
          void transport.toggleBlockRepeat();
          return true;
        case 'trackRepeat':
          if (!song || isTrackLocked(s, song.id)) return false;
          setState((st) => toggleTrackLoop(st, song.id));
          return true;
        case 'metronome':
          void transport.toggleMetronome();
          return true;
        case 'previousTrack':
        case 'nextTrack':
          stepTrack(action === 'nextTrack' ? 1 : -1);
          return true;
        case 'previousBlock':
        case 'nextBlock':
          void transport.stepBlock(action === 'nextBlock' ? 1 : -1);
          return true;
      }
    },
    [native, transport, setState, stepTrack],
  );

  const controllerBlockedRef = useRef(controllerBlocked);
  controllerBlockedRef.current = controllerBlocked;
  useEffect(() => {
    const seen = new Set<string>();
    return links.controllers.subscribe((event: ControllerAction) => {
      if (seen.has(event.id)) return;
      seen.add(event.id);
      if (controllerBlockedRef.current) return;
      const mapped = CONTROLLER_ACTIONS[event.action];
      if (mapped) {
        if (event.trigger === 'press') runAction(mapped);
        return;
      }
      const song = latest.current.track;
      if (!song || !/^(song-pedal|midi-cue):/.test(event.action)) return;
      void links.cues.manual(song, event.action, event.trigger).then((outcome) => {
        if (event.trigger === 'release') return;
        if (outcome === 'no-action') showProblem(latest.current.t('midiSongActionUnavailable'));
        else if (outcome === 'no-device') showProblem(latest.current.t('midiSongDeviceUnavailable'));
      });
    });
  }, [links, runAction, showProblem]);

  const enterPerform = useCallback(() => {
    transport.reset();
    transport.dropLoop();
  }, [transport]);

  const reconnect = useCallback(() => {
    links.group.setReady(false);
    outputs.reconnect();
  }, [links, outputs]);

  const closeNotice = useCallback(() => {
    latest.current.notice = null;
    setNoticeState(null);
  }, []);

  return {
    native,
    filesOffered: client.filesOffered,
    track,
    timing,
    locked,
    transport,
    transportState,
    blockRepeatOffered,
    audio: { error: outputs.error, busy: outputs.busy, revision: outputs.revision, available, reconnect },
    notice,
    closeNotice,
    relinkMissingFiles,
    attachAudioFiles,
    attachBrowserFile,
    removeAudio,
    problem,
    showProblem,
    dismissProblem: () => setProblem(null),
    work: workState,
    showWork: work.show,
    hideWork: work.hide,
    toast,
    setRate,
    setOffset,
    runAction,
    enterPerform,
    applyDuration,
    loader: songs,
  };
}

export type Playback = ReturnType<typeof usePlayback>;
