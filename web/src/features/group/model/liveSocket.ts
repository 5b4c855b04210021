// A WebSocket-like room connection whose socket the core holds (and reconnects after a drop).

import type { GroupCore } from './store';

export type SocketEventName = 'open' | 'reconnecting' | 'message' | 'error' | 'close';

/** What the room channel needs of a socket; tests give a fake. */
export interface RoomSocket {
  readonly readyState: number;
  readonly nativeId: string;
  send(text: string): void;
  close(): void;
  on(handler: (event: SocketEventName, data?: string) => void): void;
}

export const SEND_FAILED = 'Команда группы не отправлена. Проверьте связь и повторите действие.';
export const SOCKET_CLOSED = 'Подключение группы закрыто.';

export class NativeLiveSocket implements RoomSocket {
  readonly native = true;
  readonly id: string;
  readonly nativeId: string;
  readyState = 0;
  private handlers: ((event: SocketEventName, data?: string) => void)[] = [];
  private unlisten: (() => void) | null = null;
  private opened = false;
  private closed = false;

  constructor(
    private readonly core: GroupCore,
    readonly url: string,
  ) {
    this.id = this.nativeId = crypto.randomUUID();
    void this.start();
  }

  on(handler: (event: SocketEventName, data?: string) => void): void {
    this.handlers.push(handler);
  }

  private emit(event: SocketEventName, data?: string) {
    for (const handler of [...this.handlers]) handler(event, data);
  }

  private async start() {
    try {
      const stop = await this.core.listen('native-live-socket', (raw) => this.payload(raw));
      if (this.closed) {
        stop();
        return;
      }
      this.unlisten = stop;
      this.opened = true;
      await this.core.invoke('native_live_socket_open', { id: this.id, url: this.url });
      if (this.closed) this.core.invoke('native_live_socket_close', { id: this.id }).catch(() => {});
    } catch {
      if (this.closed) return;
      this.emit('error');
      this.close();
    }
  }

  private payload(raw: unknown) {
    const p = raw as { id?: unknown; event?: unknown; data?: unknown } | null;
    if (this.closed || !p || p.id !== this.id) return;
    switch (p.event) {
      case 'open':
        this.readyState = 1;
        this.emit('open');
        return;
      case 'reconnecting':
        this.readyState = 0;
        this.emit('reconnecting');
        return;
      case 'message':
        this.emit('message', JSON.stringify(p.data));
        return;
      case 'error':
        this.emit('error');
        return;
      case 'close':
        this.readyState = 3;
        this.closed = true;
        this.unlisten?.();
        this.emit('close');
        return;
    }
  }

  send(text: string): void {
    if (this.readyState !== 1) throw new Error(SOCKET_CLOSED);
    this.core.invoke('native_live_socket_send', { id: this.id, data: text }).catch(() => {
      if (this.closed) return;
      this.emit('message', JSON.stringify({ type: 'operation_error', message: SEND_FAILED }));
    });
  }

  close(): void {
    if (this.closed) return;
    this.closed = true;
    this.readyState = 3;
    this.unlisten?.();
    if (this.opened) this.core.invoke('native_live_socket_close', { id: this.id }).catch(() => {});
    this.emit('close');
  }
}
