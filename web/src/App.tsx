import { Suspense, useEffect, useRef, useState } from 'react';
import {
  addExistingTrack,
  createSetlist,
  deleteSetlist,
  deleteTrackEverywhere,
  loadInitialProject,
  loadLockedTrackIds,
  newTrack,
  removeFromSetlist,
  renameSetlist,
  setTrackTitle,
  useProjectSaving,
  type NewNames,
  type Project,
} from './appState';
import { AppEditor } from './AppEditor';
import { AppRail } from './AppRail';
import { AppSongColumn } from './AppSongColumn';
import { AppStatusBar } from './AppStatusBar';
import { AppTopBar } from './AppTopBar';
import { AppTrackPicker } from './AppTrackPicker';
import { frameViews, type OverlayName } from './AppViews';
import { useI18n } from './i18n/useI18n';
import { listenStagePowerProblem, requestStagePower } from './stagePower';
import { ConfirmDialog } from './ui/ConfirmDialog';
import { useConfirmation } from './ui/ConfirmationProvider';
import { NoticeStrip } from './ui/NoticeStrip';

interface Selection {
  setlistId: string | null;
  trackId: string | null;
  blockId: string | null;
}

function firstTrackOf(project: Project, setlistId: string | null): Selection {
  const setlist = project.setlists.find((s) => s.id === setlistId) ?? project.setlists[0];
  if (!setlist) return { setlistId: null, trackId: null, blockId: null };
  const trackId = setlist.trackIds.find((id) => project.tracks[id]) ?? null;
  const blockId = trackId ? project.tracks[trackId].blocks[0]?.id ?? null : null;
  return { setlistId: setlist.id, trackId, blockId };
}

