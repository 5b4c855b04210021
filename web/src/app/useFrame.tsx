// The frame's state and the parts it composes, in three steps: its own state, the sound parts, and
// playback with the stage.

import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useBackupOperations } from '../features/backup';
import { coreFiles, createCloudClient } from '../features/cloud';
import { mixloftErrorText, useCompanion } from '../features/companion';
import { createCueMessageSender, useCueLinks } from '../features/cues';
import { useEditorState } from '../features/editor';
import { StageGroupLink, useGroupSession, type GroupEngine } from '../features/group';
import { AudioNoticeStrip, audioClient, usePlayback, type PlaybackPorts } from '../features/playback';
import { useMidiControllers } from '../features/midi-controllers';
import { bankReplyStatus, usePedalboardPanel } from '../features/pedalboard';
import { midiOutputs, usePresetLinks } from '../features/presets';
import { createAuditioner } from '../features/presets-library';
import { hasDesktopWindow, invokeCommand, isDesktopShell, openFileDialog, setTextLanguage, type CommandArgs } from '../lib/core';
import { useSetlistActions } from '../features/setlists';
import { createRepertoireSharing, useShareHost } from '../features/share';
import { useSongActions } from '../features/songs';
import { editorShortcut, useGlobalKeys, useShortcutBindings, useUiScale } from '../features/shortcuts';
import { listenStagePowerProblem, requestStagePower } from '../features/stage-power';
import { useI18n } from '../i18n/useI18n';
import {
  activeMode,
  applyModeToTrack,
  assignBridgeTargets,
  currentSetlist,
  currentTrack,
  isTrackLocked,
  migrateProject,
  openTrack,
  replaceProject,
  setlistTracks,
  type Project,
} from '../project';
import { loadLegacyMidiPort } from '../persistence';
import { useStageConnection } from './stage/useStageConnection';
import { useLatest } from './useLatest';
import { useAutosave } from './useAutosave';
import { frameViews, type OverlayName } from './views';

const NOTICE = {
  ru: {
    failed:
      'Не удалось сохранить изменения. Не закрывайте приложение: повторите сохранение или создайте копию в настройках данных.',
    backup: 'Изменения сохранены, но резервную копию обновить не удалось. Повторите сохранение.',
    retry: 'Повторить сохранение',
    sleep: 'Не удалось отключить автоматический сон: ',
  },
  en: {
    failed: 'Changes could not be saved. Keep the app open: retry or export a backup in Data settings.',
    backup: 'Changes are saved, but the backup could not be updated. Retry saving.',
    retry: 'Retry saving',
    sleep: 'Could not prevent automatic sleep: ',
  },
} as const;

/** The editor state, the frame's views and switches, the saved settings and the stage-power notice. */
function useFrameBasics() {
  const { t, lang } = useI18n();
  // Set while rendering, so that the first effects' failures already speak the interface's language.
  setTextLanguage(lang);
  const editor = useEditorState();
  const { state, setState } = editor;
  const setlists = useSetlistActions(editor);
  const songs = useSongActions(editor);
  const backup = useBackupOperations(editor);
  const [overlay, setOverlay] = useState<OverlayName | null>(null);
  const [backupOpen, setBackupOpen] = useState(false);
  const [libraryTab, setLibraryTab] = useState<'presets' | 'mods'>('presets');
  const [pickerBlockId, setPickerBlockId] = useState<string | null>(null);
  const [performOpen, setPerformOpen] = useState(() => new URLSearchParams(window.location.search).has('perform'));
  const [stagePowerProblem, setStagePowerProblem] = useState<string | null>(null);

  const save = useAutosave(state.project);
  // The cloud and shares replace the whole project and go on with it as migrated.
  const replaceRepertoire = useCallback(
    (incoming: Project): Project => {
      const migrated = migrateProject(incoming, loadLegacyMidiPort());
      setState((s) => replaceProject(s, migrated));
      return migrated;
    },
    [setState],
  );
  // Both are changed in the settings view and take effect at once.
  const bindings = useShortcutBindings();
  const uiScale = useUiScale();

  useEffect(() => listenStagePowerProblem(setStagePowerProblem), []);
  useEffect(
    () => () => {
      requestStagePower(false).catch((error: unknown) => console.error('stage power release', error));
    },
    [],
  );

  const setlist = currentSetlist(state) ?? null;
  const track = currentTrack(state) ?? null;
  const notice = NOTICE[lang];
  const saveFailed = save.failed.length > 0;
  const OverlayView = overlay === 'About' ? frameViews.About : null;
  const {
    PerformView,
    EditorSettings: EditorSettingsView,
    Settings: SettingsView,
    Library: LibraryView,
    Pedalboard: PedalboardView,
    MidiCueEditor: MidiCueEditorView,
  } = frameViews;
  const cueTestSend = useMemo(
    () => createCueMessageSender({ portsIdle: () => midiOutputs.whenIdle(), desktop: isDesktopShell }),
    [],
  );
  const performShown = !!PerformView && performOpen && !!track;
  const panelOpen = overlay !== null || backupOpen;
  return {
    t,
    lang,
    editor,
    state,
    setState,
    setlists,
    songs,
    backup,
    overlay,
    setOverlay,
    backupOpen,
    setBackupOpen,
    libraryTab,
    setLibraryTab,
    pickerBlockId,
    setPickerBlockId,
    performOpen,
    setPerformOpen,
    stagePowerProblem,
    setStagePowerProblem,
    save,
    replaceRepertoire,
    bindings,
    uiScale,
    setlist,
    track,
    notice,
    saveFailed,
    OverlayView,
    PerformView,
    EditorSettingsView,
    SettingsView,
    LibraryView,
    PedalboardView,
    MidiCueEditorView,
    cueTestSend,
    performShown,
    panelOpen,
  };
}

