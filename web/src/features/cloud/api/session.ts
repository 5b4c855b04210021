// The sign-in record of one web service address, kept in local storage with its bearer token sealed
// by the shell (the operating system's per-user protection). The token is never written in clear: a
// record found holding it in clear is read once and written again sealed, or removed when it cannot
// be sealed; outside the shell the token lives in memory only.

export interface CloudSession {
  token: string;
  userId: string;
  email: string;
}

export interface SessionStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

export interface SecretVault {
  protect(text: string): Promise<string>;
  unprotect(sealed: string): Promise<string>;
  isProtected(text: string): boolean;
}

export const sessionKeyFor = (baseUrl: string) => `gigwarden-session-v1:${baseUrl}`;

type Account = Omit<CloudSession, 'token'>;

function readRecord(store: SessionStore, key: string): CloudSession | null {
  let text: string | null;
  try {
    text = store.getItem(key);
  } catch {
    return null;
  }
  if (text === null) return null;
  try {
    const value: unknown = JSON.parse(text);
    if (typeof value !== 'object' || value === null) return null;
    const { token, userId, email } = value as Record<string, unknown>;
    if (typeof token !== 'string' || token === '' || typeof userId !== 'string' || userId === '') return null;
    return { token, userId, email: typeof email === 'string' ? email : '' };
  } catch {
    return null;
  }
}

export class SessionKeeper {
  readonly #key: string;
  readonly #store: SessionStore;
  readonly #vault: SecretVault | null;
  readonly #listeners = new Set<() => void>();
  #account: Account | null = null;
  #token: Promise<string | null> = Promise.resolve(null);
  // Bumped by every change, so that a late unsealing of an older record changes nothing.
  #generation = 0;

  constructor(key: string, store: SessionStore, vault: SecretVault | null) {
    this.#key = key;
    this.#store = store;
    this.#vault = vault;
    this.reload();
  }

  get account(): Account | null {
    return this.#account;
  }

  token(): Promise<string | null> {
    return this.#token;
  }

  listen(listener: () => void): () => void {
    this.#listeners.add(listener);
    return () => {
      this.#listeners.delete(listener);
    };
  }

  reload(): void {
    const generation = ++this.#generation;
    const record = readRecord(this.#store, this.#key);
    const before = this.#account;
    this.#account = record && { userId: record.userId, email: record.email };
    this.#token = record ? this.#open(record, generation) : Promise.resolve(null);
    if (before?.userId !== this.#account?.userId) this.#changed();
  }

  async keep(session: CloudSession): Promise<void> {
    ++this.#generation;
    this.#account = { userId: session.userId, email: session.email };
    this.#token = Promise.resolve(session.token);
    this.#changed();
    await this.#writeSealed(session);
  }

  forget(): void {
    ++this.#generation;
    const had = this.#account !== null;
    this.#account = null;
    this.#token = Promise.resolve(null);
    this.#remove();
    if (had) this.#changed();
  }

  async #open(record: CloudSession, generation: number): Promise<string | null> {
    const vault = this.#vault;
    if (vault?.isProtected(record.token)) {
      try {
        return await vault.unprotect(record.token);
      } catch (error) {
        // Sealed on another computer or with a key that is gone: the sign-in is of no use.
        console.warn('the stored sign-in cannot be read', error);
        if (generation === this.#generation) this.forget();
        return null;
      }
    }
    await this.#writeSealed(record);
    return record.token;
  }

  async #writeSealed(session: CloudSession): Promise<void> {
    const generation = this.#generation;
    let sealed: string | null = null;
    try {
      if (this.#vault) sealed = await this.#vault.protect(session.token);
    } catch (error) {
      console.warn('the sign-in could not be protected; it is kept until the window closes', error);
    }
    if (generation !== this.#generation) return;
    if (sealed === null) {
      this.#remove();
      return;
    }
    try {
      this.#store.setItem(this.#key, JSON.stringify({ token: sealed, userId: session.userId, email: session.email }));
    } catch {
      // A full storage only costs signing in again next time.
    }
  }

  #remove(): void {
    try {
      this.#store.removeItem(this.#key);
    } catch {
      // Nothing more to do.
    }
  }

  #changed(): void {
    for (const listener of [...this.#listeners]) listener();
  }
}
