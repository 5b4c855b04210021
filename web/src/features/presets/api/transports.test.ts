import { describe, expect, test } from 'vitest';
import { createMixloftHostClient, deferred, FakeCommands } from '../../companion';
import type { MidiPresetRoute, MixloftPresetRoute } from '../model/types';
import { createMidiOutputs } from './midiOutputs';
import { createPresetSenders } from './transports';

const port: MidiPresetRoute = { kind: 'midi', portName: 'Port A', channel: 2, destinationName: 'Floor' };
const mk300: MidiPresetRoute = { ...port, portName: 'MK', deviceProfile: 'mvave-mk300' };
const rig: MixloftPresetRoute = { kind: 'mixloft', targetId: 'rack-1', destinationName: 'Rig' };

function setup(commands = new FakeCommands()) {
  const midi = createMidiOutputs(commands);
  const companion = createMixloftHostClient({ bridge: commands, store: () => null });
  const manual: Record<string, unknown>[] = [];
  let manualReply: boolean | null = true;
  const audio = {
    invokeNative: (async (_name: string, args: Record<string, unknown>) => {
      manual.push(args);
      return manualReply;
    }) as never,
  };
  const senders = createPresetSenders({ bridge: commands, companion, midi, audio });
  return { commands, midi, senders, manual, refuseManual: () => (manualReply = false) };
}

describe('direct preset transport', () => {
  test('a program already on the port and channel is not sent again; controls always are; syncing forgets', async () => {
    const { commands, midi, senders } = setup();
    const t = senders.directPresetTransport;
    await t.sendBlock(port, 5, [[20, 127]]);
    await t.sendBlock(port, 5, [[20, 0]]);
    await t.sendBlock({ ...port, channel: 3 }, 5, []);
    await midi.sync(['Port A']);
    await t.sendBlock(port, 5, []);
    await t.sendBlock(port, null, [[7, 300]]);
    expect(commands.calls.map((c) => [c.name, c.args])).toEqual([
      ['midi_program_change', { portName: 'Port A', channel: 2, program: 4 }],
      ['midi_control_change', { portName: 'Port A', channel: 2, cc: 20, value: 127 }],
      ['midi_control_change', { portName: 'Port A', channel: 2, cc: 20, value: 0 }],
      ['midi_program_change', { portName: 'Port A', channel: 3, program: 4 }],
      ['midi_sync_ports', { portNames: ['Port A'] }],
      ['midi_program_change', { portName: 'Port A', channel: 2, program: 4 }],
      ['midi_control_change', { portName: 'Port A', channel: 2, cc: 7, value: 127 }],
    ]);
  });

  test('an MK-300 gets SysEx for every program, up to 160', async () => {
    const { commands, senders } = setup();
    await senders.directPresetTransport.sendProgram(mk300, 160);
    await senders.directPresetTransport.sendBlock(mk300, 160, []);
    await senders.directPresetTransport.sendProgram(port, 160);
    expect(commands.names()).toEqual(['midi_send_sysex', 'midi_program_change']);
    expect((commands.argsOf('midi_send_sysex')[0].data as number[]).slice(9, 11)).toEqual([0x1f, 0x01]);
    expect(commands.argsOf('midi_program_change')[0].program).toBe(127);
  });

  test('every MIDI send waits for the port synchronisation in flight', async () => {
    const commands = new FakeCommands();
    const opened = deferred<unknown>();
    commands.on('midi_sync_ports', () => opened.promise);
    const { midi, senders } = setup(commands);
    const sync = midi.sync(['Port A'], true);
    const send = senders.directPresetTransport.sendProgram(port, 1);
    await new Promise((r) => setTimeout(r, 0));
    expect(commands.names()).toEqual(['midi_sync_ports']);
    expect(commands.argsOf('midi_sync_ports')).toEqual([{ portNames: ['Port A'], reopen: true }]);
    opened.resolve([{ portName: 'Port A', connected: true, error: null }]);
    await Promise.all([sync, send]);
    expect(commands.names()).toEqual(['midi_sync_ports', 'midi_program_change']);
  });

  test('ports: a failed sync is reported per port; without the core every port is n/a and programs are only logged', async () => {
    const failing = new FakeCommands()
      .on('midi_sync_ports', () => Promise.reject('jack is gone'))
      .on('midi_list_ports', () => Promise.reject('x'));
    const { midi } = setup(failing);
    expect(await midi.sync(['A', 'B'])).toEqual([
      { portName: 'A', connected: false, error: 'jack is gone' },
      { portName: 'B', connected: false, error: 'jack is gone' },
    ]);
    expect(await midi.list()).toEqual([]);

    const browser = setup(new FakeCommands(false));
    expect(await browser.midi.sync(['A'])).toEqual([{ portName: 'A', connected: false, error: 'browser: n/a' }]);
    await browser.senders.directPresetTransport.sendBlock(port, 3, []);
    await browser.senders.directPresetTransport.sendBlock(port, 3, []);
    expect(browser.commands.calls).toEqual([]);
    expect(browser.commands.logged).toEqual(['[MIDI] midi_program_change {"portName":"Port A","channel":2,"program":2}']);
  });

  test('companion: prepare then activate, with the reply texts or its own; prepared generations are kept per rack', async () => {
    const commands = new FakeCommands()
      .on('ab_host_prepare', (a) => ({
        protocolVersion: 3,
        prepared: a.program !== 9,
        generation: 7,
        error: a.program === 9 ? '' : null,
      }))
      .on('ab_host_activate', () => ({ protocolVersion: 3, activated: false, error: 'slot busy' }))
      .on('ab_host_control', () => ({ protocolVersion: 3 }));
    const { senders } = setup(commands);
    const t = senders.directPresetTransport;
    await expect(t.sendBlock(rig, 9, [])).rejects.toBe('Mixloft did not prepare the preset');
    await expect(t.sendBlock(rig, 3, [[1, 2]])).rejects.toBe('slot busy');
    await t.sendBlock(rig, null, [[1, 2]]);
    expect(commands.argsOf('ab_host_control')).toEqual([{ targetId: 'rack-1', ccs: [{ cc: 1, value: 2 }] }]);

    expect(await t.activatePreparedPreset(rig)).toBe(false);
    expect(await t.prepareBlock(rig, 3, [])).toBe(true);
    commands.on('ab_host_activate', () => ({ protocolVersion: 3, activated: true }));
    expect(await t.activatePreparedPreset(rig)).toBe(true);
    expect(commands.argsOf('ab_host_activate').at(-1)).toEqual({ targetId: 'rack-1', generation: 7 });
    // Taken once.
    expect(await t.activatePreparedPreset(rig)).toBe(false);
    expect(await t.prepareBlock(rig, null, [])).toBe(false);
    expect(await t.prepareBlock(port, 2, [])).toBe(false);
    expect(commands.names().at(-1)).toBe('midi_program_change');
  });
});

