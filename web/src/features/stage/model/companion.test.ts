import { describe, expect, test } from 'vitest';
import { companionChip } from './companion';

const t = (key: string) => (key === 'preparedShort' ? 'готов' : key);

describe('companion chip', () => {
  test.each([
    ['no record', null, false, ['mixoStateOffline', 'abHostShortOffline', 'off']],
    ['no record while launching', null, true, ['mixoStateStarting', 'abHostShortStarting', 'waiting']],
    ['plug-ins loading', { ready: false, pluginsReady: false }, false, ['mixoStateLoading', 'abHostShortWaiting', 'waiting']],
    [
      'no audio',
      { ready: false, pluginsReady: true, audioReady: false },
      false,
      ['mixoStateAudio', 'abHostShortAudio', 'waiting'],
    ],
    [
      'B prepared while A plays',
      { ready: true, pluginsReady: true, audioReady: true, activeSlot: 'A', programA: 3, programB: 7 },
      false,
      ['mixoStatePrepared', 'MIXO — PC7 готов', 'ready'],
    ],
    [
      'A prepared while B plays',
      { ready: true, pluginsReady: true, audioReady: true, activeSlot: 'B', programA: 2, programB: 7 },
      false,
      ['mixoStatePrepared', 'MIXO — PC2 готов', 'ready'],
    ],
    [
      'nothing prepared',
      { ready: true, pluginsReady: true, audioReady: true, activeSlot: 'A', programB: 0 },
      false,
      ['mixoStateReady', 'abHostShortReady', 'ready'],
    ],
  ] as const)('%s', (_name, status, launching, [state, short, look]) => {
    expect(companionChip(status, launching, t)).toEqual({ state, short, look });
  });
});
