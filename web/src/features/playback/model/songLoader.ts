// Loading a song into the engine: which files its stems are read from, reusing what is already
// loaded, giving up when a newer request comes, one notice for missing or unreadable files,
// waveform peaks, warming the engine's cache for the next song and the set list's stem sets.
//
// The loaded memory below is the only record of what the engine holds. Forgetting it never
// unloads by itself; the next load unloads before loading.

import type { AudioStemInput } from '../../../lib/core';
import { isFiniteNumber, trackTiming, type AudioStem, type Track } from '../../../project';
import { libraryHit, type AudioClient } from '../api/audioClient';
import { errorText } from '../api/nativeBridge';
import { MAX_LOAD_ATTEMPTS, distinctPaths, isBareFileName, stemPathCandidates, stemPathCombinations } from './candidates';
import { hasStems, stemLoadInputs, type OutputRef } from './stems';

export type AudioNoticeKind = 'missing' | 'unreadable' | 'mix';

export interface AudioNotice {
  trackId: string;
  trackTitle: string;
  files: string[];
  kind: AudioNoticeKind;
  reason?: string;
}

export interface LoaderTexts {
  loading: string;
  buildingWave: string;
  ambiguous: string;
}

export interface LoaderHost {
  client: AudioClient;
  mediaFolder(): string;
  outputs(): readonly OutputRef[];
  /** False while outputs are being applied or in error. */
  audioAvailable(): boolean;
  notice(): AudioNotice | null;
  setNotice(notice: AudioNotice | null): void;
  showWork(label: string): number;
  hideWork(id: number): void;
  texts(): LoaderTexts;
}

export interface ResolvedStem {
  paths: string[];
  ambiguous: boolean;
}

export const SUPERSEDED = 'audio loading superseded';
export const PEAK_BUCKETS = 900;
const PREFETCH_FAILED = 'Не удалось заранее подготовить дорожки: ';
const NO_STEM_PATHS = 'Не найдены пути дорожек: ';

export const stemFileLabel = (stem: AudioStem) => stem.fileName || stem.name;
const rateOf = (track: Track) => (isFiniteNumber(track.playbackRate) ? track.playbackRate : 1);

/** The stems' files that exist, or their single library match found by file name. */
export async function resolveStemPaths(
  client: AudioClient,
  stems: readonly AudioStem[],
  folder: string,
): Promise<ResolvedStem[]> {
  const existing = await Promise.all(
    stems.map(async (stem) => {
      const candidates = stemPathCandidates(stem, folder);
      const found = await Promise.all(candidates.map((p) => client.pathExists(p)));
      return candidates.filter((_p, i) => found[i]);
    }),
  );
  const searched = (stem: AudioStem, i: number) => folder !== '' && existing[i].length === 0 && isBareFileName(stem.fileName);
  const names = [...new Set(stems.filter(searched).map((s) => s.fileName))];
  const found = names.length > 0 ? await client.findLibraryAudio(folder, names) : {};
  return stems.map((stem, i) => {
    if (existing[i].length > 0) return { paths: distinctPaths(existing[i]), ambiguous: false };
    const hit = searched(stem, i) ? libraryHit(found, stem.fileName) : undefined;
    if (hit === null) return { paths: [], ambiguous: true };
    return { paths: typeof hit === 'string' ? [hit] : [], ambiguous: false };
  });
}

export class SongLoader {
  private loadedKey: string | null = null;
  private loadedTrackId: string | null = null;
  private loadedDuration: number | null = null;
  private generation = 0;
  private latestKey: string | null = null;
  private chain: Promise<unknown> = Promise.resolve();
  /** Track id + "::" + stem id -> peaks 0..1. */
  readonly peaks = new Map<string, number[]>();
  /** Browser only: a picked file per track, for decoding its waveform in the page. */
  readonly browserFiles = new Map<string, string>();

  constructor(private readonly host: LoaderHost) {}

  /** Audio went away or was set up anew: nothing loaded before may report or be reused. */
  raiseGeneration(): void {
    this.generation += 1;
    this.forget();
  }

  forget(): void {
    this.loadedKey = null;
    this.loadedTrackId = null;
    this.loadedDuration = null;
  }

  /** The engine holds this song's audio (stems or click track). */
  isLoadedFor(trackId: string): boolean {
    return this.loadedTrackId === trackId;
  }

  loadedKeyForTests(): string | null {
    return this.loadedKey;
  }

  dropPeaks(trackId: string): void {
    for (const key of [...this.peaks.keys()]) if (key.startsWith(`${trackId}::`)) this.peaks.delete(key);
  }

  clearNoticeFor(trackId: string): void {
    if (this.host.notice()?.trackId === trackId) this.host.setNotice(null);
  }

