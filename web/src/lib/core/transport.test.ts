import { afterEach, beforeEach, describe, expect, test, vi } from 'vitest';

type Frame = Record<string, unknown> & { id: number };

// Stands in for the object the shell puts into the page.
function installShell(transport: 'window' | 'bridge') {
  const posted: Frame[] = [];
  let onMessage: (m: unknown) => void = () => {};
  let onClosed: () => void = () => {};
  window.__GIGWARDEN_IPC__ = {
    transport,
    post: (frame: string) => void posted.push(JSON.parse(frame) as Frame),
    subscribe: (message, closed) => {
      onMessage = message;
      onClosed = closed ?? (() => {});
      return () => {};
    },
  };
  return {
    posted,
    core: (message: unknown) => onMessage(message),
    close: () => onClosed(),
  };
}

async function load() {
  vi.resetModules();
  return import('./transport');
}

// Stands in for the sockets a served page opens again after its first one dropped.
class FakeSocket {
  static made: FakeSocket[] = [];
  sent: string[] = [];
  onopen: (() => void) | null = null;
  onclose: (() => void) | null = null;
  onmessage: ((event: { data: unknown }) => void) | null = null;
  constructor(readonly url: string) {
    FakeSocket.made.push(this);
  }
  send(frame: string) {
    this.sent.push(frame);
  }
  open() {
    this.onopen?.();
  }
  drop() {
    this.onclose?.();
  }
  core(message: unknown) {
    this.onmessage?.({ data: JSON.stringify(message) });
  }
}

beforeEach(() => {
  FakeSocket.made = [];
  vi.stubGlobal('WebSocket', FakeSocket);
});

