// The front end's one road to the audio engine and the media library: one wrapper per command.
// Views and models call these and never the bridge. Two calling modes:
//   quiet  - a failure is logged with the command's name and the caller gets null;
//   strict - the core's failure text rejects the promise and the caller shows or handles it.
// Without the native core (a plain browser) every wrapper answers at once without effect.

import type {
  AudioClock,
  AudioOutputInfo,
  AudioRouteInput,
  AudioStatus,
  AudioStemInput,
  AudioStemStateInput,
  CommandArgs,
  CommandName,
  CommandReply,
  PerformancePlanInput,
  SetlistSongInput,
} from '../../../lib/core';
import { getOwn } from '../../../project';
import { loopPlan, type TimeRange } from '../model/plan';
import { clampBackingVolume } from '../model/stems';
import { errorText, shellBridge, type NativeBridge } from './nativeBridge';

export const AUDIO_EXTENSIONS = ['mp3', 'wav', 'flac', 'm4a', 'aac', 'ogg', 'aiff'];

/** What a scheduled start hands to the group start scheduler. */
export interface ScheduledStartRequest {
  startTime: number;
  isCurrent: () => boolean;
  seconds: number;
  readClock: () => Promise<AudioClock>;
  start: (at: { deadlineMs: number; generation: number; seconds: number; outputLatencyMs: number }) => Promise<void>;
  cancel: (generation: number) => Promise<void>;
}

export interface StartScheduler {
  /** True when the start is scheduled and still current. */
  scheduleStart(request: ScheduledStartRequest): Promise<boolean>;
}

export interface AudioClientOptions {
  /** Loads the group start scheduler on first use. */
  loadScheduler?: () => Promise<StartScheduler>;
}

const noScheduler = () => Promise.reject<StartScheduler>('scheduled start is not available in this build');

// Commands this build may still lack. Until they exist there is nothing for them to change (no
// group is ever bound, no plan is kept), so their absence is logged and passed over.
const MAYBE_UNBUILT: readonly CommandName[] = ['native_group_unbind', 'audio_performance_plan'];
const notBuilt = (name: CommandName, error: unknown) =>
  MAYBE_UNBUILT.includes(name) && errorText(error) === `${name} is not available in this build`;