  /** Loads the song; the duration in seconds, or null when it failed or a newer request came. */
  loadTrackAudio(track: Track): Promise<number | null> {
    const { host } = this;
    if (!host.audioAvailable()) return Promise.resolve(null);
    const generation = this.generation;
    const folder = host.mediaFolder();
    const key = `${track.id}:${track.hasBacking}:${JSON.stringify((track.audioStems ?? []).map((s) => stemPathCandidates(s, folder)))}`;
    this.latestKey = key;
    const current = () => this.latestKey === key && this.generation === generation && host.audioAvailable();
    const work = host.showWork(`${host.texts().loading}: ${track.title}`);
    const run = this.chain.then(async () => {
      if (!current()) return null;
      try {
        const duration = await this.loadProper(track, current);
        return current() ? duration : null;
      } catch (error) {
        if (current()) this.setNotice(track, 'unreadable', (track.audioStems ?? []).map(stemFileLabel), errorText(error));
        return null;
      }
    });
    this.chain = run.catch(() => undefined);
    return run.finally(() => host.hideWork(work));
  }

  private setNotice(track: Track, kind: AudioNoticeKind, files: string[], reason?: string): void {
    const notice: AudioNotice = { trackId: track.id, trackTitle: track.title, files, kind };
    if (reason !== undefined) notice.reason = reason;
    this.host.setNotice(notice);
  }

  private remember(key: string, trackId: string, duration: number): void {
    this.loadedKey = key;
    this.loadedTrackId = trackId;
    this.loadedDuration = duration;
  }

  private async unloadIfLoaded(): Promise<void> {
    if (this.loadedKey === null) return;
    this.forget();
    await this.host.client.unloadAudio();
  }

  private async loadProper(track: Track, current: () => boolean): Promise<number | null> {
    const { client } = this.host;
    const rate = rateOf(track);
    await client.setBackingVolume(track.backingVolume);
    if (!current()) return null;

    if (!hasStems(track)) {
      this.forget();
      await client.unloadAudio();
      if (!current()) return null;
      await client.setPlaybackRate(rate);
      if (!current()) return null;
      const length = trackTiming(track).total;
      await client.loadClickOnly(length);
      if (!current()) return null;
      this.remember(`click:${track.id}`, track.id, length);
      this.clearNoticeFor(track.id);
      return length;
    }

    const stems = track.audioStems ?? [];
    const outputs = this.host.outputs();
    const resolved = await resolveStemPaths(client, stems, this.host.mediaFolder());
    if (!current()) return null;
    const missing = stems.filter((_s, i) => resolved[i].paths.length === 0);
    if (missing.length > 0) {
      const ambiguous = resolved.some((r) => r.ambiguous);
      this.setNotice(
        track,
        ambiguous ? 'unreadable' : 'missing',
        missing.map(stemFileLabel),
        ambiguous ? this.host.texts().ambiguous : undefined,
      );
      await this.unloadIfLoaded();
      return null;
    }

    let failure = '';
    let attempts = 0;
    for (const paths of stemPathCombinations(resolved.map((r) => r.paths))) {
      if (!current()) return null;
      if (attempts++ === MAX_LOAD_ATTEMPTS) break;
      const comboKey = `${track.id}:${JSON.stringify(paths)}`;
      const inputs = stemLoadInputs(track, paths, outputs);
      if (this.loadedKey === comboKey && this.loadedDuration !== null) {
        const duration = this.loadedDuration;
        await client.setPlaybackRate(rate);
        if (!current()) return null;
        const rearmed = await client.setStems(inputs.map(({ path: _path, ...state }) => state));
        if (!current()) return null;
        if (rearmed) {
          this.clearNoticeFor(track.id);
          return duration;
        }
      }
      this.forget();
      await client.unloadAudio();
      if (!current()) return null;
      await client.setPlaybackRate(rate);
      if (!current()) return null;
      try {
        const duration = await client.loadStems(inputs);
        if (!current() || duration === null) return null;
        this.remember(comboKey, track.id, duration);
        this.clearNoticeFor(track.id);
        return duration;
      } catch (error) {
        failure = errorText(error);
        if (failure === SUPERSEDED) return null;
      }
    }
    if (!current()) return null;
    await this.unloadIfLoaded();
    this.setNotice(track, 'unreadable', stems.map(stemFileLabel), failure);
    return null;
  }

  /**
   * The length of a song that was never loaded here, or null when none of its first stem's files
   * loads. A song is as long as its first stem, so only that stem is loaded; the engine then holds
   * it instead of what it held before, and no notice is shown (the song's own load reports).
   */
  measureTrackAudio(track: Track): Promise<number | null> {
    const { host } = this;
    const first = track.audioStems?.[0];
    if (!host.client.hasNativeCore || !hasStems(track) || !first || !host.audioAvailable()) return Promise.resolve(null);
    const generation = this.generation;
    const key = `measure:${track.id}:${JSON.stringify(stemPathCandidates(first, host.mediaFolder()))}`;
    this.latestKey = key;
    const current = () => this.latestKey === key && this.generation === generation && host.audioAvailable();
    const work = host.showWork(`${host.texts().loading}: ${track.title}`);
    const run = this.chain.then(async () => {
      if (!current()) return null;
      const { client } = host;
      const [resolved] = await resolveStemPaths(client, [first], host.mediaFolder());
      for (const path of resolved.paths.slice(0, MAX_LOAD_ATTEMPTS)) {
        if (!current()) return null;
        this.forget();
        const [input] = stemLoadInputs({ ...track, audioStems: [first] }, [path], host.outputs());
        try {
          const duration = await client.loadStems([input]);
          return current() ? duration : null;
        } catch (error) {
          if (errorText(error) === SUPERSEDED) return null;
        }
      }
      return null;
    });
    this.chain = run.catch(() => undefined);
    return run.catch(() => null).finally(() => host.hideWork(work));
  }

