// The front end's road to the native core and its window: commands, events, progress channels,
// file dialogs and window calls. The shell puts one IPC object into the page (the window through
// a user script, the loopback bridge through a served script); without it the page runs as an
// ordinary web page and every call here rejects, so callers take their browser fallbacks.

export interface DialogFilter {
  name: string;
  extensions: string[];
}

export interface OpenDialogOptions {
  multiple?: boolean;
  directory?: boolean;
  recursive?: boolean;
  defaultPath?: string;
  title?: string;
  filters?: DialogFilter[];
}

export interface SaveDialogOptions {
  defaultPath?: string;
  filters?: DialogFilter[];
}

export interface MonitorArea {
  x: number;
  y: number;
  width: number;
  height: number;
}

/** Sizes in physical pixels; divide by `scaleFactor` for logical pixels. */
export interface Monitor {
  name: string | null;
  scaleFactor: number;
  size: MonitorArea;
  workArea: MonitorArea;
}

export interface CloseRequestedEvent {
  /** Keeps the window open. */
  preventDefault(): void;
  readonly defaultPrevented: boolean;
}

export type UnlistenFn = () => void;

interface ShellIpc {
  transport: 'window' | 'bridge';
  /** The web service's base address from the application's configuration. */
  webService?: string;
  post(frame: string): void;
  subscribe(onMessage: (message: unknown) => void, onClosed?: () => void): UnlistenFn;
}

declare global {
  interface Window {
    __GIGWARDEN_IPC__?: ShellIpc;
  }
}

const ipc: ShellIpc | undefined = typeof window === 'undefined' ? undefined : window.__GIGWARDEN_IPC__;

/** True inside the desktop window and on pages served by the loopback bridge. */
export const isDesktopShell: boolean = ipc !== undefined;

/** True only inside the desktop window: file dialogs and window calls exist there alone. */
export const hasDesktopWindow: boolean = ipc?.transport === 'window';

/** The address a page outside the shell (the development server) uses for the web service. */
export const DEFAULT_WEB_SERVICE = 'https://api.gigwarden.app/api';

/** The web service's base address, as the application's configuration sets it. */
export function webServiceBase(): string {
  const configured = ipc?.webService;
  return typeof configured === 'string' && configured !== '' ? configured : DEFAULT_WEB_SERVICE;
}

/** The web version's page on the web service (join and share links): its address without the "/api" path. */
export function webServicePage(): string {
  const url = new URL(webServiceBase(), typeof window === 'undefined' ? 'http://localhost/' : window.location.href);
  url.pathname = url.pathname.replace(/\/+$/, '').replace(/\/api$/, '') + '/';
  url.search = '';
  url.hash = '';
  return url.toString();
}

// What a call that fails here says: lower-case phrases, as a file name or an action often comes first.
const TEXTS = {
  ru: {
    unavailable: 'приложение Gigwarden недоступно',
    windowOnly: 'это доступно только в окне Gigwarden',
    connectionLost: 'связь с Gigwarden потеряна',
  },
  en: {
    unavailable: 'desktop shell unavailable',
    windowOnly: 'window operations need the desktop window',
    connectionLost: 'the connection to Gigwarden was lost',
  },
} as const;

export type TextLanguage = keyof typeof TEXTS;
let texts: (typeof TEXTS)[TextLanguage] = TEXTS.ru;

/** The language of the texts a failed call gives from here on; the frame keeps it at the interface's. */
export function setTextLanguage(lang: TextLanguage): void {
  texts = TEXTS[lang];
}
const CLOSE_REQUESTED = 'gigwarden://close-requested';

interface Pending {
  resolve(value: unknown): void;
  reject(reason: string): void;
  channels: number[];
}

let nextId = 1;
let nextChannelId = 1;
let connected = false;
const pending = new Map<number, Pending>();
const channels = new Map<number, Channel<unknown>>();
const listeners = new Map<string, Set<(payload: unknown) => void>>();

/** A progress channel: pass it as an argument value; the core's messages reach `onmessage` in order. */
export class Channel<T = unknown> {
  readonly id = nextChannelId++;
  onmessage: (message: T) => void;

  constructor(onmessage?: (message: T) => void) {
    this.onmessage = onmessage ?? (() => {});
  }

  toJSON(): { __channel: number } {
    return { __channel: this.id };
  }
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null;
}

function deliver(message: unknown): void {
  if (!isRecord(message)) return;
  if (typeof message.id === 'number') {
    const call = pending.get(message.id);
    if (!call) return;
    pending.delete(message.id);
    for (const id of call.channels) channels.delete(id);
    if ('error' in message) call.reject(String(message.error));
    else call.resolve(message.ok);
  } else if (typeof message.event === 'string') {
    for (const handler of [...(listeners.get(message.event) ?? [])]) {
      try {
        handler(message.payload);
      } catch (error) {
        console.error(`listener of ${message.event}`, error);
      }
    }
  } else if (typeof message.channel === 'number') {
    channels.get(message.channel)?.onmessage(message.message);
  }
}

