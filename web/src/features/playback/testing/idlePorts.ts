// Ports that do nothing, for the playback tests that exercise only some of them.

import type { PlaybackPorts } from '../api/ports';

const done = () => Promise.resolve();

export function idlePorts(): PlaybackPorts {
  return {
    presets: { sendNow: () => {}, prepare: () => {}, activate: () => Promise.resolve(true), reset: () => {} },
    cues: {
      restoreAt: done,
      inWindow: done,
      afterJump: done,
      onLoad: done,
      manual: () => Promise.resolve('no-action'),
      releaseHeld: done,
    },
    midiPorts: { syncOutputs: done },
    controllers: { subscribe: () => () => {} },
    companion: { status: () => null },
    group: { setReady: () => {} },
  };
}