type Basics = ReturnType<typeof useFrameBasics>;
type Sounds = ReturnType<typeof useFrameSounds>;

/** The companion, the presets, the MIDI controllers and the cues, each reading the frame's state. */
function useFrameSounds(b: Basics) {
  const { t, state, setState, setlists, overlay, save, setlist, track, performShown } = b;
  const mixloftEnabled = save.audioSettings.mixloftEnabled;
  const companion = useCompanion(mixloftEnabled);
  const targets = useMemo(
    () => (mixloftEnabled ? (companion.state.status?.targets ?? []) : []),
    [mixloftEnabled, companion.state.status],
  );
  const [presetProblem, setPresetProblem] = useState<string | null>(null);
  const mode = activeMode(state);
  const modedTrack = useMemo(() => (track ? applyModeToTrack(track, mode) : null), [track, mode]);
  const selectedBlock = modedTrack?.blocks.find((b) => b.id === state.blockId) ?? null;
  const presetContext = useMemo(
    () => ({ muteInactive: save.audioSettings.muteInactivePresetDestinations, targets }),
    [save.audioSettings.muteInactivePresetDestinations, targets],
  );
  const selected = useMemo(
    () => (modedTrack && selectedBlock && !performShown ? { track: modedTrack, block: selectedBlock } : null),
    [modedTrack, selectedBlock, performShown],
  );
  const presetLinks = usePresetLinks({
    project: state.project,
    context: presetContext,
    selected,
    recovery: companion.state.recovery,
    showProblem: (text) => setPresetProblem(mixloftErrorText(text, t)),
  });
  const { monitor } = companion;
  // Racks that report a MIDI port take over the destinations on it that made no choice.
  const latestTargets = useLatest(targets);
  const targetPorts = JSON.stringify(targets.map((target) => [target.id, target.midiPort ?? null]));
  useEffect(() => {
    if (latestTargets().length > 0) setState((s) => assignBridgeTargets(s, latestTargets()));
  }, [targetPorts, setState, latestTargets]);

  const performTracks = useMemo(
    () => (setlist ? setlistTracks(state.project, setlist, setlists.activeModeId) : []),
    [state.project, setlist, setlists.activeModeId],
  );

  const controllers = useMidiControllers({
    pedalboardMode: state.project.pedalboardMode === 'classic' ? 'classic' : 'banks',
    manualCueIds: useMemo(
      () =>
        new Set(
          track?.presetControlMode === 'midi-script'
            ? (track.midiCues ?? []).filter((c) => c.trigger === 'manual').map((c) => c.id)
            : [],
        ),
      [track],
    ),
    settingsOpen: overlay === 'Settings',
  });
  const cues = useCueLinks({
    project: state.project,
    presetContext,
    companionAudioReady: mixloftEnabled && companion.state.status?.audioReady === true,
    performOpen: performShown,
  });
  // Held song-button cues let go when controller ports come or go, and around the stage and settings.
  const heldKey = `${controllers.connectionKey}|${performShown}|${overlay === 'Settings'}`;
  const heldSeen = useRef(heldKey);
  useEffect(() => {
    if (heldSeen.current === heldKey) return;
    heldSeen.current = heldKey;
    void cues.editor.releaseHeld();
  }, [heldKey, cues.editor]);
  return {
    mixloftEnabled,
    companion,
    targets,
    presetProblem,
    setPresetProblem,
    mode,
    modedTrack,
    selectedBlock,
    presetContext,
    selected,
    presetLinks,
    monitor,
    latestTargets,
    targetPorts,
    performTracks,
    controllers,
    cues,
    heldKey,
    heldSeen,
  };
}

