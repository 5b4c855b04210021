// Per user on this computer: the server revision the local project last matched, and the project's
// fingerprint at that moment.

import type { Project } from '../../../project';
import { projectFingerprint } from './fingerprint';

export interface SyncRecord {
  baseRevision: number;
  fingerprint: string;
  syncedAt: string;
}

export interface RecordStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export const syncRecordKey = (userId: string) => `gigwarden-desktop-sync-v1:${userId}`;

export function loadSyncRecord(userId: string, store: RecordStore): SyncRecord | null {
  try {
    const text = store.getItem(syncRecordKey(userId));
    if (text === null) return null;
    const value: unknown = JSON.parse(text);
    if (typeof value !== 'object' || value === null) return null;
    const { baseRevision, fingerprint, syncedAt } = value as Record<string, unknown>;
    if (typeof baseRevision !== 'number' || !Number.isInteger(baseRevision) || baseRevision < 1) return null;
    if (typeof fingerprint !== 'string' || typeof syncedAt !== 'string') return null;
    return { baseRevision, fingerprint, syncedAt };
  } catch {
    return null;
  }
}

export function saveSyncRecord(
  userId: string,
  revision: number,
  project: Project,
  store: RecordStore,
  now: Date = new Date(),
): SyncRecord {
  const record = { baseRevision: revision, fingerprint: projectFingerprint(project), syncedAt: now.toISOString() };
  try {
    store.setItem(syncRecordKey(userId), JSON.stringify(record));
  } catch {
    // The next sync then asks once more; nothing is lost.
  }
  return record;
}

export type SyncDecision =
  | { action: 'conflict'; localBase: number }
  | { action: 'pull'; revision: number }
  | { action: 'push'; baseRevision: number }
  | { action: 'none' };

/** What a computer that has synchronised before does with the cloud's revision. */
export function decideCloudSync(local: { baseRevision: number; changed: boolean }, remote: { revision: number }): SyncDecision {
  const { baseRevision: b, changed } = local;
  if (remote.revision > b) return changed ? { action: 'conflict', localBase: b } : { action: 'pull', revision: remote.revision };
  if (remote.revision === b) return changed ? { action: 'push', baseRevision: b } : { action: 'none' };
  // The cloud went back (it was reset): only the user can say which side is right.
  return { action: 'conflict', localBase: b };
}
