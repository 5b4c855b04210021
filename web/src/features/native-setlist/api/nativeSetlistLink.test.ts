import { describe, expect, test } from 'vitest';
import type { ScheduledPresetBlock, SetlistSongInput } from '../../../lib/core';
import { track } from '../../../project/fixtures';
import { emptyTimelines } from '../model/setlistSongs';
import { COMPANION_NOT_READY, nativeSetlistLink, type NativeSetlistHost } from './nativeSetlistLink';

const companionBlock: ScheduledPresetBlock = {
  atSec: 0,
  prepareAtSec: 0,
  route: { kind: 'mixloft', targetId: 'm1', program: 3, ccs: [] },
  mute: [],
};

function host(
  extra: Partial<NativeSetlistHost> = {},
  start: (songs: SetlistSongInput[]) => Promise<number | null> = () => Promise.resolve(4),
) {
  const sent: SetlistSongInput[][] = [];
  const calls: string[] = [];
  const h: NativeSetlistHost = {
    client: {
      hasNativeCore: true,
      startNativeSetlist: (songs) => {
        sent.push(songs);
        return start(songs);
      },
      cancelNativeSetlist: () => {
        calls.push('cancel');
        return Promise.resolve();
      },
    },
    prepareStemSets: () => Promise.resolve(() => []),
    settled: () => Promise.resolve(),
    outputs: () => [{ id: 'main' }],
    timelines: () => emptyTimelines,
    companionAudioReady: () => false,
    ...extra,
  };
  return { h, sent, calls };
}

const songs = [track('a'), track('b'), track('c')];

describe('arming the engine set list', () => {
  test('sends the songs from the current one', async () => {
    const { h, sent } = host();
    await expect(nativeSetlistLink(h).arm(songs, 1, () => true)).resolves.toBe(true);
    expect(sent.map((list) => list.map((s) => s.trackId))).toEqual([['b', 'c']]);
  });

  test('a superseded arming sends nothing', async () => {
    const { h, sent } = host();
    await nativeSetlistLink(h).arm(songs, 0, () => false);
    expect(sent).toEqual([]);
  });

  test('a companion-routed sound in a later song while the companion is not ready: nothing is sent', async () => {
    const timelines = { ...emptyTimelines, presets: (t: { id: string }) => (t.id === 'c' ? [companionBlock] : []) };
    const { h, sent } = host({ timelines: () => timelines });
    await expect(nativeSetlistLink(h).arm(songs, 0, () => true)).rejects.toBe(COMPANION_NOT_READY);
    expect(sent).toEqual([]);
    const ready = host({ timelines: () => timelines, companionAudioReady: () => true });
    await expect(nativeSetlistLink(ready.h).arm(songs, 0, () => true)).resolves.toBe(true);
  });

  test('a pedalboard bank counts as a companion sound; the board choice goes to the song on stage', async () => {
    const boards: unknown[] = [];
    const bankBlock: ScheduledPresetBlock = {
      atSec: 0,
      prepareAtSec: 0,
      oneShot: true,
      bank: { id: 'k', slots: [{ slot: 0, targetId: 'm1', program: 1, ccs: [] }], initialSlot: null },
      route: { kind: 'midi', portName: 'P', messages: [], restoreMessages: [] },
      mute: [],
    };
    const timelines = { ...emptyTimelines, presets: (_t: unknown, board: unknown) => (boards.push(board), [bankBlock]) };
    const choice = { bankIndex: 0, presetId: 'p', mods: {} };
    const { h, sent } = host({ timelines: () => timelines, board: () => choice });
    await expect(nativeSetlistLink(h).arm(songs, 1, () => true)).rejects.toBe(COMPANION_NOT_READY);
    expect(sent).toEqual([]);
    expect(boards).toEqual([choice, null]);
  });

  test('a song that cannot be built stops the arming with its text', async () => {
    const timelines = {
      ...emptyTimelines,
      presets: () => {
        throw 'Начальный пресет педалборда недоступен: Song b';
      },
    };
    const { h, sent } = host({ timelines: () => timelines });
    await expect(nativeSetlistLink(h).arm(songs, 1, () => true)).rejects.toBe('Начальный пресет педалборда недоступен: Song b');
    expect(sent).toEqual([]);
  });

  test("the engine's refusal reaches the stage unchanged", async () => {
    const { h } = host({}, () => Promise.reject('invalid native set-list song'));
    await expect(nativeSetlistLink(h).arm(songs, 0, () => true)).rejects.toBe('invalid native set-list song');
  });

  test('a build without the set-list worker: the stage plays the set itself, and is not asked again', async () => {
    const { h, sent, calls } = host({}, () => Promise.reject('audio_setlist is not available in this build'));
    h.client.cancelNativeSetlist = () => Promise.reject('audio_cancel_setlist is not available in this build');
    const link = nativeSetlistLink(h);
    await expect(link.arm(songs, 0, () => true)).resolves.toBe(false);
    await expect(link.arm(songs, 0, () => true)).resolves.toBe(false);
    expect(sent).toHaveLength(1);
    await expect(link.cancel()).resolves.toBeUndefined();
    expect(calls).toEqual([]);
  });

  test('without the native core nothing is armed or cancelled', async () => {
    const { h, sent, calls } = host();
    const link = nativeSetlistLink({ ...h, client: { ...h.client, hasNativeCore: false } });
    await expect(link.arm(songs, 0, () => true)).resolves.toBe(false);
    await link.cancel();
    expect([sent, calls]).toEqual([[], []]);
  });
});
