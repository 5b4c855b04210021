// The front end's client of the web service (everything but group rooms): sign-in by an e-mailed
// code, the repertoire with its revisions, the user's storage account, the audio registry and
// repertoire shares. It speaks JSON over HTTPS and never touches files: the core moves the bytes
// with the addresses this client obtains.

import { validateProject, type Project } from '../../../project';
import { sessionKeyFor, SessionKeeper, type CloudSession, type SecretVault, type SessionStore } from './session';

export type { CloudSession } from './session';

export class CloudError extends Error {
  override readonly name = 'CloudError';
  /** The HTTP status of a refused reply; 0 for time-outs, network failures and failed reply checks. */
  readonly status: number;

  constructor(status: number, message: string) {
    super(message);
    this.status = status;
  }
}

export const isCloudError = (error: unknown): error is CloudError => error instanceof CloudError;

export interface RemoteRepertoire {
  revision: number;
  document: unknown;
}

export interface AudioEntry {
  id: string;
  fileName: string;
  sizeBytes: number;
  checksum: string;
}

export interface AudioRegistration {
  id: string;
  uploadUrl: string;
  uploadHeaders: Record<string, string>;
  alreadyPresent: boolean;
}

export type StorageKind = 's3' | 'yandex_disk' | 'google_drive';

export interface StorageAccount {
  kind: StorageKind | string;
  endpoint?: string;
  region?: string;
  bucket?: string;
  accessKeyHint?: string;
  account?: string;
  verifiedAt?: string;
}

export interface S3Form {
  endpoint: string;
  region: string;
  bucket: string;
  accessKey: string;
  secretKey: string;
}

export interface StorageProvider {
  id: string;
  name: string;
  configured: boolean;
}

export interface DownloadSource {
  url: string;
  /** The whole header value, or the empty text when none is to be sent. */
  authorization: string;
}

export interface RepertoireShare {
  project: Project;
  audio: AudioEntry[];
}

/** What the client needs of the page; tests hand in their own. */
export interface CloudEnvironment {
  fetch: typeof fetch;
  store: SessionStore;
  /** Null outside the shell: the token is then kept in memory only. */
  vault: SecretVault | null;
  sleep?: (ms: number) => Promise<void>;
}

const RETRY_PAUSE_MS = 250;
const DEFAULT_LIMIT_MS = 20_000;
const MAX_SAFE = Number.MAX_SAFE_INTEGER;

const TEXT = {
  timeout: 'Сервер не ответил вовремя. Попробуйте ещё раз.',
  unreachable: 'Не удалось связаться с сервером: ',
  garbled: 'сервер вернул неразборчивый ответ',
  answered: 'сервер ответил ',
  saveTimeout: 'Не удалось сохранить репертуар: облако не ответило вовремя. Повторите попытку.',
  verifyTimeout: 'Не удалось проверить аудиофайл в облаке. Повторите синхронизацию.',
  notVerified: 'Облако не подтвердило доступность аудиофайла.',
  completeTimeout: 'Не удалось подтвердить загрузку аудиофайла. Повторите синхронизацию.',
  clearTimeout: 'Очистка облака не завершена. Проверьте соединение и повторите.',
  clearGarbled: 'Сервер вернул неверный результат очистки облака.',
  clearStuck: 'В облаке ещё остались файлы. Повторите очистку.',
  signInFirst: 'Сначала войдите в облако',
  badShareLink: 'Некорректная ссылка репертуара.',
  badShare: 'Не удалось прочитать репертуар по ссылке.',
  noSource: 'Нет источника для скачивания.',
} as const;

export const SHARE_TOKEN = /^[0-9a-f]{64}$/;

const isRecord = (value: unknown): value is Record<string, unknown> =>
  typeof value === 'object' && value !== null && !Array.isArray(value);
const isWhole = (value: unknown): value is number =>
  typeof value === 'number' && Number.isInteger(value) && value >= 0 && value <= MAX_SAFE;
const nonEmpty = (value: unknown): value is string => typeof value === 'string' && value !== '';
const isChecksum = (value: unknown): value is string => typeof value === 'string' && /^[0-9a-f]{64}$/.test(value);
const enc = encodeURIComponent;

