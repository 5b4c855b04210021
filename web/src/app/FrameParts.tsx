// The frame's parts, each reading the frame's model.

import { Suspense } from 'react';
import { NoticeStrip } from '../components/ui/NoticeStrip';
import { BackupDialog } from '../features/backup';
import { CompanionStatusItem } from '../features/companion';
import { testMidiCue } from '../features/cues';
import { EditorColumn, EditorTimeline, TrackHead } from '../features/editor';
import {
  AttachAudioButton,
  AudioConnectionNotice,
  ContextNotice,
  ToastView,
  TransportConsole,
  WorkIndicatorView,
} from '../features/playback';
import { songPedals } from '../features/midi-controllers';
import {} from '../features/pedalboard';
import { effectDestinationOf, presetDisplayNumber } from '../features/presets';
import { PresetPicker } from '../features/presets-library';
import { isDesktopShell } from '../lib/core';
import { DeleteSetlistDialog, SetlistModeBar, SetlistRail } from '../features/setlists';
import { SongColumn, TrackPicker } from '../features/songs';
import { isTrackLocked, updateBlock, openSetlist, openTrack, removeFromSetlist, renameSetlist, updateTrack } from '../project';
import { ConnectionNotice } from './ConnectionNotice';
import { ProjectRecoveryNotice } from './ProjectRecoveryNotice';
import { StatusBar } from './StatusBar';
import { FrameGroup } from './FrameGroup';
import { TopBar } from './TopBar';
import { frameViews } from './views';

import type { Frame } from './useFrame';

/** The notices under the top bar, and the top bar itself. */
export function FrameNotices({ f }: { f: Frame }) {
  const {
    t,
    editor,
    setOverlay,
    setBackupOpen,
    setLibraryTab,
    setPerformOpen,
    stagePowerProblem,
    save,
    setlist,
    track,
    notice,
    saveFailed,
    performShown,
    presetProblem,
    setPresetProblem,
    playback,
    audioNoticeStrip,
  } = f;
  return (
    <>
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
        group={<FrameGroup f={f} canReady={false} />}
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
    </>
  );
}

/** The set lists, the songs of the open one and the song editor. */
export function FrameBody({ f }: { f: Frame }) {
  const {
    lang,
    editor,
    state,
    setState,
    setlists,
    songs,
    setOverlay,
    setLibraryTab,
    setPickerBlockId,
    save,
    bindings,
    setlist,
    track,
    MidiCueEditorView,
    cueTestSend,
    controllers,
    playback,
  } = f;
  return (
    <>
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
          sublineExtra={track ? <AttachAudioButton playback={playback} disabled={isTrackLocked(state, track.id)} /> : null}
          transport={<TransportConsole playback={playback} bindings={bindings} selectedBlockId={state.blockId} />}
          headTools={
            <TrackHead
              state={state}
              playback={playback}
              setState={setState}
              onDeleteTrack={(id) => void songs.deleteEverywhere(id)}
            />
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
                      effects={state.project.effects.map((e) => ({
                        ...e,
                        destinationId: effectDestinationOf(state.project, e)?.id ?? null,
                      }))}
                      onChange={(midiCues) => setState((s) => updateTrack(s, track.id, { midiCues }))}
                      onTest={(cue) =>
                        isDesktopShell
                          ? testMidiCue(cue, state.project.presetDestinations, cueTestSend)
                          : Promise.reject(
                              lang === 'ru'
                                ? 'Проверка MIDI-выхода доступна в настольном приложении.'
                                : 'MIDI output testing requires the desktop app.',
                            )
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
    </>
  );
}

/** The status bar and the pickers and dialogs of the editor. */
export function FrameFooter({ f }: { f: Frame }) {
  const {
    state,
    setState,
    setlists,
    songs,
    backup,
    backupOpen,
    setBackupOpen,
    pickerBlockId,
    setPickerBlockId,
    setlist,
    track,
    mixloftEnabled,
    companion,
    presetLinks,
    playback,
    audition,
  } = f;
  return (
    <>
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
    </>
  );
}