/** Playback with its ports, the stage's connection, auditions, the pedalboard panel and the global keys. */
function useFramePlayback(b: Basics, s: Sounds, g: Group) {
  const {
    t,
    state,
    setState,
    setlists,
    songs,
    overlay,
    setOverlay,
    pickerBlockId,
    setPerformOpen,
    save,
    bindings,
    performShown,
    panelOpen,
  } = b;
  const { mixloftEnabled, companion, setPresetProblem, presetContext, selected, presetLinks, monitor, controllers, cues } = s;
  const playbackPorts = useMemo<PlaybackPorts>(
    () => ({
      presets: presetLinks.presets,
      midiPorts: presetLinks.midiPorts,
      companion: { status: () => monitor.getState().status },
      cues: cues.editor,
      controllers: controllers.link,
      group: {
        setReady: (ready) => {
          if (!ready) g.handle.setReady(false);
        },
      },
    }),
    [presetLinks.presets, presetLinks.midiPorts, monitor, cues.editor, controllers.link, g.handle],
  );
  // The stage's pedalboard keeps its bank state itself; an answer draws the board again.
  const [, setBoardAnswers] = useState(0);
  const playback = usePlayback({
    state,
    setState,
    audioSettings: save.audioSettings,
    playbackSettings: save.playbackSettings,
    mediaFolder: save.mediaFolder,
    performOpen: performShown,
    controllerBlocked: performShown || (overlay !== null && overlay !== 'About') || pickerBlockId !== null,
    links: playbackPorts,
  });
  const stage = useStageConnection({
    project: state.project,
    context: presetContext,
    companion: companion.state,
    monitor,
    mixloftEnabled,
    preloadBanks: save.audioSettings.preloadPedalboardBanks,
    cues: cues.stage,
    presets: cues.stagePresets,
    playback,
    outputs: save.audioSettings.outputs,
    t,
    showProblem: setPresetProblem,
    changed: () => setBoardAnswers((n) => n + 1),
  });

  // Auditions go out on the editor's preset controller.
  const presetHost = useLatest({ project: state.project, context: presetContext, showProblem: playback.showProblem });
  const audition = useMemo(
    () =>
      createAuditioner(
        {
          project: () => presetHost().project,
          context: () => presetHost().context,
          fail: (error) => presetHost().showProblem(error instanceof Error ? error.message : String(error)),
        },
        presetLinks.controller,
      ),
    [presetLinks.controller, presetHost],
  );
  const pedalboardPanel = usePedalboardPanel({
    project: state.project,
    setState,
    context: presetContext,
    preload: save.audioSettings.preloadPedalboardBanks,
    companion: companion.state,
    applyStatus: (reply) => monitor.applyReply(bankReplyStatus(monitor.getState().status, reply)),
    audition: audition.preset,
    showProblem: playback.showProblem,
    controllerCommand: controllers.command,
  });
  // Outputs set up again: what was prepared is gone, so the selected block's preset goes out again.
  const outputsRevision = useRef(playback.audio.revision);
  useEffect(() => {
    const before = outputsRevision.current;
    outputsRevision.current = playback.audio.revision;
    if (before > 0 && before !== playback.audio.revision && selected) presetLinks.presets.sendNow(selected.track, selected.block);
  }, [playback.audio.revision, selected, presetLinks.presets]);

  useGlobalKeys({
    openSettings: () => {
      if (frameViews.Settings) setOverlay('Settings');
    },
    editorKey: (event) => {
      const action = editorShortcut(event, bindings, {
        hasSong: !!playback.track,
        songLength: playback.timing?.total ?? 0,
        blocked: performShown || panelOpen || songs.picking || !!setlists.deleting,
      });
      return action !== null && playback.runAction(action);
    },
  });

  const audioNotice = playback.notice;
  // One strip, over the editor or over the perform view, whichever is in front.
  const audioNoticeStrip = audioNotice ? (
    <AudioNoticeStrip
      notice={audioNotice}
      locked={isTrackLocked(state, audioNotice.trackId)}
      onOpenSong={() => {
        setPerformOpen(false);
        setState((s) => openTrack(s, audioNotice.trackId));
      }}
      onRelink={() => void playback.relinkMissingFiles()}
      onOpenLibrary={frameViews.Settings ? () => setOverlay('Settings') : undefined}
      onClose={playback.closeNotice}
    />
  ) : null;

  return {
    playbackPorts,
    setBoardAnswers,
    playback,
    stage,
    presetHost,
    audition,
    pedalboardPanel,
    outputsRevision,
    audioNotice,
    audioNoticeStrip,
  };
}