// ---------------------------------------------------------------- the connection of a served page

// A served page talks to the core over one WebSocket; when it drops, what is pending fails and the
// page keeps trying to open a new one (the address and the cookie its first load set still admit it).
// The desktop window's channel never drops.

export type ConnectionState = 'connected' | 'reconnecting';

interface Link {
  post(frame: string): void;
}

const RETRY_DELAYS_MS = [500, 1000, 2000, 4000, 8000];

/** Where frames go now; none while a served page is reconnecting. */
let link: Link | undefined = ipc;
let connection: ConnectionState = 'connected';
let attempt: WebSocket | null = null;
let retries = 0;
let retryTimer: ReturnType<typeof setTimeout> | null = null;
const connectionListeners = new Set<(state: ConnectionState) => void>();

function setConnection(state: ConnectionState): void {
  if (state === connection) return;
  connection = state;
  for (const listener of [...connectionListeners]) {
    try {
      listener(state);
    } catch (error) {
      console.error('connection listener', error);
    }
  }
}

function linkLost(): void {
  link = undefined;
  for (const call of pending.values()) call.reject(texts.connectionLost);
  pending.clear();
  channels.clear();
  setConnection('reconnecting');
  scheduleReconnect();
}

function scheduleReconnect(): void {
  if (retryTimer !== null || attempt) return;
  const delay = RETRY_DELAYS_MS[Math.min(retries, RETRY_DELAYS_MS.length - 1)];
  retries += 1;
  retryTimer = setTimeout(() => {
    retryTimer = null;
    openBridgeSocket();
  }, delay);
}

function bridgeUrl(): string {
  const token = new URLSearchParams(window.location.search).get('token');
  const scheme = window.location.protocol === 'https:' ? 'wss://' : 'ws://';
  return scheme + window.location.host + '/bridge' + (token ? '?token=' + encodeURIComponent(token) : '');
}

function openBridgeSocket(): void {
  if (link || attempt) return;
  let socket: WebSocket;
  try {
    socket = new WebSocket(bridgeUrl());
  } catch (error) {
    console.error('reconnect to the core', error);
    scheduleReconnect();
    return;
  }
  attempt = socket;
  let own: Link | undefined;
  socket.onopen = () => {
    attempt = null;
    retries = 0;
    own = { post: (frame) => socket.send(frame) };
    link = own;
    setConnection('connected');
  };
  socket.onmessage = (event: MessageEvent) => {
    if (typeof event.data !== 'string') return;
    let message: unknown;
    try {
      message = JSON.parse(event.data);
    } catch (error) {
      console.error('message from the core', error);
      return;
    }
    deliver(message);
  };
  socket.onclose = () => {
    if (attempt === socket) attempt = null;
    if (own && link === own) linkLost();
    else if (!own) scheduleReconnect();
  };
}

/** The state of the connection to the core (always "connected" in the desktop window). */
export function connectionState(): ConnectionState {
  connectedIpc();
  return connection;
}

/** Hears every change of the connection state until the returned function is called. */
export function onConnectionChange(listener: (state: ConnectionState) => void): UnlistenFn {
  connectedIpc();
  connectionListeners.add(listener);
  return () => {
    connectionListeners.delete(listener);
  };
}

/** Tries to reconnect at once instead of waiting for the next attempt. */
export function reconnectNow(): void {
  if (connection !== 'reconnecting') return;
  if (retryTimer !== null) clearTimeout(retryTimer);
  retryTimer = null;
  openBridgeSocket();
}

function connectedIpc(): ShellIpc | undefined {
  if (ipc && !connected) {
    connected = true;
    ipc.subscribe(deliver, () => {
      if (link === ipc) linkLost();
    });
  }
  return ipc;
}

function collectChannels(value: unknown, found: Channel<unknown>[], depth = 0): void {
  if (value instanceof Channel) found.push(value);
  else if (depth < 32 && isRecord(value)) for (const v of Object.values(value)) collectChannels(v, found, depth + 1);
}

function toBase64(bytes: Uint8Array): string {
  let text = '';
  for (let i = 0; i < bytes.length; i += 0x8000) text += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(text);
}

function send<T>(frame: Record<string, unknown>, channelList: Channel<unknown>[] = []): Promise<T> {
  if (!connectedIpc()) return Promise.reject(texts.unavailable);
  const shell = link;
  if (!shell) return Promise.reject(texts.connectionLost);
  const id = nextId++;
  return new Promise<T>((resolve, reject) => {
    for (const channel of channelList) channels.set(channel.id, channel);
    pending.set(id, { resolve: resolve as (v: unknown) => void, reject, channels: channelList.map((c) => c.id) });
    try {
      shell.post(JSON.stringify({ id, ...frame }));
    } catch (error) {
      pending.delete(id);
      for (const channel of channelList) channels.delete(channel.id);
      reject(error instanceof Error ? error.message : String(error));
    }
  });
}