afterEach(() => {
  delete window.__GIGWARDEN_IPC__;
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe('outside the shell', () => {
  test('nothing is sent and every call rejects', async () => {
    const transport = await load();
    expect(transport.isDesktopShell).toBe(false);
    await expect(transport.invoke('audio_play')).rejects.toBe('приложение Gigwarden недоступно');
    await expect(transport.listen('stage-power-problem', () => {})).rejects.toBe('приложение Gigwarden недоступно');
    await expect(transport.openFileDialog({})).rejects.toBe('приложение Gigwarden недоступно');
  });
});

// The texts this module writes itself reach the page wherever a call fails; they follow the interface's language.
describe('its own failure texts', () => {
  const cases: ['ru' | 'en', string, string, string][] = [
    ['ru', 'приложение Gigwarden недоступно', 'это доступно только в окне Gigwarden', 'связь с Gigwarden потеряна'],
    ['en', 'desktop shell unavailable', 'window operations need the desktop window', 'the connection to Gigwarden was lost'],
  ];
  test.each(cases)('in %s', async (lang, unavailable, windowOnly, lost) => {
    let transport = await load();
    transport.setTextLanguage(lang);
    await expect(transport.invoke('audio_play')).rejects.toBe(unavailable);
    await expect(transport.onCloseRequested(() => {})).rejects.toBe(unavailable);

    const shell = installShell('bridge');
    transport = await load();
    transport.setTextLanguage(lang);
    await expect(transport.openFileDialog({})).rejects.toBe(windowOnly);
    const pendingCall = transport.invoke('audio_status');
    shell.close();
    await expect(pendingCall).rejects.toBe(lost);
    await expect(transport.invoke('audio_status')).rejects.toBe(lost);
  });
});

describe('commands, events and channels', () => {
  test('answers settle their own call, with the reply or the error text', async () => {
    const shell = installShell('bridge');
    const transport = await load();
    expect(transport.isDesktopShell).toBe(true);
    expect(transport.hasDesktopWindow).toBe(false);
    const seek = transport.invoke('audio_seek', { seconds: 12 });
    const read = transport.invoke('read_text', { path: '/x' });
    expect(shell.posted).toEqual([
      { id: 1, cmd: 'audio_seek', args: { seconds: 12 } },
      { id: 2, cmd: 'read_text', args: { path: '/x' } },
    ]);
    shell.core({ id: 2, error: 'файл проекта превышает 32 МБ' });
    shell.core({ id: 1, ok: null });
    await expect(seek).resolves.toBeNull();
    await expect(read).rejects.toBe('файл проекта превышает 32 МБ');
  });

  test('a channel argument carries progress to its handler until the call settles', async () => {
    const shell = installShell('window');
    const transport = await load();
    const seen: unknown[] = [];
    const onProgress = new transport.Channel<{ sentBytes: number }>((m) => seen.push(m.sentBytes));
    const upload = transport.invoke('upload_file', { path: '/a', headers: {}, onProgress });
    const sent = shell.posted[0] as Frame & { args: Record<string, unknown> };
    expect(sent.args.onProgress).toEqual({ __channel: onProgress.id });
    shell.core({ channel: onProgress.id, message: { sentBytes: 1 } });
    shell.core({ channel: onProgress.id, message: { sentBytes: 2 } });
    shell.core({ id: sent.id, ok: null });
    shell.core({ channel: onProgress.id, message: { sentBytes: 3 } });
    await upload;
    expect(seen).toEqual([1, 2]);
  });

  test('events reach every listener until it unlistens', async () => {
    const shell = installShell('bridge');
    const transport = await load();
    const a: unknown[] = [];
    const b: unknown[] = [];
    const stopA = await transport.listen('local-session-event', (p) => a.push(p));
    await transport.listen('local-session-event', (p) => b.push(p));
    shell.core({ event: 'local-session-event', payload: { operation: 1 } });
    stopA();
    shell.core({ event: 'local-session-event', payload: { operation: 2 } });
    shell.core({ event: 'other', payload: 3 });
    expect(a).toEqual([{ operation: 1 }]);
    expect(b).toEqual([{ operation: 1 }, { operation: 2 }]);
  });

  test('byte bodies travel as base64 and a lost connection fails what is pending', async () => {
    vi.useFakeTimers();
    const shell = installShell('bridge');
    const transport = await load();
    const call = transport.invoke('x', new Uint8Array([0, 255, 16]));
    expect(shell.posted[0]).toEqual({ id: 1, cmd: 'x', bytes: 'AP8Q' });
    shell.close();
    await expect(call).rejects.toBe('связь с Gigwarden потеряна');
    await expect(transport.invoke('y')).rejects.toBe('связь с Gigwarden потеряна');
  });
});

describe('a served page whose connection drops', () => {
  test('says so, fails what is pending, and reconnects with growing pauses', async () => {
    vi.useFakeTimers();
    const shell = installShell('bridge');
    const transport = await load();
    const states: string[] = [];
    transport.onConnectionChange((state) => states.push(state));
    const pendingCall = transport.invoke('audio_status');
    shell.close();
    await expect(pendingCall).rejects.toBe('связь с Gigwarden потеряна');
    expect(transport.connectionState()).toBe('reconnecting');
    await expect(transport.invoke('audio_status')).rejects.toBe('связь с Gigwarden потеряна');

    // The first attempt fails before it opens; the next waits longer.
    await vi.advanceTimersByTimeAsync(500);
    expect(FakeSocket.made).toHaveLength(1);
    expect(FakeSocket.made[0].url).toBe(`ws://${window.location.host}/bridge`);
    FakeSocket.made[0].drop();
    await vi.advanceTimersByTimeAsync(999);
    expect(FakeSocket.made).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    const socket = FakeSocket.made[1];
    socket.open();
    expect(states).toEqual(['reconnecting', 'connected']);

    // Commands and events use the new socket.
    const events: unknown[] = [];
    await transport.listen('stage-power-problem', (p) => events.push(p));
    const call = transport.invoke('audio_status');
    const frame = JSON.parse(socket.sent[0]) as Frame;
    expect(frame).toMatchObject({ cmd: 'audio_status' });
    socket.core({ id: frame.id, ok: { playing: false } });
    socket.core({ event: 'stage-power-problem', payload: 'x' });
    await expect(call).resolves.toEqual({ playing: false });
    expect(events).toEqual(['x']);

    // A drop of the new socket starts over from the shortest pause.
    socket.drop();
    expect(transport.connectionState()).toBe('reconnecting');
    await vi.advanceTimersByTimeAsync(500);
    expect(FakeSocket.made).toHaveLength(3);
  });

  test('reconnects at once when asked, and only while disconnected', async () => {
    vi.useFakeTimers();
    const shell = installShell('bridge');
    const transport = await load();
    transport.reconnectNow();
    expect(FakeSocket.made).toHaveLength(0);
    transport.onConnectionChange(() => {});
    shell.close();
    transport.reconnectNow();
    expect(FakeSocket.made).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(FakeSocket.made).toHaveLength(1);
  });
});

describe('window calls', () => {
  test('in the window they are operations of the shell', async () => {
    const shell = installShell('window');
    const transport = await load();
    expect(transport.hasDesktopWindow).toBe(true);
    const zoom = transport.setZoom(1.15);
    const size = transport.setWindowSize(1200, 800);
    const open = transport.openFileDialog({ multiple: true, filters: [{ name: 'Audio', extensions: ['wav'] }] });
    expect(shell.posted).toEqual([
      { id: 1, op: 'webview:set_zoom', args: { factor: 1.15 } },
      { id: 2, op: 'window:set_size', args: { width: 1200, height: 800 } },
      { id: 3, op: 'dialog:open', args: { multiple: true, filters: [{ name: 'Audio', extensions: ['wav'] }] } },
    ]);
    shell.core({ id: 3, ok: ['/a.wav'] });
    await expect(open).resolves.toEqual(['/a.wav']);
    shell.core({ id: 1, ok: null });
    shell.core({ id: 2, ok: null });
    await Promise.all([zoom, size]);
  });

  test('on a bridge page they reject without asking the core', async () => {
    const shell = installShell('bridge');
    const transport = await load();
    await expect(transport.setZoom(1)).rejects.toBe('это доступно только в окне Gigwarden');
    await expect(transport.saveFileDialog({})).rejects.toBe('это доступно только в окне Gigwarden');
    expect(shell.posted).toEqual([]);
  });

  test('a close request destroys the window unless a handler keeps it open', async () => {
    const shell = installShell('window');
    const transport = await load();
    let keepOpen = true;
    const subscribed = transport.onCloseRequested(async (event) => {
      if (keepOpen) event.preventDefault();
    });
    expect(shell.posted).toEqual([{ id: 1, op: 'window:close_requested', args: { listen: true } }]);
    shell.core({ id: 1, ok: null });
    await subscribed;

    shell.core({ event: 'gigwarden://close-requested', payload: null });
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(shell.posted).toHaveLength(1);
    keepOpen = false;
    shell.core({ event: 'gigwarden://close-requested', payload: null });
    await vi.waitFor(() => expect(shell.posted[1]).toEqual({ id: 2, op: 'window:destroy', args: {} }));
  });
});
