import { describe, expect, it } from 'vitest';
import type { LocalSessionStatus } from '../../../lib/core';
import type { GroupCore } from './store';
import { FakeCore, lanStatus } from './testCore';

// The type checker reads this file with the rest (the build runs it): each marked call must stay an error.
describe("the group's port to the core", () => {
  it("takes only the contract's command names, arguments and events, and gives its replies", async () => {
    const fake = new FakeCore();
    fake.answers.local_session_host = (args) => lanStatus({ connected: true, code: args.code, master: true });
    fake.answers.local_session_clock = () => ({ nowMs: 1400 });
    const core: GroupCore = fake;
    const refused = () => {
      // @ts-expect-error: a name the contract does not have
      void core.invoke('local_session_hots', { code: '123456', name: 'Bass' });
      // @ts-expect-error: an argument of the wrong type
      void core.invoke('local_session_ready', { ready: 'yes' });
      // @ts-expect-error: a required argument left out
      void core.invoke('native_live_socket_open', { id: 'socket' });
      // @ts-expect-error: a command that is not the group's
      void core.invoke('audio_play');
      // @ts-expect-error: an event the group does not hear
      void core.listen('midi-input-message', () => {});
    };
    expect(refused).toBeTypeOf('function');

    const status: LocalSessionStatus = await core.invoke('local_session_host', { code: '123456', name: 'Bass' });
    const clock: number = (await core.invoke('local_session_clock')).nowMs;
    expect([status.code, status.master, clock]).toEqual(['123456', true, 1400]);
    const [hosted] = fake.named('local_session_host');
    expect(hosted.name).toBe('Bass');
  });
});