/** Runs a core command; resolves to its reply or rejects with its error text. */
export function invoke<T = unknown>(cmd: string, args: object | Uint8Array | ArrayBuffer = {}): Promise<T> {
  if (args instanceof ArrayBuffer) args = new Uint8Array(args);
  if (args instanceof Uint8Array) return send<T>({ cmd, bytes: toBase64(args) });
  const found: Channel<unknown>[] = [];
  collectChannels(args, found);
  return send<T>({ cmd, args }, found);
}

function addListener(event: string, handler: (payload: unknown) => void): UnlistenFn {
  const set = listeners.get(event) ?? new Set();
  listeners.set(event, set);
  set.add(handler);
  return () => {
    set.delete(handler);
  };
}

/** Hears a core event until the returned function is called. */
export function listen<T = unknown>(event: string, handler: (payload: T) => void): Promise<UnlistenFn> {
  if (!connectedIpc()) return Promise.reject(texts.unavailable);
  return Promise.resolve(addListener(event, handler as (payload: unknown) => void));
}

function windowOp<T>(op: string, args: object = {}): Promise<T> {
  if (!ipc) return Promise.reject(texts.unavailable);
  if (ipc.transport !== 'window') return Promise.reject(texts.windowOnly);
  return send<T>({ op, args });
}

const PROTECTED_PREFIX = 'gwsecret1:';

// Secrets are sealed by the shell with the operating system's per-user protection; both transports
// offer it, and a page outside the shell has none (its callers keep such values in memory only).
function secretOp(op: 'secret:protect' | 'secret:unprotect', text: string): Promise<string> {
  if (!ipc) return Promise.reject(texts.unavailable);
  return send<string>({ op, args: { text } });
}

/** The text sealed for this user on this computer; only `unprotectSecret` here reads it back. */
export function protectSecret(text: string): Promise<string> {
  return secretOp('secret:protect', text);
}

export function unprotectSecret(sealed: string): Promise<string> {
  return secretOp('secret:unprotect', sealed);
}

/** True for a text `protectSecret` made. */
export function isProtectedSecret(text: string): boolean {
  return text.startsWith(PROTECTED_PREFIX);
}

export function openFileDialog(options: OpenDialogOptions = {}): Promise<string | string[] | null> {
  return windowOp('dialog:open', options);
}

export function saveFileDialog(options: SaveDialogOptions = {}): Promise<string | null> {
  return windowOp('dialog:save', options);
}

export function setZoom(factor: number): Promise<void> {
  return windowOp('webview:set_zoom', { factor });
}

export function isMaximized(): Promise<boolean> {
  return windowOp('window:is_maximized');
}

export function currentMonitor(): Promise<Monitor | null> {
  return windowOp('window:current_monitor');
}

/** Sets the window's inner size in logical pixels. */
export function setWindowSize(width: number, height: number): Promise<void> {
  return windowOp('window:set_size', { width, height });
}

/** Closes the window (ending the program); in a browser tab, closes the tab where allowed. */
export function destroyWindow(): Promise<void> {
  if (ipc?.transport === 'bridge') {
    window.close();
    return Promise.resolve();
  }
  return windowOp('window:destroy');
}

const closeHandlers = new Set<(event: CloseRequestedEvent) => void | Promise<void>>();
let closeSubscription: UnlistenFn | null = null;

async function onClose(): Promise<void> {
  let prevented = false;
  const event: CloseRequestedEvent = {
    preventDefault: () => {
      prevented = true;
    },
    get defaultPrevented() {
      return prevented;
    },
  };
  for (const handler of [...closeHandlers]) {
    try {
      await handler(event);
    } catch (error) {
      // A failing handler (a save that threw) must not lose the user's work by closing.
      console.error('close request handler', error);
      prevented = true;
    }
  }
  if (!prevented) await destroyWindow();
}

/**
 * Runs `handler` when the user asks to close the window; the window closes after the handlers
 * unless one of them calls `preventDefault`. In a browser tab the request never comes.
 */
export async function onCloseRequested(handler: (event: CloseRequestedEvent) => void | Promise<void>): Promise<UnlistenFn> {
  if (!ipc) throw texts.unavailable;
  closeHandlers.add(handler);
  const remove = () => {
    closeHandlers.delete(handler);
    if (closeHandlers.size === 0 && closeSubscription) {
      closeSubscription();
      closeSubscription = null;
      if (ipc.transport === 'window') void windowOp('window:close_requested', { listen: false }).catch(() => {});
    }
  };
  if (ipc.transport !== 'window' || closeSubscription) return remove;
  connectedIpc();
  closeSubscription = addListener(CLOSE_REQUESTED, () => void onClose());
  try {
    await windowOp('window:close_requested', { listen: true });
  } catch (error) {
    remove();
    throw error;
  }
  return remove;
}