const SAVE_NOTICE = {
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
  const confirm = useConfirmation();
  const [project, setProjectState] = useState<Project>(loadInitialProject);
  const projectRef = useRef(project);
  const [locked] = useState(loadLockedTrackIds);
  const [selection, setSelection] = useState<Selection>(() => firstTrackOf(project, null));
  const [renamingSetlistId, setRenamingSetlistId] = useState<string | null>(null);
  const [deletingSetlistId, setDeletingSetlistId] = useState<string | null>(null);
  const [pickingTrack, setPickingTrack] = useState(false);
  const [overlay, setOverlay] = useState<OverlayName | null>(null);
  const [performOpen, setPerformOpen] = useState(() => new URLSearchParams(window.location.search).has('perform'));
  const [stagePowerProblem, setStagePowerProblem] = useState<string | null>(null);
  const save = useProjectSaving(project);

  useEffect(() => listenStagePowerProblem(setStagePowerProblem), []);
  useEffect(
    () => () => {
      requestStagePower(false).catch((error: unknown) => console.error('stage power release', error));
    },
    [],
  );

  // Edits that follow a confirmation must apply to the project as it is after the wait.
  const setProject = (next: Project) => {
    projectRef.current = next;
    setProjectState(next);
  };

  const names = (): NewNames => ({
    setName: t('newSet'),
    baseModeName: t('baseMode'),
    untitled: t('untitled'),
    blockWord: t('block'),
  });

  const currentSetlist = project.setlists.find((s) => s.id === selection.setlistId) ?? project.setlists[0] ?? null;
  const currentTrack = selection.trackId ? project.tracks[selection.trackId] ?? null : null;

  const onNewSetlist = () => {
    const result = createSetlist(projectRef.current, Date.now(), names());
    setProject(result.project);
    setSelection({ setlistId: result.setlistId, trackId: null, blockId: null });
    setRenamingSetlistId(result.setlistId);
  };

  const onOpenSetlist = (id: string) => setSelection(firstTrackOf(projectRef.current, id));

  const onConfirmDeleteSetlist = () => {
    const id = deletingSetlistId;
    setDeletingSetlistId(null);
    if (!id) return;
    const next = deleteSetlist(projectRef.current, id);
    setProject(next);
    if (currentSetlist?.id === id) setSelection(firstTrackOf(next, null));
  };

  const onNewTrack = () => {
    if (!currentSetlist) return;
    const result = newTrack(projectRef.current, currentSetlist.id, Date.now(), names());
    setProject(result.project);
    setSelection({ setlistId: currentSetlist.id, trackId: result.trackId, blockId: result.blockId });
  };

  const openTrack = (trackId: string | null) => {
    const track = trackId ? projectRef.current.tracks[trackId] : undefined;
    setSelection((s) => ({ ...s, trackId: track ? track.id : null, blockId: track?.blocks[0]?.id ?? null }));
  };

  const onPickExisting = (trackId: string) => {
    setPickingTrack(false);
    if (!currentSetlist) return;
    setProject(addExistingTrack(projectRef.current, currentSetlist.id, trackId));
    openTrack(trackId);
  };

  const openFirstRemaining = (next: Project, setlistId: string | null) => {
    const selected = firstTrackOf(next, setlistId);
    setSelection((s) => ({ ...s, trackId: selected.trackId, blockId: selected.blockId }));
  };

  const onRemoveFromSet = (trackId: string) => {
    if (!currentSetlist) return;
    const next = removeFromSetlist(projectRef.current, currentSetlist.id, trackId);
    setProject(next);
    if (selection.trackId === trackId) openFirstRemaining(next, currentSetlist.id);
  };

  const onDeleteTrack = async (trackId: string) => {
    const track = projectRef.current.tracks[trackId];
    if (!track || locked.has(trackId)) return;
    const yes = await confirm({ title: t('confirmDelTrack'), name: track.title });
    if (!yes || locked.has(trackId)) return;
    const next = deleteTrackEverywhere(projectRef.current, trackId, locked);
    setProject(next);
    setSelection((s) => {
      if (s.trackId !== trackId) return s;
      const selected = firstTrackOf(next, s.setlistId);
      return { ...s, trackId: selected.trackId, blockId: selected.blockId };
    });
  };

  const onTitleChange = (title: string) => {
    if (!currentTrack) return;
    setProject(setTrackTitle(projectRef.current, currentTrack.id, title, locked));
  };

  const notice = SAVE_NOTICE[lang];
  const saveFailed = save.failed.length > 0;
  const deletingSetlist = project.setlists.find((s) => s.id === deletingSetlistId) ?? null;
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
        setlistName={currentSetlist?.name ?? null}
        trackTitle={currentTrack?.title ?? null}
        hasTrack={!!currentTrack}
        onOpen={setOverlay}
        onPerform={() => setPerformOpen(true)}
      />
      {stagePowerProblem ? (
        <NoticeStrip className="stage-power-notice" label="GIGWARDEN" message={notice.sleep + stagePowerProblem} />
      ) : null}
      <div className="app-body">
        <AppRail
          project={project}
          currentSetlistId={currentSetlist?.id ?? null}
          renamingSetlistId={renamingSetlistId}
          onNewSetlist={onNewSetlist}
          onOpenSetlist={onOpenSetlist}
          onRenameSetlist={(id, name) => setProject(renameSetlist(projectRef.current, id, name))}
          onRenamingChange={setRenamingSetlistId}
          onDeleteSetlist={setDeletingSetlistId}
        />
        {currentSetlist ? (
          <AppSongColumn
            project={project}
            setlist={currentSetlist}
            currentTrackId={currentTrack?.id ?? null}
            locked={locked}
            onNewTrack={onNewTrack}
            onChooseExisting={() => setPickingTrack(true)}
            onOpenTrack={openTrack}
            onRemoveFromSet={onRemoveFromSet}
            onDeleteTrack={(id) => void onDeleteTrack(id)}
          />
        ) : null}
        <AppEditor
          hasSetlists={project.setlists.length > 0}
          track={currentTrack}
          locked={!!currentTrack && locked.has(currentTrack.id)}
          onTitleChange={onTitleChange}
          onNewSetlist={onNewSetlist}
        />
      </div>
      <AppStatusBar project={project} track={currentTrack} midiConnected={0} />
      {pickingTrack && currentSetlist ? (
        <AppTrackPicker
          project={project}
          setlist={currentSetlist}
          onPick={onPickExisting}
          onClose={() => setPickingTrack(false)}
        />
      ) : null}
      {deletingSetlist ? (
        <ConfirmDialog
          options={{ title: t('confirmDelSet'), name: deletingSetlist.name, description: t('deleteSetlistWarning') }}
          onCancel={() => setDeletingSetlistId(null)}
          onConfirm={onConfirmDeleteSetlist}
        />
      ) : null}
      <Suspense fallback={null}>
        {OverlayView ? <OverlayView onClose={() => setOverlay(null)} /> : null}
        {PerformView && performOpen && currentTrack ? <PerformView onClose={() => setPerformOpen(false)} /> : null}
      </Suspense>
    </div>
  );
}
