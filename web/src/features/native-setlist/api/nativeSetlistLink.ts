// Arming the engine's set-list worker from the stage: wait for the view's own sends, resolve
// the stem files, build the songs and hand them over on the set-list command chain.

import type { AudioStemInput, SetlistSongInput } from '../../../lib/core';
import type { Track } from '../../../project';
import { buildSetlistSongs, needsCompanion, type SetlistTimelines, type StageBoardChoice } from '../model/setlistSongs';

export const COMPANION_NOT_READY = 'Mixloft ещё не готов к автоматическим переходам';

export interface NativeSetlistClient {
  readonly hasNativeCore: boolean;
  startNativeSetlist(songs: SetlistSongInput[]): Promise<number | null>;
  cancelNativeSetlist(): Promise<void>;
}

export interface NativeSetlistHost {
  client: NativeSetlistClient;
  /** Resolves the songs' files once; gives each song's stem sets. */
  prepareStemSets(tracks: readonly Track[]): Promise<(track: Track) => AudioStemInput[][]>;
  /** Settles once the view's cue and preset sends in flight have settled. */
  settled(): Promise<void>;
  outputs(): readonly { id: string }[];
  /** The songs' timelines, with companion routes only while the companion is in use. */
  timelines(): SetlistTimelines;
  /** Whether the companion reports its audio ready. */
  companionAudioReady(): boolean;
  /** The stage pedalboard's current choice (for the song on stage when it is a pedalboard song). */
  board?(): StageBoardChoice | null;
}

// A build without the engine's set-list worker answers this; the stage then plays the set itself.
const unbuilt = (name: string, error: unknown) => String(error) === `${name} is not available in this build`;

export interface NativeSetlistLink {
  /** Hands the songs from `index` on; false when this build has no set-list worker. Rejects with the text. */
  arm(tracks: readonly Track[], index: number, isCurrent: () => boolean): Promise<boolean>;
  /** Ends the engine's set list, after any hand-over still on the chain. */
  cancel(): Promise<void>;
}

export function nativeSetlistLink(host: NativeSetlistHost): NativeSetlistLink {
  let missing = !host.client.hasNativeCore;
  return {
    async arm(tracks, index, isCurrent) {
      if (missing) return false;
      await host.settled();
      if (!isCurrent()) return true;
      const stemSets = await host.prepareStemSets(tracks.slice(index));
      if (!isCurrent()) return true;
      const songs = buildSetlistSongs(tracks, index, {
        outputs: host.outputs(),
        stemSets,
        timelines: host.timelines(),
        board: host.board?.() ?? null,
      });
      if (needsCompanion(songs) && !host.companionAudioReady()) throw COMPANION_NOT_READY;
      try {
        await host.client.startNativeSetlist(songs);
      } catch (error) {
        if (!unbuilt('audio_setlist', error)) throw error;
        missing = true;
        return false;
      }
      return true;
    },
    async cancel() {
      if (!host.client.hasNativeCore) return;
      try {
        await host.client.cancelNativeSetlist();
      } catch (error) {
        if (!unbuilt('audio_cancel_setlist', error)) throw error;
      }
    },
  };
}