  /** Loads the song and makes sure every stem has its peaks; `apply` gets the measured duration. */
  async loadTrackWave(track: Track, stemId: string | null, apply: (duration: number) => void): Promise<void> {
    const { client } = this.host;
    const stems = track.audioStems ?? [];
    if (!client.hasNativeCore) {
      const first = stems[0];
      const url = this.browserFiles.get(track.id);
      if (!first || first.id !== stemId || this.peaks.has(`${track.id}::${first.id}`) || !url) return;
      const { peaks, duration } = await decodePeaksInBrowser(url, PEAK_BUCKETS);
      this.peaks.set(`${track.id}::${first.id}`, peaks);
      apply(duration);
      return;
    }
    const duration = await this.loadTrackAudio(track);
    if (duration === null) return;
    const lacking = stems.filter((s) => !this.peaks.has(`${track.id}::${s.id}`));
    if (lacking.length === 0) {
      apply(duration);
      return;
    }
    const work = this.host.showWork(`${this.host.texts().buildingWave}: ${track.title}`);
    try {
      const lists = await Promise.all(lacking.map((s) => client.readAudioPeaks(PEAK_BUCKETS, s.id)));
      // Another song may have taken the engine while the peaks were read.
      if (!this.isLoadedFor(track.id)) return;
      lacking.forEach((s, i) => this.peaks.set(`${track.id}::${s.id}`, lists[i]));
      apply(duration);
    } finally {
      this.host.hideWork(work);
    }
  }

  /** Warms the engine's decoded-audio cache for a song that comes next. */
  async prefetchTrackAudio(track: Track, isCurrent: () => boolean): Promise<void> {
    const { client } = this.host;
    if (!client.hasNativeCore || !hasStems(track)) return;
    const resolved = await resolveStemPaths(client, track.audioStems ?? [], this.host.mediaFolder());
    let attempts = 0;
    for (const paths of stemPathCombinations(resolved.map((r) => r.paths))) {
      if (!isCurrent()) return;
      if (attempts++ === MAX_LOAD_ATTEMPTS) break;
      try {
        await client.prefetchStems(paths);
        return;
      } catch {
        // the next combination may decode
      }
    }
    if (isCurrent()) throw PREFETCH_FAILED + track.title;
  }

  /** Resolves the given songs' files once; the function gives one song's two stem sets. */
  async prepareSetlistStemSets(tracks: readonly Track[]): Promise<(track: Track) => AudioStemInput[][]> {
    const folder = this.host.mediaFolder();
    const known = new Map<string, string[]>();
    const keyOf = (track: Track, stem: AudioStem) => `${track.id}\u0000${stem.id}`;
    if (folder !== '') {
      const pairs = tracks.filter((t) => t.hasBacking).flatMap((t) => (t.audioStems ?? []).map((s) => [t, s] as const));
      const resolved = await resolveStemPaths(
        this.host.client,
        pairs.map(([, s]) => s),
        folder,
      );
      pairs.forEach(([t, s], i) => known.set(keyOf(t, s), resolved[i].paths));
    }
    return (track) => {
      this.forget();
      if (!hasStems(track)) return [];
      const lists = (track.audioStems ?? []).map((s) => {
        const found = known.get(keyOf(track, s)) ?? [];
        return found.length > 0 ? found : stemPathCandidates(s, folder);
      });
      if (lists.some((l) => l.length === 0)) throw NO_STEM_PATHS + track.title;
      const outputs = this.host.outputs();
      return [
        stemLoadInputs(
          track,
          lists.map((l) => l[0]),
          outputs,
        ),
        stemLoadInputs(
          track,
          lists.map((l) => l[l.length - 1]),
          outputs,
        ),
      ];
    };
  }
}

/** The waveform of a file picked in a plain browser, decoded by the page itself. */
export async function decodePeaksInBrowser(url: string, buckets: number): Promise<{ peaks: number[]; duration: number }> {
  const bytes = await (await fetch(url)).arrayBuffer();
  const context = new AudioContext();
  try {
    const audio = await context.decodeAudioData(bytes);
    const samples = audio.getChannelData(0);
    const window = Math.max(1, Math.floor(samples.length / buckets));
    const peaks: number[] = [];
    for (let b = 0; b < buckets; b++) {
      let peak = 0;
      for (let i = b * window; i < b * window + window && i < samples.length; i++) peak = Math.max(peak, Math.abs(samples[i]));
      peaks.push(peak);
    }
    const top = Math.max(0, ...peaks);
    return { peaks: top > 0 ? peaks.map((p) => p / top) : peaks, duration: audio.duration };
  } finally {
    void context.close();
  }
}
