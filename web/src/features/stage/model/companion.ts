// The companion's chip on the stage status line: a state word, a short text for its title, and
// its look.

import type { AbHostResponse } from '../../../lib/core';

export interface CompanionChip {
  state: string;
  short: string;
  look: 'off' | 'ready' | 'waiting';
}

export function companionChip(status: AbHostResponse | null, launching: boolean, t: (key: string) => string): CompanionChip {
  if (!status) {
    return launching
      ? { state: t('mixoStateStarting'), short: t('abHostShortStarting'), look: 'waiting' }
      : { state: t('mixoStateOffline'), short: t('abHostShortOffline'), look: 'off' };
  }
  const look = status.ready === true ? 'ready' : 'waiting';
  if (status.pluginsReady !== true) return { state: t('mixoStateLoading'), short: t('abHostShortWaiting'), look };
  if (status.audioReady !== true) return { state: t('mixoStateAudio'), short: t('abHostShortAudio'), look };
  // The prepared program waits in the slot that is not playing.
  const program = status.activeSlot === 'A' ? status.programB : status.programA;
  if (typeof program === 'number' && program > 0) {
    return { state: t('mixoStatePrepared'), short: `MIXO — PC${program} ${t('preparedShort')}`, look };
  }
  return { state: t('mixoStateReady'), short: t('abHostShortReady'), look };
}
