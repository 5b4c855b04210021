import { afterEach, describe, expect, test, vi } from 'vitest';
import { mixloftErrorText } from '../model/errorText';
import { openChosenExecutable } from '../model/executable';
import { deferred, FakeCommands } from '../testing/fakeCommands';
import { createMixloftHostClient, DESKTOP_ONLY, MIXLOFT_PATH_KEY, type PathStore } from './hostClient';

class MemoryStore implements PathStore {
  readonly items = new Map<string, string>();
  getItem = (key: string) => this.items.get(key) ?? null;
  setItem = (key: string, value: string) => void this.items.set(key, value);
  removeItem = (key: string) => void this.items.delete(key);
}

const v3 = (extra: Record<string, unknown> = {}) => ({ protocolVersion: 3, ready: true, ...extra });

function setup(commands = new FakeCommands()) {
  const store = new MemoryStore();
  const client = createMixloftHostClient({ bridge: commands, store: () => store });
  return { client, commands, store };
}

describe('companion client', () => {
  afterEach(() => vi.useRealTimers());

  test('outside the desktop shell: the default record, launches refused, nothing sent', async () => {
    const { client, commands } = setup(new FakeCommands(false));
    const status = await client.status();
    expect(status).toMatchObject({
      ok: false,
      protocolVersion: 3,
      ready: false,
      crossfadeMs: 60,
      activeBankSlot: -1,
      targetId: 'default',
      error: DESKTOP_ONLY,
    });
    expect(Object.keys(status!)).toHaveLength(31);
    expect(await client.prepare('rack-1', 5, [])).toMatchObject({ prepared: false, error: DESKTOP_ONLY });
    await expect(client.launch()).rejects.toBe(DESKTOP_ONLY);
    await expect(client.open()).rejects.toBe(DESKTOP_ONLY);
    expect(commands.calls).toEqual([]);
  });

  test('another protocol marks the status not ready and fails every other reply', async () => {
    const { client, commands } = setup();
    commands.on('ab_host_status', () => ({ protocolVersion: 2, ready: true }));
    expect(await client.status()).toMatchObject({ ready: false, error: 'Incompatible Mixloft protocol 2; expected 3' });
    commands.on('ab_host_prepare', () => ({ protocolVersion: 2, prepared: true }));
    await expect(client.prepare('rack-1', 1, [])).rejects.toBe('Incompatible Mixloft protocol 2; expected 3');
    commands.on('ab_host_activate', () => ({ activated: true }));
    await expect(client.activate('rack-1', 4)).rejects.toBe('Incompatible Mixloft protocol 0; expected 3');
    commands.on('ab_host_control', () => Promise.reject('Mixloft is not running'));
    await expect(client.control('rack-1', [])).rejects.toBe('Mixloft is not running');
  });

  test('a busy connection keeps the last good status for 5 s; other failures clear it', async () => {
    vi.useFakeTimers();
    const commands = new FakeCommands();
    const client = createMixloftHostClient({ bridge: commands, store: () => null, now: () => Date.now() });
    const advance = (ms: number) => vi.advanceTimersByTime(ms);
    commands.on('ab_host_status', () => v3({ instanceId: 'one' }));
    const good = await client.status();
    commands.on('ab_host_status', () => Promise.reject('Mixloft connection is busy; wait for the current command and retry'));
    for (const step of [1000, 2000, 2000]) {
      advance(step);
      expect(await client.status()).toBe(good);
    }
    advance(1000);
    expect(await client.status()).toBeNull();

    commands.on('ab_host_status', () => v3());
    await client.status();
    commands.on('ab_host_status', () => Promise.reject('Mixloft is not running'));
    expect(await client.status()).toBeNull();
    commands.on('ab_host_status', () => Promise.reject('Mixloft connection is busy'));
    expect(await client.status()).toBeNull();
  });

  test('launches are single-flight; open is not; both send the stored path', async () => {
    const { client, commands, store } = setup();
    const launch = deferred<unknown>();
    commands.on('ab_host_launch', () => launch.promise).on('ab_host_open', () => ({ launched: true }));
    const first = client.launch();
    const second = client.launch();
    expect(second).toBe(first);
    launch.resolve({ launched: true, alreadyRunning: false, path: '/x' });
    await Promise.all([first, second]);
    expect(commands.argsOf('ab_host_launch')).toEqual([{}]);

    client.writePreferredPath('  /opt/mixloft  ');
    expect(store.items.get(MIXLOFT_PATH_KEY)).toBe('/opt/mixloft');
    commands.on('ab_host_launch', () => ({ launched: false, alreadyRunning: true }));
    await client.launch();
    await Promise.all([client.open(), client.open()]);
    expect(commands.argsOf('ab_host_launch')[1]).toEqual({ preferredPath: '/opt/mixloft' });
    expect(commands.argsOf('ab_host_open')).toHaveLength(2);

    client.writePreferredPath('  ');
    expect(store.items.has(MIXLOFT_PATH_KEY)).toBe(false);
    store.items.set(MIXLOFT_PATH_KEY, '   ');
    expect(client.readPreferredPath()).toBe('');
  });

  test('programs and slots are brought into range, pairs become {cc, value}, the song is named only when given', async () => {
    const { client, commands } = setup();
    for (const name of ['ab_host_prepare', 'ab_host_load_bank', 'ab_host_activate_bank_slot'] as const)
      commands.on(name, () => v3());
    await client.prepare('rack-1', 0, [
      [7, 100],
      [11, 0],
    ]);
    await client.prepare('rack-1', 200, [], { trackId: 't1', entryIndex: 2 });
    await client.loadBank('bank', [{ slot: 7, targetId: 'rack-1', program: 0.6, ccs: [[1, 2]] }]);
    await client.activateBankSlot(7, 'bank', { trackId: 't1', entryIndex: 0 });
    expect(commands.calls.map((c) => c.args)).toEqual([
      {
        targetId: 'rack-1',
        program: 1,
        ccs: [
          { cc: 7, value: 100 },
          { cc: 11, value: 0 },
        ],
      },
      { expectedTrackId: 't1', expectedEntryIndex: 2, targetId: 'rack-1', program: 128, ccs: [] },
      { bankId: 'bank', slots: [{ slot: 3, targetId: 'rack-1', program: 1, ccs: [{ cc: 1, value: 2 }] }] },
      { bankId: 'bank', expectedTrackId: 't1', expectedEntryIndex: 0, slot: 3 },
    ]);
  });
});

describe('companion texts', () => {
  const t = (key: string) => `<${key}>`;
  test.each([
    ['Host is shutting down', '<abHostShuttingDown>'],
    ['Mixloft response timed out; reconnect failed: Mixloft is not running', '<abHostResponseTimeout>'],
    ['mixloft connection is BUSY; wait', '<abHostResponseTimeout>'],
    ['Resource temporarily unavailable (os error 35)', '<abHostResponseTimeout>'],
    ['', '<abHostUnknownError>'],
    ['<b>Rig</b> "offline"', '<b>Rig</b> "offline"'],
  ])('%j reads %j', (text, shown) => {
    expect(mixloftErrorText(text, t)).toBe(shown);
  });

  test('a chosen program is remembered and started; its failure is shown', async () => {
    const { client, commands, store } = setup();
    commands.on('ab_host_open', () => Promise.reject('Mixloft response timed out'));
    expect(await openChosenExecutable(client, ' /opt/m ', t)).toBe('<abHostResponseTimeout>');
    expect(store.items.get(MIXLOFT_PATH_KEY)).toBe('/opt/m');
    expect(commands.argsOf('ab_host_open')).toEqual([{ preferredPath: '/opt/m' }]);
  });
});
