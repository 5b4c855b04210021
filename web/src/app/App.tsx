import { Suspense, useEffect, useMemo, useRef, useState } from 'react';
import { NoticeStrip } from '../components/ui/NoticeStrip';
import { BackupDialog, useBackupOperations } from '../features/backup';
import { CompanionStatusItem, mixloftErrorText, useCompanion } from '../features/companion';
import { createCueMessageSender, testMidiCue, useCueLinks } from '../features/cues';
import { EditorColumn, EditorTimeline, TrackHead, useEditorState } from '../features/editor';
import {
  AttachAudioButton,
  AudioConnectionNotice,
  AudioNoticeStrip,
  ContextNotice,
  ToastView,
  TransportConsole,
  WorkIndicatorView,
  audioClient,
  usePlayback,
  type PlaybackPorts,
} from '../features/playback';
import { legacyCueChoices, songPedals, useMidiControllers } from '../features/midi-controllers';
import {
  bankReplyStatus,
  pedalboardPresets,
  usePedalboardPanel,
} from '../features/pedalboard';
import {
  effectDestinationOf,
  enabledMidiPorts,
  midiOutputs,
  presetDisplayNumber,
  usePresetLinks,
} from '../features/presets';
import { PresetPicker, createAuditioner } from '../features/presets-library';
import { isDesktopShell } from '../lib/core';
import { DeleteSetlistDialog, SetlistModeBar, SetlistRail, useSetlistActions } from '../features/setlists';
import { SongColumn, TrackPicker, useSongActions } from '../features/songs';
import {
  changeUiScale,
  editorShortcut,
  saveShortcuts,
  setShortcutBindings,
  useGlobalKeys,
  useShortcutBindings,
  useUiScale,
} from '../features/shortcuts';
import { listenStagePowerProblem, requestStagePower } from '../features/stage-power';
import { useI18n } from '../i18n/useI18n';
import {
  activeMode,
  addPreset,
  addPresetGroup,
  applyModeToTrack,
  assignBridgeTargets,
  currentSetlist,
  currentTrack,
  deletePreset,
  deletePresetGroup,
  isTrackLocked,
  movePresetGroup,
  renamePresetGroup,
  setEffects,
  setPresetDestinations,
  setPresetGroups,
  updateBlock,
  updatePreset,
  openSetlist,
  openTrack,
  removeFromSetlist,
  renameSetlist,
  setlistTracks,
  toggleTrackLoop,
  updateStem,
  updateTrack,
} from '../project';
import { ConnectionNotice } from './ConnectionNotice';
import { ProjectRecoveryNotice } from './ProjectRecoveryNotice';
import { useStageConnection } from './stage/useStageConnection';
import { StatusBar } from './StatusBar';
import { TopBar } from './TopBar';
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

