// A room socket the group's unit tests drive by hand.

import type { RoomSocket, SocketEventName } from './liveSocket';

export class FakeSocket implements RoomSocket {
  readyState = 0;
  nativeId = 'native-1';
  sent: Record<string, unknown>[] = [];
  private handlers: ((event: SocketEventName, data?: string) => void)[] = [];

  constructor(readonly url: string) {}

  on(handler: (event: SocketEventName, data?: string) => void) {
    this.handlers.push(handler);
  }

  emit(event: SocketEventName, data?: unknown) {
    if (event === 'open') this.readyState = 1;
    for (const h of [...this.handlers]) h(event, data === undefined ? undefined : JSON.stringify(data));
  }

  send(text: string) {
    if (this.readyState !== 1) throw new Error('closed');
    this.sent.push(JSON.parse(text));
  }

  close() {
    if (this.readyState === 3) return;
    this.readyState = 3;
    this.emit('close');
  }

  sentOf(type: string) {
    return this.sent.filter((m) => m.type === type);
  }
}

/** An HTTP answer whose body is read at once. */
export const reply = (status: number, body: string) =>
  ({ ok: status >= 200 && status < 300, status, json: async () => JSON.parse(body) }) as unknown as Response;
