// Programs on the machines of the test's LAN, each driven through member.mjs.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

// Each program has a JACK dummy server of its own on its machine.
export function startMember(ns, shiftMs = 0) {
  const withJack = new URL('../jack/with-jack-server', import.meta.url).pathname;
  const member = new URL('./member.mjs', import.meta.url).pathname;
  const child = spawn('ip', ['netns', 'exec', ns, withJack, '--', process.execPath, '--experimental-websocket', member,
    String(shiftMs)], { stdio: ['pipe', 'pipe', 'inherit'] });
  const events = [];
  const replies = new Map();
  let ready;
  const started = new Promise((resolve) => { ready = resolve; });
  createInterface({ input: child.stdout }).on('line', (line) => {
    const value = JSON.parse(line);
    if (value.ready) ready();
    else if ('event' in value) events.push(value.event);
    else replies.get(value.id)?.(value);
  });
  let next = 0;
  const ask = (request) => new Promise((resolve) => {
    const id = ++next;
    replies.set(id, resolve);
    child.stdin.write(`${JSON.stringify({ id, ...request })}\n`);
  });
  return {
    events,
    started,
    async invoke(cmd, args) {
      return (await ask({ cmd, args })).answer;
    },
    // The monotonic instant (ms) of the machine at which this program's native clock reads `nativeMs`,
    // and the round trip of the reading it rests on (the instant is exact to half of it).
    async monotonicAt(nativeMs) {
      const c = await ask({ clock: true });
      return { at: c.monoMs + (nativeMs - c.nowMs), rtt: c.rtt };
    },
    // The first event from index `from` on that passes `match`, and its index; waits up to `ms`.
    async event(match, from = 0, ms = 30_000) {
      for (const end = Date.now() + ms; Date.now() < end; await new Promise((r) => setTimeout(r, 10))) {
        const i = events.findIndex((e, k) => k >= from && match(e));
        if (i >= 0) return [events[i], i];
      }
      throw new Error(`no matching event within ${ms} ms on ${ns}`);
    },
    async stop() {
      if (child.exitCode !== null) return;
      const gone = new Promise((resolve) => child.once('exit', resolve));
      child.stdin.end();
      await gone;
    },
  };
}
