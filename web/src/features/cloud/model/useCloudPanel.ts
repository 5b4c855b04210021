// The cloud panel's state and actions: signing in by an e-mailed code, the storage account (an S3
// bucket or a provider through the service's OAuth pages), the repertoire sync and the restore card.
// The panel holds its own client while the settings dialog is open.

import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import type { Project } from '../../../project';
import {
  isCloudError,
  type AudioEntry,
  type CloudClient,
  type S3Form,
  type StorageAccount,
  type StorageKind,
  type StorageProvider,
} from '../api/client';
import type { CloudFiles } from '../api/files';
import type { SessionStore } from '../api/session';
import { collectAudioFileNames, downloadCloudEntry, failureText } from './audioTransfer';
import { projectFingerprint } from './fingerprint';
import { createSyncOperations, IDLE_SYNC, type SyncState } from './syncOperations';
import { loadSyncRecord, saveSyncRecord, type SyncRecord } from './syncRecord';
import { attachAudioPaths } from '../../../project';
import { isBareFileName, libraryPath } from '../../playback';

export const PENDING_KEY = 'gigwarden-cloud-pending';
export const OAUTH_POLL_MS = 2000;
export const OAUTH_POLLS = 60;

export const S3_PRESETS = [
  { label: 'Yandex Object Storage', endpoint: 'https://storage.yandexcloud.net', region: 'ru-central1' },
  { label: 'Amazon S3', endpoint: 'https://s3.amazonaws.com', region: 'us-east-1' },
  { label: 'R2 / Selectel / MinIO', endpoint: '', region: 'auto' },
] as const;

const EMPTY_S3: S3Form = {
  endpoint: S3_PRESETS[0].endpoint,
  region: S3_PRESETS[0].region,
  bucket: '',
  accessKey: '',
  secretKey: '',
};

export interface CloudPanelDeps {
  client: CloudClient;
  files: CloudFiles;
  store: SessionStore;
  t: (key: string) => string;
  lang: 'ru' | 'en';
  project: Project;
  audioFolder: string;
  /** The folder row's choice; the chosen folder, or undefined when cancelled. */
  chooseFolder(): Promise<string | undefined>;
  /** Replaces the project; answers it as migrated. */
  replaceProject(project: Project): Project;
  libraryChanged(): void;
  openExternal(url: string): Promise<void>;
  /** Asks the user through the confirmation queue. */
  confirm(options: { title: string; message: string; confirmLabel: string }): Promise<boolean>;
}

export interface PanelState extends SyncState {
  account: { userId: string; email: string } | null;
  pendingEmail: string | null;
  emailInput: string;
  codeInput: string;
  action: 'code' | 'signin' | null;
  storage: StorageAccount | null;
  providers: StorageProvider[];
  objectCount: number;
  cloudList: AudioEntry[];
  storageBusy: boolean;
  oauthPending: StorageKind | null;
  s3Shown: boolean;
  s3: S3Form;
  disconnectArmed: boolean;
  clearArmed: boolean;
  restorable: AudioEntry[];
  restoring: { current: number; total: number } | null;
}

function readPending(store: SessionStore): string | null {
  try {
    const text = store.getItem(PENDING_KEY);
    if (text === null) return null;
    const value: unknown = JSON.parse(text);
    const email = typeof value === 'object' && value !== null ? (value as Record<string, unknown>).email : null;
    return typeof email === 'string' && email !== '' ? email : null;
  } catch {
    return null;
  }
}

function writePending(store: SessionStore, email: string | null): void {
  try {
    if (email === null) store.removeItem(PENDING_KEY);
    else store.setItem(PENDING_KEY, JSON.stringify({ email }));
  } catch {
    // The form then starts from the e-mail step next time.
  }
}

/** The provider an error text names, for the reconnect button beside it. */
export function providerInError(error: string): { kind: StorageKind; name: string } | null {
  const text = error.toLowerCase();
  if (text.includes('google drive')) return { kind: 'google_drive', name: 'Google Drive' };
  if (text.includes('яндекс диск') || text.includes('yandex disk')) return { kind: 'yandex_disk', name: 'Яндекс Диск' };
  return null;
}