export function App() {
  const { t, lang } = useI18n();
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
  const cueTestSend = useMemo(() => createCueMessageSender({ portsIdle: () => midiOutputs.whenIdle(), desktop: isDesktopShell }), []);
  const performShown = !!PerformView && performOpen && !!track;
  const panelOpen = overlay !== null || backupOpen;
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
  const latestTargets = useRef(targets);
  latestTargets.current = targets;
  const targetPorts = JSON.stringify(targets.map((target) => [target.id, target.midiPort ?? null]));
  useEffect(() => {
    if (latestTargets.current.length > 0) setState((s) => assignBridgeTargets(s, latestTargets.current));
  }, [targetPorts, setState]);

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
  const playbackPorts = useMemo<PlaybackPorts>(
    () => ({
      presets: presetLinks.presets,
      midiPorts: presetLinks.midiPorts,
      companion: { status: () => monitor.getState().status },
      cues: cues.editor,
      controllers: controllers.link,
      group: { setReady: () => {} },
    }),
    [presetLinks.presets, presetLinks.midiPorts, monitor, cues.editor, controllers.link],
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
  const presetHost = useRef({ project: state.project, context: presetContext, showProblem: playback.showProblem });
  presetHost.current = { project: state.project, context: presetContext, showProblem: playback.showProblem };
  const audition = useMemo(
    () =>
      createAuditioner(
        {
          project: () => presetHost.current.project,
          context: () => presetHost.current.context,
          fail: (error) => presetHost.current.showProblem(error instanceof Error ? error.message : String(error)),
        },
        presetLinks.controller,
      ),
    [presetLinks.controller],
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

  return (
    <div className="app-frame" aria-busy={playback.work?.running ? true : undefined}>
      {saveFailed || save.backupFailed ? (
        <NoticeStrip
          className="save-notice"
          message={saveFailed ? notice.failed : notice.backup}
          actionLabel={notice.retry}
          onAction={save.retry}
          actions={saveFailed ? [{ label: t('exportBtn'), onAction: () => setBackupOpen(true) }] : []}
        />
      ) : null}
      <TopBar
        setlistName={setlist?.name ?? null}
        trackTitle={track?.title ?? null}
        hasTrack={!!track}
        onOpen={(name) => {
          if (name === 'Library') setLibraryTab('presets');
          setOverlay(name);
        }}
        onOpenBackup={() => setBackupOpen(true)}
        onPerform={() => {
          playback.enterPerform();
          setPerformOpen(true);
        }}
      />
      <ConnectionNotice />
      {editor.startupProblem ? (
        <ProjectRecoveryNotice problem={editor.startupProblem} onDismiss={editor.dismissStartupProblem} />
      ) : null}
      {stagePowerProblem ? (
        <NoticeStrip className="stage-power-notice" label="GIGWARDEN" message={notice.sleep + stagePowerProblem} />
      ) : null}
      {!performShown && playback.audio.error ? (
        <AudioConnectionNotice
          message={playback.audio.error}
          onReconnect={playback.audio.reconnect}
          reconnecting={playback.audio.busy}
        />
      ) : null}
      {!performShown && (playback.problem ?? presetProblem) ? (
        <ContextNotice
          label="MIDI / MIXLOFT"
          message={(playback.problem ?? presetProblem)!}
          onDismiss={() => {
            playback.dismissProblem();
            setPresetProblem(null);
          }}
        />
      ) : null}
      {performShown ? null : audioNoticeStrip}
      <div className="app-body">
        <SetlistRail
          project={state.project}
          currentSetlistId={setlist?.id ?? null}
          renamingSetlistId={setlists.renamingSetlistId}
          onNewSetlist={setlists.newSetlist}
          onOpenSetlist={(id) => setState((s) => openSetlist(s, id))}
          onMoveSetlist={setlists.moveSetlist}
          onRenameSetlist={(id, name) => setState((s) => renameSetlist(s, id, name))}
          onRenamingChange={setlists.setRenamingSetlistId}
          onDeleteSetlist={setlists.askDelete}
        />
        {setlist ? (
          <SongColumn
            project={state.project}
            setlist={setlist}
            currentTrackId={track?.id ?? null}
            locked={new Set(state.lockedTrackIds)}
            modeBar={
              <SetlistModeBar
                setlist={setlist}
                activeModeId={setlists.activeModeId}
                onSelect={setlists.selectMode}
                onAdd={setlists.addMode}
                onDelete={() => void setlists.deleteMode()}
              />
            }
            onNewTrack={songs.newSong}
            onChooseExisting={() => songs.setPicking(true)}
            onOpenTrack={(id) => setState((s) => openTrack(s, id))}
            onMoveTrack={songs.moveTrack}
            onRemoveFromSet={(id) => setState((s) => removeFromSetlist(s, id))}
            onDeleteTrack={(id) => void songs.deleteEverywhere(id)}
          />
        ) : null}
        <EditorColumn
          hasSetlists={state.project.setlists.length > 0}
          track={track}
          locked={!!track && isTrackLocked(state, track.id)}
          onTitleChange={(title) => track && setState((s) => updateTrack(s, track.id, { title }))}
          onLockChange={(locked) => track && songs.setLocked(track.id, locked)}
          onNewSetlist={setlists.newSetlist}
          trackEditor={frameViews.TrackEditor}
          sublineExtra={
            track ? <AttachAudioButton playback={playback} disabled={isTrackLocked(state, track.id)} /> : null
          }
          transport={<TransportConsole playback={playback} bindings={bindings} selectedBlockId={state.blockId} />}
          headTools={
            <TrackHead state={state} playback={playback} setState={setState} onDeleteTrack={(id) => void songs.deleteEverywhere(id)} />
          }
          timeline={
            <EditorTimeline
              playback={playback}
              state={state}
              setState={setState}
              onChoosePreset={setPickerBlockId}
              onOpenEffects={() => {
                setLibraryTab('mods');
                setOverlay('Library');
              }}
              presetNumber={(preset) => presetDisplayNumber(state.project, preset)}
              cueEditor={
                track && MidiCueEditorView ? (
                  <Suspense fallback={null}>
                    <MidiCueEditorView
                      track={track}
                      locked={isTrackLocked(state, track.id)}
                      destinations={state.project.presetDestinations}
                      presets={state.project.presets}
                      presetGroups={state.project.presetGroups}
                      playhead={playback.transportState.position}
                      playing={playback.transportState.playing}
                      snapToBeats={save.playbackSettings.snapToBeats}
                      songPedals={songPedals(controllers.controllers, lang)}
                      effects={state.project.effects.map((e) => ({ ...e, destinationId: effectDestinationOf(state.project, e)?.id ?? null }))}
                      onChange={(midiCues) => setState((s) => updateTrack(s, track.id, { midiCues }))}
                      onTest={(cue) =>
                        isDesktopShell
                          ? testMidiCue(cue, state.project.presetDestinations, cueTestSend)
                          : Promise.reject(lang === 'ru' ? 'Проверка MIDI-выхода доступна в настольном приложении.' : 'MIDI output testing requires the desktop app.')
                      }
                    />
                  </Suspense>
                ) : null
              }
              editOptions={editor.editOptions}
              audioSettings={save.audioSettings}
              playbackSettings={save.playbackSettings}
            />
          }
        />
      </div>
      <StatusBar project={state.project} track={track} midiConnected={presetLinks.connected}>
        {mixloftEnabled ? <CompanionStatusItem state={companion.state} /> : null}
      </StatusBar>
      {songs.picking && setlist ? (
        <TrackPicker
          project={state.project}
          setlist={setlist}
          onPick={songs.addExisting}
          onClose={() => songs.setPicking(false)}
        />
      ) : null}
      {pickerBlockId !== null && track ? (
        <PresetPicker
          targets={state.project.presetDestinations}
          groups={state.project.presetGroups}
          presets={state.project.presets}
          value={playback.track?.blocks.find((b) => b.id === pickerBlockId)?.presetId ?? null}
          onPick={(presetId) => setState((s) => updateBlock(s, track.id, pickerBlockId, { presetId }))}
          onAudition={(preset) => void audition.preset(preset)}
          onClose={() => setPickerBlockId(null)}
        />
      ) : null}
      <DeleteSetlistDialog actions={setlists} />
      {backupOpen ? <BackupDialog operations={backup} onClose={() => setBackupOpen(false)} /> : null}
      <WorkIndicatorView work={playback.work} />
      <ToastView toast={playback.toast} />
      <Suspense fallback={null}>
        {overlay === 'Settings' && SettingsView ? (
          <SettingsView
            presetDestinations={state.project.presetDestinations}
            onPresetDestinationsChange={(destinations) => setState((s) => setPresetDestinations(s, destinations))}
            midiStatuses={presetLinks.ports}
            onSyncMidi={(destinations, reopen) => midiOutputs.sync(enabledMidiPorts({ ...state.project, presetDestinations: [...destinations] }), reopen)}
            listMidiOutputPorts={midiOutputs.list}
            pedals={{
              controllers: controllers.controllers,
              onChange: controllers.setControllers,
              statuses: controllers.statuses,
              lastInput: controllers.lastInput,
              presets: pedalboardPresets(state.project),
              effects: state.project.effects,
              legacyCues: legacyCueChoices(state.project),
            }}
            audio={save.audioSettings}
            onAudioChange={save.setAudioSettings}
            listAudioOutputs={audioClient.listAudioOutputs}
            audioEngineError={playback.audio.error}
            audioReconnecting={playback.audio.busy}
            onReconnectAudio={playback.audio.reconnect}
            uiScale={uiScale}
            onUiScaleChange={changeUiScale}
            shortcuts={bindings}
            onShortcutsChange={(next) => {
              setShortcutBindings(next);
              return saveShortcuts(next);
            }}
            mixloftStatus={companion.state.status}
            mixloftLaunching={companion.state.launching}
            audioFolder={save.mediaFolder}
            onSetAudioFolder={async (folder) => {
              if (folder !== '') {
                // Loaded with the dialog that asks for it.
                const { applyPreparedStems, prepareLibrary } = await import('../features/settings');
                const before = state.project.tracks;
                const work = playback.showWork('Подготовка медиатеки Gigwarden');
                try {
                  const prepared = await prepareLibrary(before, folder, audioClient);
                  setState((s) => ({ ...s, project: { ...s.project, tracks: applyPreparedStems(s.project.tracks, before, prepared) } }));
                } finally {
                  playback.hideWork(work);
                }
                playback.loader.forget();
                playback.closeNotice();
              }
              save.setMediaFolder(folder);
            }}
            backup={backup}
            onClose={() => setOverlay(null)}
          />
        ) : overlay === 'Library' && LibraryView ? (
          <LibraryView
            targets={state.project.presetDestinations}
            groups={state.project.presetGroups}
            presets={state.project.presets}
            effectGroups={state.project.effectGroups}
            effects={state.project.effects}
            initialTab={libraryTab}
            onAddGroup={(name, destinationId, parentId) => setState((s) => addPresetGroup(s, name, destinationId, parentId))}
            onAddPreset={(name, program, groupId) => setState((s) => addPreset(s, name, program, groupId))}
            onDeletePreset={(id) => setState((s) => deletePreset(s, id))}
            onPatchPreset={(id, changes) => setState((s) => updatePreset(s, id, changes))}
            onRenameGroup={(id, name) => setState((s) => renamePresetGroup(s, id, name))}
            onMoveGroup={(id, destinationId) => setState((s) => movePresetGroup(s, id, destinationId))}
            onReorderGroups={(groups) => setState((s) => setPresetGroups(s, groups))}
            onDeleteGroup={(id) => setState((s) => deletePresetGroup(s, id))}
            onModsChange={(effectGroups, effects) => setState((s) => setEffects(s, effects, effectGroups))}
            onAuditionPreset={(preset) => void audition.preset(preset)}
            onAuditionEffect={(effect) => void audition.effect(effect)}
            onClose={() => setOverlay(null)}
          />
        ) : overlay === 'Pedalboard' && PedalboardView ? (
          <PedalboardView {...pedalboardPanel} onClose={() => setOverlay(null)} />
        ) : overlay === 'EditorSettings' && EditorSettingsView ? (
          <EditorSettingsView
            audio={save.audioSettings}
            onAudioChange={save.setAudioSettings}
            playback={save.playbackSettings}
            onPlaybackChange={save.setPlaybackSettings}
            onClose={() => setOverlay(null)}
          />
        ) : OverlayView ? (
          <OverlayView onClose={() => setOverlay(null)} />
        ) : null}
        {PerformView && performOpen && track ? (
          <PerformView
            onClose={() => setPerformOpen(false)}
            data={state.project}
            playback={playback}
            tracks={performTracks.length > 0 ? performTracks : [track]}
            setlistName={setlist?.name ?? ''}
            startTrackId={track.id}
            lockedTrackIds={state.lockedTrackIds}
            bindings={bindings}
            keyboardBlocked={panelOpen}
            outputs={save.audioSettings.outputs}
            connect={stage.connect}
            board={stage.board}
            companion={stage.companion}
            controllers={controllers.link}
            handOverKey={stage.handOverKey}
            mixloftEnabled={mixloftEnabled}
            metroSoundId={save.playbackSettings.metroSoundId}
            onMetroSoundChange={(metroSoundId) => save.setPlaybackSettings({ ...save.playbackSettings, metroSoundId })}
            metroVolume={save.audioSettings.metroVolume}
            onMetroVolumeChange={(metroVolume) => save.setAudioSettings({ ...save.audioSettings, metroVolume })}
            audioOutputRevision={playback.audio.revision}
            audioNotice={audioNoticeStrip}
            transportProblem={stagePowerProblem ? notice.sleep + stagePowerProblem : (presetProblem ?? cues.problem)}
            onDismissTransportProblem={() => {
              setStagePowerProblem(null);
              setPresetProblem(null);
              cues.dismissProblem();
            }}
            onPatchTrack={(id, patch) => setState((s) => updateTrack(s, id, patch))}
            onAudioDuration={playback.applyDuration}
            onToggleLoop={(id) => setState((s) => toggleTrackLoop(s, id))}
            onPatchStemState={(id, stemId, patch) => setState((s) => updateStem(s, id, stemId, patch))}
          />
        ) : null}
      </Suspense>
    </div>
  );
}
