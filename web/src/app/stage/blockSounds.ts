// The block presets the page switches itself, on the pedalboard's controller: its transport is
// bound to the song while the engine holds it, so a late send cannot reach the next song.

import {
  activateBlockPreset,
  makeBlockPresetSpec,
  prepareBlockPreset,
  resetBlockPresetController,
  routeThroughMixloft,
} from '../../features/presets';
import type { SoundSong } from '../../features/stage';
import type { StageBoardDeps } from './boardRequests';

export function createBlockSounds(deps: StageBoardDeps, failed: (song: SoundSong) => (error: unknown) => void) {
  const { host, controller } = deps;
  let transportKey = 'direct';

  function bindTransport(song: SoundSong) {
    const key = song.audio ? `${song.track.id}@${song.entryIndex}` : 'direct';
    if (key === transportKey) return;
    transportKey = key;
    resetBlockPresetController(controller);
    controller.transport = song.audio ? deps.transports.songBound(song.track.id, song.entryIndex) : deps.transports.direct;
  }

  /** With `activate` the current block's preset plays, then the upcoming block's is prepared. */
  function blockSounds(song: SoundSong, current: number, upcoming: number, activate: boolean) {
    const project = host.project();
    const { muteInactive, targets } = host.context();
    const spec = (index: number) => {
      const block = song.track.blocks[index];
      return block ? routeThroughMixloft(makeBlockPresetSpec(project, song.track.id, block), targets) : null;
    };
    bindTransport(song);
    const now = activate ? spec(current) : null;
    const next = spec(upcoming);
    void (async () => {
      if (now) await activateBlockPreset(controller, project, now, muteInactive, targets);
      if (next && (!now || upcoming !== current)) await prepareBlockPreset(controller, next).promise;
    })().catch(failed(song));
  }

  return { bindTransport, blockSounds, reset: () => resetBlockPresetController(controller) };
}
