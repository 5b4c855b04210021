// Shared test data: a local storage that keeps everything in memory and can refuse keys.

import { sampleProject } from '../project/fixtures';
import type { Project } from '../project';
import { loadAudioSettings, loadPlaybackSettings, type KeyValueStore, type PersistedState } from './storage';

export class MemoryStore implements KeyValueStore {
  data = new Map<string, string>();
  refused = new Set<string>();
  writes: string[] = [];
  constructor(init: Record<string, string> = {}) {
    for (const [k, v] of Object.entries(init)) this.data.set(k, v);
  }
  getItem(key: string) {
    return this.data.get(key) ?? null;
  }
  setItem(key: string, value: string) {
    if (this.refused.has(key)) throw new DOMException('full', 'QuotaExceededError');
    this.writes.push(key);
    this.data.set(key, value);
  }
}

export function persisted(project: Project = sampleProject()): PersistedState {
  return {
    project,
    audioSettings: loadAudioSettings(project, new MemoryStore()),
    mediaFolder: '/media',
    playbackSettings: loadPlaybackSettings(new MemoryStore()),
  };
}
