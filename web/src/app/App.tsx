import { Suspense, useEffect, useMemo, useRef, useState } from 'react';
import { NoticeStrip } from '../components/ui/NoticeStrip';
import { BackupDialog, useBackupOperations } from '../features/backup';
import { CompanionStatusItem, mixloftErrorText, useCompanion } from '../features/companion';
import { EditorColumn, EditorTimeline, TrackTempoKey, useEditorState } from '../features/editor';
import {
  AttachAudioButton,
  AudioConnectionNotice,
  AudioNoticeStrip,
  ContextNotice,
  ToastView,
  TransportConsole,
  WorkIndicatorView,
  idleStageLinks as idlePlaybackLinks,
  usePlayback,
  type StageLinks as PlaybackLinks,
} from '../features/playback';
import { usePresetLinks } from '../features/presets';
import { DeleteSetlistDialog, SetlistModeBar, SetlistRail, useSetlistActions } from '../features/setlists';
import { SongColumn, TrackPicker, useSongActions } from '../features/songs';
import { editorShortcut, useGlobalKeys, useShortcutBindings, useUiScale } from '../features/shortcuts';
import { idleStageLinks, type StageLinks } from '../features/stage';
import { listenStagePowerProblem, requestStagePower } from '../features/stage-power';
import { useI18n } from '../i18n/useI18n';
import {
  activeMode,
  applyModeToTrack,
  assignBridgeTargets,
  currentSetlist,
  currentTrack,
  isTrackLocked,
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
  const [performOpen, setPerformOpen] = useState(() => new URLSearchParams(window.location.search).has('perform'));
  const [stagePowerProblem, setStagePowerProblem] = useState<string | null>(null);

  const save = useAutosave(state.project);
  // Both are changed in the settings view and take effect at once.
  const bindings = useShortcutBindings();
  useUiScale();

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
  const OverlayView = overlay && overlay !== 'EditorSettings' ? frameViews[overlay] : null;
  const { PerformView, EditorSettings: EditorSettingsView } = frameViews;
  const performShown = !!PerformView && performOpen && !!track;
  const panelOpen = overlay !== null || backupOpen;
  const mixloftEnabled = save.audioSettings.mixloftEnabled;
  const companion = useCompanion(mixloftEnabled);
  const targets = useMemo(
    () => (mixloftEnabled ? (companion.state.status?.targets ?? []) : []),
    [mixloftEnabled, companion.state.status],
  );
  const [presetProblem, setPresetProblem] = useState<string | null>(null);
  const latestT = useRef(t);
  latestT.current = t;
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
  const playbackLinks = useMemo<PlaybackLinks>(
    () => ({
      ...idlePlaybackLinks,
      presets: presetLinks.presets,
      midiPorts: presetLinks.midiPorts,
      companion: { status: () => monitor.getState().status },
    }),
    [presetLinks.presets, presetLinks.midiPorts, monitor],
  );
  const stageLinks = useMemo<StageLinks>(
    () => ({
      ...idleStageLinks,
      companion: {
        status: () => monitor.getState().status,
        launching: () => monitor.getState().launching,
        reconnect: () => monitor.reconnect((text) => setPresetProblem(mixloftErrorText(text, latestT.current))),
      },
    }),
    [monitor],
  );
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

  const playback = usePlayback({
    state,
    setState,
    audioSettings: save.audioSettings,
    playbackSettings: save.playbackSettings,
    mediaFolder: save.mediaFolder,
    performOpen: performShown,
    controllerBlocked: performShown || (overlay !== null && overlay !== 'About'),
    links: playbackLinks,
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
        onOpen={setOverlay}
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
      {audioNotice ? (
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
      ) : null}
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
          headTools={track ? <TrackTempoKey track={track} locked={isTrackLocked(state, track.id)} setState={setState} /> : null}
          timeline={
            <EditorTimeline
              playback={playback}
              state={state}
              setState={setState}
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
      <DeleteSetlistDialog actions={setlists} />
      {backupOpen ? <BackupDialog operations={backup} onClose={() => setBackupOpen(false)} /> : null}
      <WorkIndicatorView work={playback.work} />
      <ToastView toast={playback.toast} />
      <Suspense fallback={null}>
        {overlay === 'EditorSettings' && EditorSettingsView ? (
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
            links={stageLinks}
            mixloftEnabled={mixloftEnabled}
            transportProblem={stagePowerProblem ? notice.sleep + stagePowerProblem : presetProblem}
            onDismissTransportProblem={() => {
              setStagePowerProblem(null);
              setPresetProblem(null);
            }}
            onPatchTrack={(id, patch) => setState((s) => updateTrack(s, id, patch))}
            onToggleLoop={(id) => setState((s) => toggleTrackLoop(s, id))}
            onPatchStemState={(id, stemId, patch) => setState((s) => updateStem(s, id, stemId, patch))}
          />
        ) : null}
      </Suspense>
    </div>
  );
}