describe('song-bound preset transport', () => {
  test('MIDI goes through the engine for that song, refused once the song moved on', async () => {
    const { senders, manual, refuseManual } = setup();
    const t = senders.songBoundPresetTransport('t1', 2);
    await t.sendBlock(port, 300, [[20, 127]]);
    expect(await t.prepareBlock(mk300, 1, [])).toBe(false);
    expect(manual[0]).toEqual({
      trackId: 't1',
      entryIndex: 2,
      portName: 'Port A',
      messages: [
        { kind: 'pc', channel: 2, program: 127 },
        { kind: 'cc', channel: 2, controller: 20, value: 127 },
      ],
    });
    expect((manual[1].messages as { kind: string }[])[0].kind).toBe('sysex');
    refuseManual();
    await expect(t.sendBlock(port, null, [[1, 1]])).rejects.toBe('pedalboard song changed');
  });

  test('companion requests name the song and fail with the pedalboard texts', async () => {
    const commands = new FakeCommands()
      .on('ab_host_prepare', () => ({ protocolVersion: 3, prepared: true, generation: 0 }))
      .on('ab_host_activate', () => ({ protocolVersion: 3, activated: false, error: 'ignored' }));
    const { senders } = setup(commands);
    const t = senders.songBoundPresetTransport('t1', 0);
    await expect(t.sendBlock(rig, 4, [])).rejects.toBe('Mixloft did not activate the pedalboard preset');
    // Any generation of a prepared preset is kept here.
    expect(await t.prepareBlock(rig, 4, [])).toBe(true);
    expect(await t.activatePreparedPreset(rig)).toBe(false);
    expect(commands.argsOf('ab_host_activate').at(-1)).toEqual({
      targetId: 'rack-1',
      generation: 0,
      expectedTrackId: 't1',
      expectedEntryIndex: 0,
    });
    commands.on('ab_host_prepare', () => ({ protocolVersion: 3, prepared: false, error: 'ignored' }));
    await expect(t.sendBlock(rig, 4, [])).rejects.toBe('Mixloft did not prepare the pedalboard preset');
  });
});