export function createAudioClient(bridge: NativeBridge, { loadScheduler = noScheduler }: AudioClientOptions = {}) {
  const { hasNativeCore } = bridge;
  // Said once: the unbind runs before every load.
  const toldUnbuilt = new Set<CommandName>();

  async function invokeNative<N extends CommandName>(name: N, args: CommandArgs<N>): Promise<CommandReply<N> | null> {
    if (!hasNativeCore) return null;
    try {
      return await bridge.call(name, args);
    } catch (error) {
      if (!notBuilt(name, error)) throw errorText(error);
      if (!toldUnbuilt.has(name)) bridge.log(name, errorText(error));
      toldUnbuilt.add(name);
      return null;
    }
  }

  async function invokeNativeQuiet<N extends CommandName>(name: N, args: CommandArgs<N>): Promise<CommandReply<N> | null> {
    try {
      return await invokeNative(name, args);
    } catch (error) {
      bridge.log(name, errorText(error));
      return null;
    }
  }

  // A group binding must never outlive a song chosen here; a failed unbind stops the command.
  const unbindGroup = () => invokeNative('native_group_unbind', {});

  let pendingStart: number | null = null;
  let scheduler: Promise<StartScheduler> | null = null;

  let setlistChain: Promise<unknown> = Promise.resolve();
  function chained<T>(task: () => Promise<T>): Promise<T> {
    const run = setlistChain.then(task);
    setlistChain = run.catch(() => undefined);
    return run;
  }

  return {
    hasNativeCore,
    /** Files can be chosen: a file dialog in the window, a file input in a plain browser. */
    filesOffered: !hasNativeCore || bridge.hasFileDialog,
    invokeNative,
    invokeNativeQuiet,

    // ------------------------------------------------------------ outputs and levels
    async listAudioOutputs(skipAsio = false): Promise<AudioOutputInfo[]> {
      return (await invokeNativeQuiet('audio_list_output_info', { skipAsio })) ?? [];
    },
    async initAudioOutputs(
      outputs: AudioRouteInput[],
      metroOutputId: string,
      outputMode: 'direct' | 'mixloft',
      force = false,
    ): Promise<void> {
      await invokeNative('audio_init', { outputs, metroOutputId, outputMode, force });
    },
    async setAudioVolumes(backing?: number, metro?: number): Promise<void> {
      await invokeNativeQuiet('audio_volumes', { backing: backing ?? null, metro: metro ?? null });
    },
    async setBackingVolume(volume: unknown): Promise<void> {
      await invokeNativeQuiet('audio_backing_volume', { volume: clampBackingVolume(volume) });
    },
    readAudioStatus: (): Promise<AudioStatus | null> => invokeNativeQuiet('audio_status', {}),

    // ------------------------------------------------------------ loading
    async prefetchStems(paths: string[]): Promise<void> {
      await invokeNative('audio_prefetch_stems', { paths });
    },
    /** The loaded song's duration in seconds (null in the browser). */
    async loadStems(stems: AudioStemInput[]): Promise<number | null> {
      if (!hasNativeCore) return null;
      await unbindGroup();
      return invokeNative('audio_load_stems', { stems });
    },
    async loadClickOnly(duration: number): Promise<void> {
      if (!hasNativeCore) return;
      await unbindGroup();
      await invokeNativeQuiet('audio_click_only', { duration });
    },
    async unloadAudio(): Promise<void> {
      if (!hasNativeCore) return;
      await unbindGroup();
      await invokeNativeQuiet('audio_unload', {});
    },
    async readAudioPeaks(buckets: number, stemId?: string): Promise<number[]> {
      return (await invokeNativeQuiet('audio_peaks', { buckets, stemId: stemId ?? null })) ?? [];
    },

    // ------------------------------------------------------------ transport and stems
    async playAudio(): Promise<void> {
      await invokeNativeQuiet('audio_play', {});
    },
    async pauseAudio(): Promise<void> {
      await invokeNativeQuiet('audio_pause', {});
    },
    async seekAudio(seconds: number): Promise<void> {
      await invokeNativeQuiet('audio_seek', { seconds });
    },
    async setAudioOffset(ms: number): Promise<void> {
      await invokeNativeQuiet('audio_set_offset', { ms });
    },
    async setPlaybackRate(rate: number): Promise<void> {
      await invokeNativeQuiet('audio_set_playback_rate', { playbackRate: rate });
    },
    async setStem(id: string, enabled: boolean, volume: number, offsetMs = 0, outputId = 'output-1'): Promise<void> {
      await invokeNativeQuiet('audio_set_stem', { id, enabled, volume, offsetMs, outputId });
    },
    /** False in the browser and on failure (logged). */
    async setStems(stems: AudioStemStateInput[]): Promise<boolean> {
      if (!hasNativeCore) return false;
      try {
        await bridge.call('audio_set_stems', { stems });
        return true;
      } catch (error) {
        bridge.log('audio_set_stems', errorText(error));
        return false;
      }
    },

    // ------------------------------------------------------------ metronome
    async setMetronomeEnabled(on: boolean): Promise<void> {
      await invokeNativeQuiet('metro_enabled', { on });
    },
    async setMetronome(bpm: number, beats: number, phaseSeconds: number): Promise<void> {
      await invokeNativeQuiet('metro_set', { bpm, beats, phaseSeconds });
    },
    async setMetronomeSound(sound: number): Promise<void> {
      await invokeNativeQuiet('metro_sound', { sound });
    },

    // ------------------------------------------------------------ plans
    async sendPerformancePlan(plan: PerformancePlanInput): Promise<void> {
      await invokeNative('audio_performance_plan', { plan });
    },
    async sendLoopPlan(range: TimeRange | null): Promise<void> {
      await invokeNative('audio_performance_plan', { plan: loopPlan(range) });
    },

    // ------------------------------------------------------------ starts at an instant
    async readAudioClock(): Promise<AudioClock | null> {
      return invokeNative('audio_clock', {});
    },
    async scheduleAudioStart(startTime: number, isCurrent: () => boolean, seconds: number): Promise<boolean> {
      if (!hasNativeCore) return false;
      scheduler ??= loadScheduler();
      const loaded = await scheduler.catch((error: unknown) => {
        scheduler = null;
        throw errorText(error);
      });
      return loaded.scheduleStart({
        startTime,
        isCurrent,
        seconds,
        readClock: async () => (await invokeNative('audio_clock', {}))!,
        start: async (at) => {
          pendingStart = at.generation + 1;
          await invokeNative('audio_play_at', at);
        },
        cancel: async (generation) => {
          await invokeNative('audio_cancel_start', { generation });
        },
      });
    },
    async cancelScheduledStart(): Promise<null | void> {
      if (pendingStart === null) return null;
      const generation = pendingStart;
      pendingStart = null;
      await invokeNative('audio_cancel_start', { generation });
    },

    // ------------------------------------------------------------ native set list (in call order)
    startNativeSetlist(songs: SetlistSongInput[]): Promise<number | null> {
      return chained(() => invokeNative('audio_setlist', { songs }));
    },
    cancelNativeSetlist(): Promise<void> {
      return chained(async () => {
        if (!hasNativeCore) return;
        await unbindGroup();
        await invokeNative('audio_cancel_setlist', {});
      });
    },
    claimManualPreset(trackId: string, entryIndex: number): Promise<boolean> {
      return chained(async () => (await invokeNative('audio_claim_manual_preset', { trackId, entryIndex })) === true);
    },

    // ------------------------------------------------------------ files and the media library
    /** The chosen paths (none when cancelled), or null when no file dialog could be shown. */
    async pickAudioFiles(): Promise<string[] | null> {
      if (!hasNativeCore) return [];
      try {
        const chosen = await bridge.openFiles({ multiple: true, filters: [{ name: 'Audio', extensions: AUDIO_EXTENSIONS }] });
        return chosen === null ? [] : Array.isArray(chosen) ? chosen : [chosen];
      } catch (error) {
        // A page served to a browser tab has no file dialog.
        bridge.log('dialog:open', errorText(error));
        return null;
      }
    },
    async pathExists(path: string): Promise<boolean> {
      if (path === '') return false;
      return (await invokeNative('path_exists', { path })) === true;
    },
    /** File name -> its one path in the library, or null when it is there more than once. */
    async findLibraryAudio(folder: string, fileNames: string[]): Promise<Record<string, string | null>> {
      return (await invokeNative('find_library_audio', { folder, fileNames })) ?? {};
    },
    async copyIntoLibrary(sourcePath: string, folder: string): Promise<string> {
      if (folder === '') return sourcePath;
      return (await invokeNative('copy_audio_to_folder', { sourcePath, folder })) ?? sourcePath;
    },
  };
}

export type AudioClient = ReturnType<typeof createAudioClient>;

export const audioClient: AudioClient = createAudioClient(shellBridge, {
  // Loaded on first use: only a group start needs it.
  loadScheduler: () => import('../../group').then((m) => m.nativeStartScheduler),
});

/** A library answer for one name: its path, null when ambiguous, undefined when not found. */
export function libraryHit(found: Record<string, string | null>, fileName: string): string | null | undefined {
  return getOwn(found, fileName);
}