/** An address with its own scheme stays; anything else is a path of the web service. */
export function resolveStorageUrl(base: string, address: string): string {
  return /^[a-z]+:\/\//i.test(address) ? address : base + address;
}

/** The error's message trimmed, without trailing dots and blanks. */
export function errorReason(error: unknown): string {
  const text = typeof error === 'string' ? error : error instanceof Error ? error.message : 'неизвестная ошибка';
  return text.trim().replace(/[\s.]+$/, '');
}

/** Tries each source in order; the first success wins. */
export async function firstSuccessfulSource<T>(
  sources: readonly DownloadSource[],
  attempt: (source: DownloadSource) => Promise<T>,
): Promise<T> {
  const failures: unknown[] = [];
  for (const source of sources) {
    try {
      return await attempt(source);
    } catch (error) {
      failures.push(error);
    }
  }
  if (failures.length === 0) throw new Error(TEXT.noSource);
  if (failures.length === 1) throw failures[0];
  throw new Error(
    `Напрямую из облака: ${errorReason(failures[0])}. Через сервер: ${errorReason(failures[failures.length - 1])}.`,
  );
}

interface CallOptions {
  body?: unknown;
  authorize?: boolean;
  limitMs?: number;
  timeoutText?: string;
  attempts?: number;
}

const toEntry = (item: unknown): AudioEntry | null =>
  isRecord(item) && nonEmpty(item.id) && typeof item.file_name === 'string'
    ? {
        id: item.id,
        fileName: item.file_name,
        sizeBytes: isWhole(item.size_bytes) ? item.size_bytes : 0,
        checksum: typeof item.checksum === 'string' ? item.checksum : '',
      }
    : null;

export class CloudClient {
  readonly baseUrl: string;
  readonly sessionKey: string;
  readonly shareToken: string | null;
  readonly #env: CloudEnvironment;
  readonly #keeper: SessionKeeper;

  constructor(baseUrl: string, env: CloudEnvironment, shareToken: string | null = null) {
    this.baseUrl = baseUrl.replace(/\/+$/, '');
    this.sessionKey = sessionKeyFor(this.baseUrl);
    this.shareToken = shareToken;
    this.#env = env;
    this.#keeper = new SessionKeeper(this.sessionKey, env.store, env.vault);
  }

  /** The sign-in record as held; the token itself stays inside the client. */
  get session(): Omit<CloudSession, 'token'> | null {
    return this.#keeper.account;
  }

  get signedIn(): boolean {
    return this.#keeper.account !== null;
  }

  get account(): Omit<CloudSession, 'token'> | null {
    return this.#keeper.account;
  }

  /** Reads the stored record again: another instance may have signed in or out. */
  refreshSession(): void {
    this.#keeper.reload();
  }

  /** Hears every change of the held record (sign-in, sign-out, a 401, an unreadable token). */
  onSessionChange(listener: () => void): () => void {
    return this.#keeper.listen(listener);
  }

  forget(): void {
    this.#keeper.forget();
  }

  // ---------------------------------------------------------------- transport

