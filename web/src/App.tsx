import { Suspense, useEffect, useRef, useState } from 'react';
import { AppEditor } from './AppEditor';
import { AppRail } from './AppRail';
import { AppSongColumn } from './AppSongColumn';
import { AppStatusBar } from './AppStatusBar';
import { AppTopBar } from './AppTopBar';
import { AppTrackPicker } from './AppTrackPicker';
import { frameViews, type OverlayName } from './AppViews';
import { isDesktopShell, onCloseRequested } from './bridge';
import { useI18n } from './i18n/useI18n';
import {
  addExistingTrack,
  confirmationFor,
  createSetlist,
  currentSetlist,
  currentTrack,
  deleteSetlist,
  deleteTrackEverywhere,
  initialEditorState,
  isTrackLocked,
  loadAudioSettings,
  loadInitialProject,
  loadLockedTracks,
  loadMediaFolder,
  loadModeSelections,
  loadPlaybackSettings,
  newTrack,
  openSetlist,
  openTrack,
  removeFromSetlist,
  renameSetlist,
  saveLockedTracks,
  saveModeSelections,
  updateTrack,
  useProjectPersistence,
  type CloseRequestSubscriber,
  type EditOptions,
  type EditorState,
} from './project';
import { listenStagePowerProblem, requestStagePower } from './stagePower';
import { ConfirmDialog } from './ui/ConfirmDialog';
import { useConfirmation } from './ui/ConfirmationProvider';
import { NoticeStrip } from './ui/NoticeStrip';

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

// The shell closes the window after the handlers unless one keeps it open, so a failed save
// leaves the window (and its save notice) in place.
const subscribeCloseRequest: CloseRequestSubscriber | undefined = isDesktopShell
  ? (save) =>
      onCloseRequested((event) => {
        if (!save()) event.preventDefault();
      })
  : undefined;

function loadEditorState(): EditorState {
  return initialEditorState(loadInitialProject(), loadModeSelections(), loadLockedTracks());
}

// Writes a stored selection whenever it changes after start.
function useStoredOnChange<T>(value: T, write: (value: T) => void) {
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    write(value);
  }, [value, write]);
}

