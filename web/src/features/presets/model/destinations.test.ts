import { describe, expect, test } from 'vitest';
import type { PresetDestination } from '../../../project';
import {
  bridgeChoiceOf,
  canAddMidiDestination,
  newMidiDestination,
  savedDestinationName,
  withBridgeChoice,
  withChannel,
  withDeviceProfile,
  withSceneController,
} from './destinations';

describe('destination editing', () => {
  test('a new MIDI destination, added only with a port, named on saving', () => {
    const fresh = newMidiDestination('u-1');
    expect(fresh).toEqual({
      id: 'midi-u-1',
      kind: 'midi',
      name: '',
      portName: '',
      channel: 1,
      deviceProfile: 'generic',
      pcDisplayBase: 1,
      enabled: true,
    });
    expect(canAddMidiDestination(fresh)).toBe(false);
    const withPort: PresetDestination = { ...fresh, portName: 'USB MIDI' };
    expect(canAddMidiDestination(withPort)).toBe(true);
    expect(savedDestinationName(withPort)).toBe('USB MIDI');
    expect(savedDestinationName({ ...withPort, deviceProfile: 'quad-cortex' })).toBe('Quad Cortex');
    expect(savedDestinationName({ ...withPort, name: 'Pedals' })).toBe('Pedals');
  });

  test('profile, channel, switching and scene controller choices', () => {
    const d: PresetDestination = { ...newMidiDestination('u'), portName: 'P', pcDisplayBase: 0, mixoBridgeTargetId: 'rack-2' };
    expect(withDeviceProfile(d, 'line6-helix')).toMatchObject({
      deviceProfile: 'line6-helix',
      pcDisplayBase: 1,
      mixoBridgeTargetId: 'rack-2',
    });
    expect(withDeviceProfile(d, 'mvave-mk300').mixoBridgeTargetId).toBe('');
    expect([withChannel(d, 0).channel, withChannel(d, 17.2).channel, withChannel(d, Number.NaN).channel]).toEqual([1, 16, 1]);
    expect(bridgeChoiceOf(withBridgeChoice(d, 'direct'))).toBe('direct');
    expect('mixoBridgeTargetId' in withBridgeChoice(d, 'auto')).toBe(false);
    expect(bridgeChoiceOf(withBridgeChoice(d, 'rack-3'))).toBe('rack-3');
    expect(withSceneController(d, 300).sceneController).toBe(127);
    expect('sceneController' in withSceneController({ ...d, sceneController: 5 }, null)).toBe(false);
  });
});
