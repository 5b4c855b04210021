// The frame's views loaded on first use, above the editor.

import { Suspense } from 'react';
import { audioClient } from '../features/playback';
import { legacyCueChoices } from '../features/midi-controllers';
import { pedalboardPresets } from '../features/pedalboard';
import { enabledMidiPorts, midiOutputs } from '../features/presets';
import { changeUiScale, saveShortcuts, setShortcutBindings } from '../features/shortcuts';
import {
  addPreset,
  addPresetGroup,
  deletePreset,
  deletePresetGroup,
  movePresetGroup,
  renamePresetGroup,
  setEffects,
  setPresetDestinations,
  setPresetGroups,
  updatePreset,
  toggleTrackLoop,
  updateStem,
  updateTrack,
} from '../project';

import { FrameGroup } from './FrameGroup';
import type { Frame } from './useFrame';

/** The views loaded on first use: settings, library, pedalboard, editor settings, About and the stage. */
export function FrameOverlays({ f }: { f: Frame }) {
  const {
    state,
    setState,
    backup,
    overlay,
    setOverlay,
    libraryTab,
    performOpen,
    setPerformOpen,
    stagePowerProblem,
    setStagePowerProblem,
    save,
    bindings,
    uiScale,
    setlist,
    track,
    notice,
    OverlayView,
    PerformView,
    EditorSettingsView,
    SettingsView,
    LibraryView,
    PedalboardView,
    panelOpen,
    mixloftEnabled,
    companion,
    presetProblem,
    setPresetProblem,
    presetLinks,
    performTracks,
    controllers,
    cues,
    playback,
    stage,
    audition,
    audioNoticeStrip,
    pedalboardPanel,
  } = f;
  return (
    <>
      <Suspense fallback={null}>
        {overlay === 'Settings' && SettingsView ? (
          <SettingsView
            presetDestinations={state.project.presetDestinations}
            onPresetDestinationsChange={(destinations) => setState((s) => setPresetDestinations(s, destinations))}
            midiStatuses={presetLinks.ports}
            onSyncMidi={(destinations, reopen) =>
              midiOutputs.sync(enabledMidiPorts({ ...state.project, presetDestinations: [...destinations] }), reopen)
            }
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
                  setState((s) => ({
                    ...s,
                    project: { ...s.project, tracks: applyPreparedStems(s.project.tracks, before, prepared) },
                  }));
                } finally {
                  playback.hideWork(work);
                }
                playback.loader.forget();
                playback.closeNotice();
              }
              save.setMediaFolder(folder);
            }}
            onRepertoireChanged={f.replaceRepertoire}
            onLibraryChanged={() => {
              playback.loader.forget();
              playback.closeNotice();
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
            group={f.group.stage}
            groupControl={(canReady) => <FrameGroup f={f} canReady={canReady} className="pf-group" />}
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
      {f.share.element}
    </>
  );
}