export function App() {
  const { t, lang } = useI18n();
  const confirm = useConfirmation();
  const [state, setState] = useState<EditorState>(loadEditorState);
  const [audioSettings] = useState(() => loadAudioSettings(state.project));
  const [playbackSettings] = useState(loadPlaybackSettings);
  const [mediaFolder] = useState(loadMediaFolder);
  const [renamingSetlistId, setRenamingSetlistId] = useState<string | null>(null);
  const [deletingSetlistId, setDeletingSetlistId] = useState<string | null>(null);
  const [pickingTrack, setPickingTrack] = useState(false);
  const [overlay, setOverlay] = useState<OverlayName | null>(null);
  const [performOpen, setPerformOpen] = useState(() => new URLSearchParams(window.location.search).has('perform'));
  const [stagePowerProblem, setStagePowerProblem] = useState<string | null>(null);

  const save = useProjectPersistence(
    { project: state.project, audioSettings, mediaFolder, playbackSettings },
    { subscribeCloseRequest },
  );
  useStoredOnChange(state.modeSelections, saveModeSelections);
  useStoredOnChange(state.lockedTrackIds, saveLockedTracks);

  useEffect(() => listenStagePowerProblem(setStagePowerProblem), []);
  useEffect(
    () => () => {
      requestStagePower(false).catch((error: unknown) => console.error('stage power release', error));
    },
    [],
  );

  const editOptions = (): EditOptions => ({
    texts: { untitled: t('untitled'), block: t('block'), newSet: t('newSet'), baseMode: t('baseMode') },
  });

  const setlist = currentSetlist(state) ?? null;
  const track = currentTrack(state) ?? null;

  const onNewSetlist = () => {
    const next = createSetlist(state, editOptions());
    setState(next);
    setRenamingSetlistId(next.setlistId);
  };

  const onNewTrack = () => setState((s) => newTrack(s, editOptions()));

  const onDeleteTrack = async (trackId: string) => {
    const request = confirmationFor(state, { kind: 'deleteTrack', trackId });
    if (!request) return;
    const yes = await confirm({ title: t(request.title), name: request.name });
    // The operation checks the lock again: it may have been set while the dialog was open.
    if (yes) setState((s) => deleteTrackEverywhere(s, trackId));
  };

  const deleting = deletingSetlistId ? confirmationFor(state, { kind: 'deleteSetlist', setlistId: deletingSetlistId }) : null;
  const notice = NOTICE[lang];
  const saveFailed = save.failed.length > 0;
  const OverlayView = overlay ? frameViews[overlay] : null;
  const { PerformView } = frameViews;

  return (
    <div className="app-frame">
      {saveFailed || save.backupFailed ? (
        <NoticeStrip
          className="save-notice"
          message={saveFailed ? notice.failed : notice.backup}
          actionLabel={notice.retry}
          onAction={save.retry}
        />
      ) : null}
      <AppTopBar
        setlistName={setlist?.name ?? null}
        trackTitle={track?.title ?? null}
        hasTrack={!!track}
        onOpen={setOverlay}
        onPerform={() => setPerformOpen(true)}
      />
      {stagePowerProblem ? (
        <NoticeStrip className="stage-power-notice" label="GIGWARDEN" message={notice.sleep + stagePowerProblem} />
      ) : null}
      <div className="app-body">
        <AppRail
          project={state.project}
          currentSetlistId={setlist?.id ?? null}
          renamingSetlistId={renamingSetlistId}
          onNewSetlist={onNewSetlist}
          onOpenSetlist={(id) => setState((s) => openSetlist(s, id))}
          onRenameSetlist={(id, name) => setState((s) => renameSetlist(s, id, name))}
          onRenamingChange={setRenamingSetlistId}
          onDeleteSetlist={setDeletingSetlistId}
        />
        {setlist ? (
          <AppSongColumn
            project={state.project}
            setlist={setlist}
            currentTrackId={track?.id ?? null}
            locked={new Set(state.lockedTrackIds)}
            onNewTrack={onNewTrack}
            onChooseExisting={() => setPickingTrack(true)}
            onOpenTrack={(id) => setState((s) => openTrack(s, id))}
            onRemoveFromSet={(id) => setState((s) => removeFromSetlist(s, id))}
            onDeleteTrack={(id) => void onDeleteTrack(id)}
          />
        ) : null}
        <AppEditor
          hasSetlists={state.project.setlists.length > 0}
          track={track}
          locked={!!track && isTrackLocked(state, track.id)}
          onTitleChange={(title) => track && setState((s) => updateTrack(s, track.id, { title }))}
          onNewSetlist={onNewSetlist}
        />
      </div>
      <AppStatusBar project={state.project} track={track} midiConnected={0} />
      {pickingTrack && setlist ? (
        <AppTrackPicker
          project={state.project}
          setlist={setlist}
          onPick={(id) => {
            setPickingTrack(false);
            setState((s) => addExistingTrack(s, id));
          }}
          onClose={() => setPickingTrack(false)}
        />
      ) : null}
      {deleting && deletingSetlistId ? (
        <ConfirmDialog
          options={{ title: t(deleting.title), name: deleting.name, description: deleting.description && t(deleting.description) }}
          onCancel={() => setDeletingSetlistId(null)}
          onConfirm={() => {
            setDeletingSetlistId(null);
            setState((s) => deleteSetlist(s, deletingSetlistId));
          }}
        />
      ) : null}
      <Suspense fallback={null}>
        {OverlayView ? <OverlayView onClose={() => setOverlay(null)} /> : null}
        {PerformView && performOpen && track ? <PerformView onClose={() => setPerformOpen(false)} /> : null}
      </Suspense>
    </div>
  );
}