  /** One request with its attempts; resolves to the status and the whole reply text. */
  async request(
    method: string,
    url: string,
    init: { headers: Record<string, string>; body?: string },
    limitMs: number,
    timeoutText: string | undefined,
    attempts: number | undefined,
  ): Promise<{ status: number; text: string }> {
    const total = attempts ?? (method === 'GET' ? 2 : 1);
    const sleep = this.#env.sleep ?? ((ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms)));
    for (let attempt = 1; ; attempt++) {
      const last = attempt >= total;
      const controller = new AbortController();
      let aborted = false;
      const timer = setTimeout(() => {
        aborted = true;
        controller.abort();
      }, limitMs);
      try {
        const response = await this.#env.fetch(url, {
          method,
          headers: init.headers,
          body: init.body,
          signal: controller.signal,
        });
        const text = await response.text();
        if (response.status >= 502 && response.status <= 504 && !last) {
          clearTimeout(timer);
          await sleep(RETRY_PAUSE_MS);
          continue;
        }
        return { status: response.status, text };
      } catch (error) {
        if (!last) {
          clearTimeout(timer);
          await sleep(RETRY_PAUSE_MS);
          continue;
        }
        if (aborted) throw new CloudError(0, timeoutText ?? TEXT.timeout);
        throw new CloudError(0, TEXT.unreachable + (error instanceof Error ? error.message : String(error)));
      } finally {
        clearTimeout(timer);
      }
    }
  }

  /** The one request routine of every operation. */
  async call(method: string, path: string, options: CallOptions = {}): Promise<unknown> {
    const { body, authorize = true, limitMs = DEFAULT_LIMIT_MS, timeoutText, attempts } = options;
    const headers: Record<string, string> = {};
    if (body !== undefined) headers['content-type'] = 'application/json';
    const token = authorize ? await this.#keeper.token() : null;
    if (token) headers.authorization = `Bearer ${token}`;
    const { status, text } = await this.request(
      method,
      this.baseUrl + path,
      { headers, body: body === undefined ? undefined : JSON.stringify(body) },
      limitMs,
      timeoutText,
      attempts,
    );
    let reply: unknown = null;
    if (text !== '') {
      try {
        reply = JSON.parse(text);
      } catch {
        throw new CloudError(status, status >= 200 && status < 300 ? TEXT.garbled : TEXT.answered + status);
      }
    }
    if (status < 200 || status > 299) {
      // Only a refused bearer token ends the sign-in: a wrong code or an expired share link must not.
      if (status === 401 && this.shareToken === null && token) this.#keeper.forget();
      const message = isRecord(reply) && nonEmpty(reply.error) ? reply.error : TEXT.answered + status;
      throw new CloudError(status, message);
    }
    return reply;
  }

  // ---------------------------------------------------------------- sign-in

  async requestCode(email: string): Promise<void> {
    await this.call('POST', '/auth/code', { body: { email }, authorize: false, attempts: 1 });
  }

  async signIn(email: string, code: string, device: string): Promise<Omit<CloudSession, 'token'>> {
    const reply = await this.call('POST', '/auth/session', { body: { email, code, device }, authorize: false, attempts: 1 });
    if (!isRecord(reply) || !nonEmpty(reply.token) || !nonEmpty(reply.user_id)) throw new CloudError(0, TEXT.garbled);
    const session: CloudSession = {
      token: reply.token,
      userId: reply.user_id,
      email: typeof reply.email === 'string' ? reply.email : email,
    };
    await this.#keeper.keep(session);
    return { userId: session.userId, email: session.email };
  }

  async signOut(): Promise<void> {
    try {
      await this.call('DELETE', '/auth/session', { attempts: 1 });
    } catch {
      // Signed out here whatever the service said.
    }
    this.forget();
  }

  // ---------------------------------------------------------------- repertoire

  async loadRepertoire(): Promise<RemoteRepertoire | null> {
    const reply = await this.call('GET', '/repertoire', { attempts: 2 });
    if (reply === null) return null;
    if (!isRecord(reply) || !isWhole(reply.revision)) throw new CloudError(0, TEXT.garbled);
    return { revision: reply.revision, document: reply.document };
  }

  /** The new revision; a 409 when the stored revision moved on past `baseRevision`. */
  async saveRepertoire(document: unknown, baseRevision: number | null): Promise<number> {
    const reply = await this.call('PUT', '/repertoire', {
      body: { document, base_revision: baseRevision },
      attempts: 2,
      timeoutText: TEXT.saveTimeout,
    });
    if (!isRecord(reply) || !isWhole(reply.revision)) throw new CloudError(0, TEXT.garbled);
    return reply.revision;
  }

  // ---------------------------------------------------------------- storage account

  async getStorageAccount(): Promise<StorageAccount | null> {
    const reply = await this.call('GET', '/storage/account', { attempts: 2 });
    return isRecord(reply) && typeof reply.kind === 'string' ? (reply as unknown as StorageAccount) : null;
  }

  async saveStorageAccount(form: S3Form): Promise<StorageAccount | null> {
    const reply = await this.call('PUT', '/storage/account', {
      body: {
        endpoint: form.endpoint,
        region: form.region,
        bucket: form.bucket,
        access_key: form.accessKey,
        secret_key: form.secretKey,
      },
      attempts: 1,
    });
    return isRecord(reply) && typeof reply.kind === 'string' ? (reply as unknown as StorageAccount) : null;
  }

  async removeStorageAccount(): Promise<void> {
    await this.call('DELETE', '/storage/account', { attempts: 1 });
  }

  async listStorageProviders(): Promise<StorageProvider[]> {
    const reply = await this.call('GET', '/storage/providers', { attempts: 2 });
    if (!Array.isArray(reply)) return [];
    return reply
      .filter((p): p is Record<string, unknown> => isRecord(p) && nonEmpty(p.id))
      .map((p) => ({
        id: p.id as string,
        name: typeof p.name === 'string' ? p.name : (p.id as string),
        configured: p.configured === true,
      }));
  }

  async getStorageObjectCount(): Promise<number> {
    try {
      const reply = await this.call('GET', '/storage/status', { attempts: 2 });
      if (!isRecord(reply) || !isWhole(reply.objectCount)) throw new CloudError(0, TEXT.garbled);
      return reply.objectCount;
    } catch (error) {
      if (isCloudError(error) && error.status === 404) return (await this.listAudio()).length;
      throw error;
    }
  }

  /** The address to open in the browser to connect the provider. */
  async beginStorageOAuth(kind: StorageKind): Promise<string> {
    const reply = await this.call('POST', `/storage/oauth/${kind}`, { attempts: 1 });
    if (!isRecord(reply) || !nonEmpty(reply.authorization_url)) throw new CloudError(0, TEXT.garbled);
    return reply.authorization_url;
  }

  // ---------------------------------------------------------------- shares

  async createRepertoireShare(project: Project, audioIds: readonly string[]): Promise<string> {
    const reply = await this.call('POST', '/repertoire-shares', { body: { project, audioIds }, attempts: 1 });
    if (!isRecord(reply) || !nonEmpty(reply.token)) throw new CloudError(0, TEXT.garbled);
    return reply.token;
  }

  async loadRepertoireShare(token: string): Promise<RepertoireShare> {
    if (!SHARE_TOKEN.test(token)) throw new Error(TEXT.badShareLink);
    const reply = await this.call('GET', `/repertoire-shares/${enc(token)}`, { authorize: false, attempts: 2 });
    const project = isRecord(reply) ? validateProject(reply.project) : null;
    if (!isRecord(reply) || !project || !Array.isArray(reply.audio)) throw new Error(TEXT.badShare);
    const audio: AudioEntry[] = [];
    for (const item of reply.audio) {
      if (
        !isRecord(item) ||
        !nonEmpty(item.id) ||
        !nonEmpty(item.fileName) ||
        !isWhole(item.sizeBytes) ||
        !isChecksum(item.checksum)
      )
        throw new Error(TEXT.badShare);
      audio.push({ id: item.id, fileName: item.fileName, sizeBytes: item.sizeBytes, checksum: item.checksum });
    }
    return { project, audio };
  }

  // ---------------------------------------------------------------- audio registry

  async listAudio(): Promise<AudioEntry[]> {
    const reply = await this.call('GET', '/audio', { attempts: 2 });
    if (!Array.isArray(reply)) throw new CloudError(0, TEXT.garbled);
    return reply.map(toEntry).filter((e): e is AudioEntry => e !== null);
  }

  async registerAudio(
    file: { fileName: string; sizeBytes: number },
    checksum: string,
    repairId?: string,
  ): Promise<AudioRegistration> {
    const body: Record<string, unknown> = { file_name: file.fileName, size_bytes: file.sizeBytes, checksum };
    if (repairId !== undefined) body.repair_id = repairId;
    const reply = await this.call('POST', '/audio', { body, attempts: 1 });
    if (!isRecord(reply) || !nonEmpty(reply.id)) throw new CloudError(0, TEXT.garbled);
    const headers: Record<string, string> = {};
    if (isRecord(reply.upload_headers))
      for (const [name, value] of Object.entries(reply.upload_headers)) if (typeof value === 'string') headers[name] = value;
    return {
      id: reply.id,
      uploadUrl: typeof reply.upload_url === 'string' ? resolveStorageUrl(this.baseUrl, reply.upload_url) : '',
      uploadHeaders: headers,
      alreadyPresent: reply.already_present === true,
    };
  }

  async verifyAudio(id: string): Promise<void> {
    const reply = await this.call('POST', `/audio/${enc(id)}/verify`, {
      limitMs: 60_000,
      attempts: 1,
      timeoutText: TEXT.verifyTimeout,
    });
    if (!isRecord(reply) || reply.verified !== true) throw new CloudError(0, TEXT.notVerified);
  }

  /** The final id of the entry. */
  async completeAudio(id: string, repair = false): Promise<string> {
    const reply = await this.call('POST', `/audio/${enc(id)}/complete`, {
      limitMs: repair ? 360_000 : DEFAULT_LIMIT_MS,
      attempts: 1,
      timeoutText: TEXT.completeTimeout,
    });
    return isRecord(reply) && nonEmpty(reply.id) ? reply.id : id;
  }

  audioContentUrl(id: string): string {
    return this.shareToken !== null
      ? `${this.baseUrl}/repertoire-shares/${enc(this.shareToken)}/audio/${enc(id)}`
      : `${this.baseUrl}/audio/${enc(id)}/content`;
  }

  /** The service's own content path for the file, with the header it wants. */
  async nativeAudioDownload(id: string): Promise<DownloadSource> {
    if (this.shareToken !== null) return { url: this.audioContentUrl(id), authorization: '' };
    const token = await this.#keeper.token();
    if (!token) throw new CloudError(401, TEXT.signInFirst);
    return { url: this.audioContentUrl(id), authorization: `Bearer ${token}` };
  }

  /** Straight from the storage first when the service offers such an address, then through it. */
  async nativeAudioSources(id: string): Promise<DownloadSource[]> {
    const fallback = await this.nativeAudioDownload(id);
    let reply: unknown;
    try {
      reply =
        this.shareToken !== null
          ? await this.call('GET', `/repertoire-shares/${enc(this.shareToken)}/audio/${enc(id)}/url`, {
              authorize: false,
              attempts: 2,
            })
          : await this.call('GET', `/audio/${enc(id)}/url`, { attempts: 2 });
    } catch (error) {
      if (isCloudError(error) && error.status === 401 && this.shareToken === null) throw error;
      return [fallback];
    }
    if (!isRecord(reply)) return [fallback];
    const headers = isRecord(reply.headers) ? Object.entries(reply.headers) : [];
    // The core sends one header only: an address that needs others is of no use to it.
    if (headers.some(([name]) => name.toLowerCase() !== 'authorization')) return [fallback];
    if (typeof reply.url !== 'string') return [fallback];
    const url = resolveStorageUrl(this.baseUrl, reply.url);
    if (!/^https?:\/\//i.test(url)) return [fallback];
    const first = headers[0]?.[1];
    return [{ url, authorization: typeof first === 'string' ? first : '' }, fallback];
  }

  async removeAudio(id: string): Promise<void> {
    await this.call('DELETE', `/audio/${enc(id)}`, { limitMs: 240_000, attempts: 1 });
  }

  /** Empties the storage batch by batch; the number removed. */
  async clearAudio(progress?: (removed: number, remaining: number) => void): Promise<number> {
    let total = 0;
    try {
      for (;;) {
        const reply = await this.call('DELETE', '/audio?batch_size=1', {
          limitMs: 240_000,
          attempts: 3,
          timeoutText: TEXT.clearTimeout,
        });
        if (
          !isRecord(reply) ||
          !isWhole(reply.removed) ||
          (reply.remaining !== undefined && reply.remaining !== null && !isWhole(reply.remaining))
        )
          throw new CloudError(0, TEXT.clearGarbled);
        const remaining = isWhole(reply.remaining) ? reply.remaining : 0;
        total += reply.removed;
        progress?.(total, remaining);
        if (remaining === 0) return total;
        if (reply.removed === 0) throw new CloudError(0, TEXT.clearStuck);
      }
    } catch (error) {
      if (!isCloudError(error) || (error.status !== 404 && error.status !== 405)) throw error;
    }
    // A service without batches: one entry after another.
    const entries = await this.listAudio();
    for (const entry of entries) await this.removeAudio(entry.id);
    return total + entries.length;
  }
}
