import { describe, expect, test } from 'vitest';
import { deferred } from '../../companion';
import { sampleProject } from '../../../project/fixtures';
import type { Project } from '../../../project';
import {
  activateBlockPreset,
  createBlockPresetController,
  prepareBlockPreset,
  resetBlockPresetController,
  sendBlockPresetNow,
} from './controller';
import type { BlockPresetSpec, MidiPresetRoute, MixloftPresetRoute, PresetRoute, PresetTransport } from './types';

const rig: MixloftPresetRoute = { kind: 'mixloft', targetId: 'rack-1', destinationName: 'Rig' };
const floor: MidiPresetRoute = {
  kind: 'midi',
  portName: 'Port A',
  channel: 0,
  deviceProfile: 'generic',
  destinationName: 'Floor',
};
const spec = (key: string, route: PresetRoute | null = rig, program: number | null = 5): BlockPresetSpec => ({
  route,
  program,
  ccs: [],
  key,
});

/** Records what was asked; companion preparations wait until released. */
function fakeTransport() {
  const log: string[] = [];
  const gates: ReturnType<typeof deferred<boolean>>[] = [];
  let failNext: string | null = null;
  const transport: PresetTransport = {
    async sendProgram(route, program) {
      log.push(`program ${route.kind === 'midi' ? route.portName : route.targetId} ${program}`);
    },
    async sendBlock(route, program) {
      log.push(`send ${route.kind} ${program}`);
      if (failNext) {
        const text = failNext;
        failNext = null;
        throw text;
      }
    },
    prepareBlock(route, program) {
      log.push(`prepare ${route.kind} ${program}`);
      if (route.kind === 'midi' || program === null) return Promise.resolve(false);
      const gate = deferred<boolean>();
      gates.push(gate);
      return gate.promise;
    },
    async activatePreparedPreset(route) {
      log.push(`activate ${route.kind}`);
      return true;
    },
  };
  return { transport, log, gates, failNext: (text: string) => (failNext = text) };
}

// A second receiver with a silent preset, so activations silence it.
function projectWithSilentPort(): Project {
  const project = sampleProject();
  project.presetDestinations.push({
    id: 'd2',
    name: 'Synth',
    kind: 'midi',
    enabled: true,
    portName: 'Port B',
    channel: 1,
    deviceProfile: 'generic',
    muteProgram: 9,
  });
  return project;
}

const tick = () => new Promise((r) => setTimeout(r, 0));

describe('block preset controller', () => {
  test('a preparation of the same key is reused; activation of another key prepares it first', async () => {
    const { transport, log, gates } = fakeTransport();
    const c = createBlockPresetController(transport);
    const first = prepareBlockPreset(c, spec('a'));
    expect(prepareBlockPreset(c, spec('a'))).toBe(first);
    await tick();
    gates[0].resolve(true);
    expect(await first.promise).toBe(true);

    const activation = activateBlockPreset(c, projectWithSilentPort(), spec('b', rig, 6), true, []);
    await tick();
    gates[1].resolve(true);
    expect(await activation).toBe(true);
    expect(log).toEqual(['prepare mixloft 5', 'prepare mixloft 6', 'program Port B 9', 'activate mixloft']);
    expect(c.activeRouteKey).toBe('mixloft:rack-1');
  });

  test('an activation gives up when a newer preparation or a reset came meanwhile', async () => {
    const { transport, log, gates } = fakeTransport();
    const c = createBlockPresetController(transport);
    prepareBlockPreset(c, spec('a'));
    await tick();
    const activation = activateBlockPreset(c, sampleProject(), spec('a'), false, []);
    resetBlockPresetController(c);
    gates[0].resolve(true);
    expect(await activation).toBe(false);
    expect(log).toEqual(['prepare mixloft 5']);
    expect(c.activeRouteKey).toBeNull();

    // A preparation queued behind a slow one is skipped once it is stale.
    const slow = prepareBlockPreset(c, spec('b'));
    await tick();
    const stale = prepareBlockPreset(c, spec('c'));
    const latest = prepareBlockPreset(c, spec('d', rig, 8));
    gates[1].resolve(true);
    expect([await slow.promise, await stale.promise]).toEqual([false, false]);
    await tick();
    gates[2].resolve(true);
    expect(await latest.promise).toBe(true);
    expect(log).toEqual(['prepare mixloft 5', 'prepare mixloft 5', 'prepare mixloft 8']);
  });

  test('MIDI: the program goes at preparation, activation silences the others; a companion control-only block', async () => {
    const { transport, log } = fakeTransport();
    const c = createBlockPresetController(transport);
    const project = projectWithSilentPort();
    expect(await activateBlockPreset(c, project, spec('m', floor, 2), true, [])).toBe(true);
    expect(c.activeRouteKey).toBe('midi:Port A:0:generic');
    expect(await activateBlockPreset(c, project, spec('n', rig, null), false, [])).toBe(true);
    expect(await activateBlockPreset(c, project, spec('o', null, null), true, [])).toBe(false);
    await c.operationTail;
    expect(log).toEqual(['prepare midi 2', 'program Port B 9', 'prepare mixloft null', 'send mixloft null']);
  });

  test('sending now drops the preparation, silences, sends, and passes the failure on; the chain goes on', async () => {
    const { transport, log, failNext } = fakeTransport();
    const c = createBlockPresetController(transport);
    const project = projectWithSilentPort();
    prepareBlockPreset(c, spec('a', floor));
    failNext('MIDI port not connected: Port A');
    const failed = sendBlockPresetNow(c, project, spec('b', floor, 3), true, []);
    expect(c.prepared).toBeNull();
    await expect(failed).rejects.toBe('MIDI port not connected: Port A');
    await sendBlockPresetNow(c, project, spec('c', floor, 4), true, []);
    expect(c.activeRouteKey).toBe('midi:Port A:0:generic');
    // The preparation of "a" was stale before its turn.
    expect(log).toEqual(['program Port B 9', 'send midi 3', 'program Port B 9', 'send midi 4']);
  });
});
