// The test's LAN (see netns-run) and raw peers started on its machines.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

export function testLan() {
  const split = (name) => (process.env[name] ?? '').split(' ').filter(Boolean);
  const namespaces = split('GW_LAN_NAMESPACES');
  if (namespaces.length < 2) throw new Error('run this test through tests/lan/netns-run');
  return { namespaces, addresses: split('GW_LAN_ADDRESSES'), broadcast: process.env.GW_LAN_BROADCAST };
}

// raw_peer.mjs on machine `ns` (its namespace name). Every output line is kept; `next` waits for the
// first one not yet taken that passes `match`.
export function startPeer(ns, args) {
  const child = spawn('ip', ['netns', 'exec', ns, process.execPath, new URL('./raw_peer.mjs', import.meta.url).pathname,
    ...args], { stdio: ['pipe', 'pipe', 'inherit'] });
  const seen = [];
  let taken = 0;
  const waiters = new Set();
  let exited = false;
  createInterface({ input: child.stdout }).on('line', (line) => {
    seen.push(line);
    for (const wake of waiters) wake();
  });
  child.on('exit', () => {
    exited = true;
    for (const wake of waiters) wake();
  });
  return {
    child,
    seen,
    // The next output line from where the last `next` stopped; null when none came within `ms`.
    next(ms = 20_000) {
      return new Promise((resolve) => {
        const check = () => {
          if (taken < seen.length) {
            cleanup();
            resolve(seen[taken++]);
          } else if (exited) {
            cleanup();
            resolve(null);
          }
        };
        const timer = setTimeout(() => {
          cleanup();
          resolve(null);
        }, ms);
        const cleanup = () => {
          clearTimeout(timer);
          waiters.delete(check);
        };
        waiters.add(check);
        check();
      });
    },
    // Output lines up to the first that contains `part` (included); stops early at END.
    async until(part, ms = 20_000) {
      const lines = [];
      for (;;) {
        const line = await this.next(ms);
        if (line === null) return lines;
        lines.push(line);
        if (line.includes(part) || line === 'END') return lines;
      }
    },
    send(text) {
      child.stdin.write(`SEND ${text}\n`);
    },
    // The peer process dies as a crashed or switched-off computer's would: no goodbye.
    kill() {
      child.kill('SIGKILL');
    },
    async stop() {
      if (exited) return;
      const gone = new Promise((resolve) => child.once('exit', resolve));
      child.kill('SIGTERM');
      await gone;
    },
  };
}
