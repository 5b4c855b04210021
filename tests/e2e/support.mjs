// Waiting helpers and the MIDI peer shared by the browser and bridge tests.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/**
 * Polls `check` every 50 ms until it gives a truthy value, and returns that value; fails naming `what`
 * (with `detail()` when given) once `timeoutMs` has passed.
 */
export async function until(what, check, timeoutMs = 8000, detail = null) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) assert.fail(`timed out waiting for ${what}${detail ? `: ${JSON.stringify(await detail())}` : ''}`);
    await sleep(50);
  }
}

/**
 * The MIDI peer of tests/midi (GW_MIDI_PEER), a JACK client that records what reaches its input and plays
 * what it is told; it answers each command with one line.
 */
export function startMidiPeer() {
  const bin = process.env.GW_MIDI_PEER;
  if (!bin) throw new Error('GW_MIDI_PEER names the MIDI peer');
  const child = spawn(bin, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = [];
  const waiting = [];
  createInterface({ input: child.stdout }).on('line', (line) => {
    if (waiting.length) waiting.shift()(line);
    else lines.push(line);
  });
  const next = () => (lines.length ? Promise.resolve(lines.shift()) : new Promise((resolve) => waiting.push(resolve)));
  const ask = (line) => {
    child.stdin.write(line + '\n');
    return next();
  };
  return {
    child,
    next,
    ask,
    /** The messages received so far, in hexadecimal. */
    async received() {
      const list = (await ask('received')).slice('received '.length);
      return list === '' ? [] : list.split(';');
    },
  };
}