type Playback = ReturnType<typeof useFramePlayback>;

/** The repertoire share: the frame's signed-in client publishes, a member's receive replaces the project. */
function useFrameShare(b: Basics, p: Playback) {
  const { replaceRepertoire } = b;
  const live = useLatest({ project: b.state.project, folder: b.save.mediaFolder, setFolder: b.save.setMediaFolder, p });
  const sharing = useMemo(
    () =>
      createRepertoireSharing({
        project: () => live().project,
        folder: () => live().folder,
        client: createCloudClient(),
        shareClient: (token) => createCloudClient(token),
        files: coreFiles,
        store: window.localStorage,
        // A served page has no folder chooser: its share dialog says so instead of receiving.
        chooseFolder: hasDesktopWindow
          ? async ({ title, defaultPath }) => {
              const picked = await openFileDialog({ directory: true, title, defaultPath });
              return (Array.isArray(picked) ? picked[0] : picked) ?? null;
            }
          : null,
        setFolder: (folder) => live().setFolder(folder),
        replaceProject: (project) => {
          replaceRepertoire(project);
          live().p.playback.loader.forget();
          live().p.playback.closeNotice();
        },
      }),
    [live, replaceRepertoire],
  );
  return { sharing, share: useShareHost(sharing) };
}

/** Everything the frame's parts read: its state, its views and the parts it composes. */
/** The engine as the stage's group side drives it; none outside the desktop shell. */
const groupEngine: GroupEngine | null = isDesktopShell
  ? {
      pauseAudio: () => audioClient.pauseAudio(),
      readAudioStatus: () => audioClient.readAudioStatus(),
      readAudioClock: () => audioClient.readAudioClock(),
      startNativeSetlist: (songs) => audioClient.startNativeSetlist(songs),
      cancelNativeSetlist: () => audioClient.cancelNativeSetlist(),
      scheduleAudioStart: (at, isCurrent, seconds) => audioClient.scheduleAudioStart(at, isCurrent, seconds),
      cancelScheduledStart: () => audioClient.cancelScheduledStart(),
      bindGroup: async (args) => {
        // The queue goes as the group holds it: the core compares it member for member.
        await invokeCommand('native_group_bind', args as CommandArgs<'native_group_bind'>);
      },
    }
  : null;

/** The window's group and the stage's side of it. */
function useFrameGroup() {
  const { handle, state, panel } = useGroupSession();
  const lang = useLatest(useI18n().lang);
  const stage = useMemo(() => new StageGroupLink(handle, { engine: groupEngine, lang }), [handle, lang]);
  return { handle, state, panel, stage };
}

type Group = ReturnType<typeof useFrameGroup>;

export function useFrame() {
  const b = useFrameBasics();
  const s = useFrameSounds(b);
  const g = useFrameGroup();
  const p = useFramePlayback(b, s, g);
  return { ...b, ...s, ...p, group: g, ...useFrameShare(b, p) };
}

export type Frame = ReturnType<typeof useFrame>;