export function useCloudPanel(deps: CloudPanelDeps) {
  const { client, store, t } = deps;
  const [state, setState] = useState<PanelState>(() => {
    const pendingEmail = readPending(store);
    return {
      ...IDLE_SYNC,
      account: client.account,
      pendingEmail,
      emailInput: pendingEmail ?? '',
      codeInput: '',
      action: null,
      storage: null,
      providers: [],
      objectCount: 0,
      cloudList: [],
      storageBusy: false,
      oauthPending: null,
      s3Shown: false,
      s3: EMPTY_S3,
      disconnectArmed: false,
      clearArmed: false,
      restorable: [],
      restoring: null,
    };
  });
  const latest = useRef(state);
  latest.current = state;
  const live = useRef(deps);
  live.current = deps;
  const update = useCallback((patch: Partial<PanelState>) => {
    latest.current = { ...latest.current, ...patch };
    setState(latest.current);
  }, []);
  const [restoreCounter, setRestoreCounter] = useState(0);
  const [recordVersion, setRecordVersion] = useState(0);
  const oauth = useRef({ generation: 0, timer: null as ReturnType<typeof setTimeout> | null });

  const stopPoll = useCallback(() => {
    if (oauth.current.timer !== null) clearTimeout(oauth.current.timer);
    oauth.current.timer = null;
  }, []);

  // A 401 ends the sign-in only when the refused request carried the token; the client knows which.
  const signedOutView = useCallback(() => update({ account: client.account }), [client, update]);

  /** Every failure of the panel ends here. */
  const report = useCallback(
    (error: unknown) => {
      if (isCloudError(error) && error.status === 401) signedOutView();
      update({ error: failureText(error), progress: null });
    },
    [signedOutView, update],
  );

  // The client forgets a refused token itself; the panel follows.
  useEffect(() => client.onSessionChange(() => update({ account: client.account })), [client, update]);

  const refreshStorage = useCallback(async (): Promise<StorageAccount | null> => {
    const calls = [
      client.getStorageAccount().then((storage) => (update({ storage }), storage)),
      client.listStorageProviders().then((providers) => update({ providers })),
      client.getStorageObjectCount().then((objectCount) => update({ objectCount })),
      client.listAudio().then((cloudList) => update({ cloudList })),
    ] as const;
    const outcomes = await Promise.allSettled(calls);
    const failed = outcomes.find((o): o is PromiseRejectedResult => o.status === 'rejected');
    if (outcomes[0].status === 'rejected') throw outcomes[0].reason;
    if (failed) throw failed.reason;
    return (outcomes[0] as PromiseFulfilledResult<StorageAccount | null>).value;
  }, [client, update]);

  // A new account: its sync record, its storage; what belonged to the old one goes.
  const accountId = state.account?.userId ?? null;
  useEffect(() => {
    update({ conflict: null, result: null, pending: null });
    setRecordVersion((v) => v + 1);
    if (accountId === null) {
      update({ storage: null, providers: [], objectCount: 0, cloudList: [] });
      return;
    }
    let current = true;
    update({ storageBusy: true });
    refreshStorage()
      .catch((error: unknown) => current && report(error))
      .finally(() => current && update({ storageBusy: false }));
    return () => {
      current = false;
    };
  }, [accountId, refreshStorage, report, update]);

  // The panel goes with the dialog: its poll stops and late answers change nothing.
  useEffect(
    () => () => {
      oauth.current.generation += 1;
      stopPoll();
    },
    [stopPoll],
  );

  const sync = useMemo(
    () =>
      createSyncOperations({
        client,
        files: deps.files,
        store,
        t,
        lang: deps.lang,
        project: () => live.current.project,
        folder: () => live.current.audioFolder,
        hasStorage: () => latest.current.storage !== null,
        replaceProject: (project) => live.current.replaceProject(project),
        chooseFolder: () => live.current.chooseFolder(),
        cloudListed: (cloudList) => update({ cloudList, objectCount: cloudList.length }),
        refreshObjectCount: async () => update({ objectCount: await client.getStorageObjectCount() }),
        libraryChanged: () => {
          update({ restorable: [] });
          setRestoreCounter((n) => n + 1);
          live.current.libraryChanged();
        },
        signedOut: signedOutView,
        update: (patch) => {
          update(patch);
          setRecordVersion((v) => v + 1);
        },
        state: () => latest.current,
      }),
    [client, deps.files, deps.lang, store, t, update, signedOutView],
  );

  // ------------------------------------------------------------ restorable files

  const names = useMemo(() => collectAudioFileNames(deps.project), [deps.project]);
  const namesKey = names.join('\n');
  const folder = deps.audioFolder;
  useEffect(() => {
    let current = true;
    const cloud = state.cloudList;
    if (folder === '' || cloud.length === 0 || names.length === 0) {
      update({ restorable: [] });
      return;
    }
    const byName = new Map(cloud.map((e) => [e.fileName.toLowerCase(), e]));
    void (async () => {
      const found: AudioEntry[] = [];
      for (const name of names) {
        const entry = byName.get(name.toLowerCase());
        if (!entry) continue;
        const here = isBareFileName(name) && (await live.current.files.pathExists(libraryPath(folder, name)).catch(() => false));
        if (!here) found.push(entry);
      }
      if (current) update({ restorable: found });
    })();
    return () => {
      current = false;
    };
    // The names are compared by their text: a new project object with the same names changes nothing.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [folder, state.cloudList, namesKey, restoreCounter, update]);

  const restore = useCallback(async () => {
    const entries = latest.current.restorable;
    const target = live.current.audioFolder;
    update({ error: '', notice: '', restoring: { current: 0, total: entries.length } });
    try {
      const saved: [string, string][] = [];
      for (const [i, entry] of entries.entries()) {
        saved.push([entry.fileName, await downloadCloudEntry(client, live.current.files, target, entry)]);
        update({ restoring: { current: i + 1, total: entries.length } });
      }
      const migrated = live.current.replaceProject(attachAudioPaths(live.current.project, saved));
      const userId = client.account?.userId;
      const record = userId ? loadSyncRecord(userId, store) : null;
      if (userId && record) saveSyncRecord(userId, record.baseRevision, migrated, store);
      setRecordVersion((v) => v + 1);
      update({
        restorable: [],
        notice:
          deps.lang === 'en' ? 'Missing files restored to the media library.' : 'Недостающие файлы восстановлены в медиатеке.',
      });
      setRestoreCounter((n) => n + 1);
      live.current.libraryChanged();
    } catch (error) {
      report(error);
    } finally {
      update({ restoring: null });
    }
  }, [client, deps.lang, report, store, update]);

  // ------------------------------------------------------------ sign-in

  const askCode = useCallback(async () => {
    if (latest.current.action !== null) return;
    update({ action: 'code', error: '', notice: '' });
    try {
      const email = latest.current.emailInput.trim().toLowerCase();
      await client.requestCode(email);
      writePending(store, email);
      update({ emailInput: email, pendingEmail: email, notice: t('cloudCodeSent') });
    } catch (error) {
      report(error);
    } finally {
      update({ action: null });
    }
  }, [client, report, store, t, update]);

  const signIn = useCallback(async () => {
    if (latest.current.action !== null) return;
    update({ action: 'signin', error: '', notice: '' });
    try {
      const { pendingEmail, emailInput, codeInput } = latest.current;
      const account = await client.signIn(pendingEmail ?? emailInput.trim(), codeInput.trim(), 'desktop');
      writePending(store, null);
      update({ account, codeInput: '', pendingEmail: null, notice: '' });
    } catch (error) {
      report(error);
    } finally {
      update({ action: null });
    }
  }, [client, report, store, update]);

  const otherEmail = useCallback(() => {
    writePending(store, null);
    update({ error: '', notice: '', pendingEmail: null, codeInput: '' });
  }, [store, update]);

  const signOut = useCallback(async () => {
    await client.signOut();
    update({ account: null });
  }, [client, update]);

  // ------------------------------------------------------------ storage

  const saveS3 = useCallback(async () => {
    update({ error: '', notice: '', storageBusy: true });
    try {
      const storage = await client.saveStorageAccount(latest.current.s3);
      update({
        storage,
        s3Shown: false,
        s3: { ...latest.current.s3, accessKey: '', secretKey: '' },
        notice: t('ownStorageConnected'),
      });
    } catch (error) {
      report(error);
    } finally {
      update({ storageBusy: false });
    }
  }, [client, report, t, update]);

  const openS3 = useCallback(() => {
    const account = latest.current.storage;
    const s3 =
      account?.kind === 's3'
        ? {
            endpoint: account.endpoint ?? '',
            region: account.region ?? '',
            bucket: account.bucket ?? '',
            accessKey: '',
            secretKey: '',
          }
        : latest.current.s3;
    update({ s3, s3Shown: true, disconnectArmed: false });
  }, [update]);

  const connectProvider = useCallback(
    async (kind: StorageKind) => {
      const { storage } = latest.current;
      const switching = storage !== null && storage.kind !== kind;
      const previous = storage?.kind === kind ? (storage.verifiedAt ?? null) : null;
      if (switching) {
        const en = live.current.lang === 'en';
        const agreed = await live.current.confirm({
          title: en ? 'Connect another cloud?' : 'Подключить другое облако?',
          message: en
            ? 'Connecting another cloud will delete all audio from the current storage. Your local library and project will stay intact.'
            : 'При подключении другого облака все аудиофайлы будут удалены из текущего хранилища. Локальная медиатека и проект не изменятся.',
          confirmLabel: en ? 'Continue' : 'Продолжить',
        });
        if (!agreed) return;
      }
      stopPoll();
      const generation = ++oauth.current.generation;
      update({ oauthPending: null, error: '', notice: '', storageBusy: true });
      try {
        if (switching) {
          if (latest.current.objectCount !== 0) await client.clearAudio();
          await client.removeStorageAccount();
          update({ storage: null, objectCount: 0, cloudList: [], disconnectArmed: false, clearArmed: false });
        }
        const address = await client.beginStorageOAuth(kind);
        await live.current.openExternal(address);
        update({ storageBusy: false, oauthPending: kind, notice: t('ownStorageOauthWait') });
      } catch (error) {
        if (generation === oauth.current.generation) {
          update({ storageBusy: false, oauthPending: null });
          report(error);
        }
        return;
      }
      let polls = 0;
      const poll = async () => {
        oauth.current.timer = null;
        polls += 1;
        let account: StorageAccount | null = null;
        try {
          account = await refreshStorage();
        } catch {
          // Polls fail silently; the next one may succeed.
        }
        if (generation !== oauth.current.generation) return;
        const connected = account?.kind === kind && (previous === null || account.verifiedAt !== previous);
        if (connected || polls >= OAUTH_POLLS) {
          update({
            oauthPending: null,
            notice: connected ? `${account?.account || kind} — ${t('ownStorageProviderConnected')}` : t('ownStorageOauthExpired'),
          });
          return;
        }
        oauth.current.timer = setTimeout(() => void poll(), OAUTH_POLL_MS);
      };
      oauth.current.timer = setTimeout(() => void poll(), OAUTH_POLL_MS);
    },
    [client, refreshStorage, report, stopPoll, t, update],
  );

  const disconnect = useCallback(async () => {
    if (!latest.current.disconnectArmed) {
      update({ disconnectArmed: true });
      return;
    }
    update({ error: '', storageBusy: true });
    try {
      await client.removeStorageAccount();
      update({ storage: null, disconnectArmed: false, notice: t('ownStorageDisconnected') });
    } catch (error) {
      report(error);
    } finally {
      update({ storageBusy: false });
    }
  }, [client, report, t, update]);

  const clearCloud = useCallback(async () => {
    if (!latest.current.clearArmed) {
      update({ clearArmed: true });
      return;
    }
    const en = live.current.lang === 'en';
    update({ error: '', notice: '', storageBusy: true, result: null, pending: null });
    try {
      const removed = await client.clearAudio((done, remaining) =>
        update({
          objectCount: remaining,
          notice: en ? `Files deleted: ${done}. Remaining: ${remaining}.` : `Удалено файлов: ${done}. Осталось: ${remaining}.`,
        }),
      );
      update({
        objectCount: 0,
        cloudList: [],
        restorable: [],
        clearArmed: false,
        disconnectArmed: false,
        notice: `${t('ownStorageCleared')} — ${removed}`,
      });
    } catch (error) {
      report(error);
      try {
        update({ objectCount: await client.getStorageObjectCount() });
      } catch {
        // The count stays as it was.
      }
    } finally {
      update({ storageBusy: false });
    }
  }, [client, report, t, update]);

  // ------------------------------------------------------------ the sync line

  const fingerprint = useMemo(() => projectFingerprint(deps.project), [deps.project]);
  const record: SyncRecord | null = useMemo(
    () => (accountId ? loadSyncRecord(accountId, store) : null),
    // Read again after every operation that may have written it.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [accountId, store, recordVersion],
  );

  return {
    state,
    latest: () => latest.current,
    update,
    record,
    changed: record !== null && record.fingerprint !== fingerprint,
    sync,
    askCode,
    signIn,
    otherEmail,
    signOut,
    saveS3,
    openS3,
    connectProvider,
    disconnect,
    clearCloud,
    restore,
    report,
  };
}

export type CloudPanelModel = ReturnType<typeof useCloudPanel>;
