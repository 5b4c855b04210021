// The test's side of group_machine.mjs: one band member's computer on a machine of the test's LAN
// (tests/lan/netns-run), driven by JSON lines, and what the group browser tests read of it.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { until } from './support.mjs';

// Each machine plays on its own JACK dummy server into its capture client, which notes when the first
// sound came: a stage whose engine has no output loads no song and so announces none.
export const CAPTURE_OUTPUT = JSON.stringify({
  outputs: [{ id: 'output-1', name: 'Зал', device: 'JACK::gw-first-frame', mode: 'stereo', channels: [0, 1] }],
  metroOutputId: 'output-1',
  defaultStemOutputId: 'output-1',
});

export function testLan() {
  const namespaces = (process.env.GW_LAN_NAMESPACES ?? '').split(' ').filter(Boolean);
  const addresses = (process.env.GW_LAN_ADDRESSES ?? '').split(' ').filter(Boolean);
  return { namespaces, addresses };
}

export function startMachine(ns) {
  const withJack = new URL('../jack/with-jack-server', import.meta.url).pathname;
  const driver = new URL('./group_machine.mjs', import.meta.url).pathname;
  const child = spawn('ip', ['netns', 'exec', ns, withJack, '--', process.execPath, driver], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const replies = new Map();
  child.once('exit', () => {
    for (const reply of replies.values()) reply({ error: 'the machine is gone' });
  });
  createInterface({ input: child.stdout }).on('line', (line) => {
    let value;
    try {
      value = JSON.parse(line);
    } catch {
      return; // the JACK server's own lines
    }
    replies.get(value.id)?.(value);
    replies.delete(value.id);
  });
  let next = 0;
  const ask = async (request) => {
    const id = ++next;
    const reply = await new Promise((resolve) => {
      if (child.exitCode !== null) return resolve({ error: 'the machine is gone' });
      replies.set(id, resolve);
      child.stdin.write(`${JSON.stringify({ id, ...request })}\n`);
    });
    if (reply.error) throw new Error(`${ns}: ${request.op}: ${reply.error}`);
    return reply.ok;
  };
  return {
    ns,
    ask,
    text: (selector) => ask({ op: 'text', selector }),
    async stop() {
      if (child.exitCode !== null) return;
      const gone = new Promise((resolve) => child.once('exit', resolve));
      child.stdin.end();
      await gone;
    },
  };
}

export const arm = (machines) => Promise.all(machines.map((m) => m.ask({ op: 'arm' })));

// The monotonic ms of each machine's first sound after its arm. A wait that ends unmet shows what each
// machine heard and `detail()`.
export function firstSounds(machines, arms, ms = 30_000, detail = null) {
  let heard = [];
  return until(
    'the first sound on every machine',
    async () => {
      heard = await Promise.all(machines.map((m, k) => m.ask({ op: 'first', arm: arms[k] })));
      return heard.every((f) => f !== null) && heard;
    },
    ms,
    async () => ({ heard, ...(detail ? await detail() : {}) }),
  );
}

// What a machine's engine reports, for a failed wait.
const ENGINE_FIELDS = ['playing', 'position', 'duration', 'track_id', 'setlist_active', 'setlist_index', 'setlist_generation', 'error', 'setlist_error'];
export async function engineState(m) {
  const s = (await m.ask({ op: 'invoke', cmd: 'audio_status', args: {} }).catch(() => null))?.ok;
  return s ? Object.fromEntries(ENGINE_FIELDS.map((k) => [k, s[k]])) : null;
}

export const spreadText = (firsts) => {
  const least = Math.min(...firsts);
  return `${(Math.max(...firsts) - least).toFixed(3)} ms (${firsts.map((f) => (f - least).toFixed(3)).join(', ')})`;
};

export const playWord = async (m) => (await m.text('.pf-play span')).join('');
// The stage's place in the song, in seconds, as its progress bar reports it.
export const position = async (m) =>
  Number(await m.ask({ op: 'eval', fn: `() => document.querySelector('.pf-progress').getAttribute('aria-valuenow')` }));
export const confirmed = async (m, word) => (await m.text('.group-confirm')).includes(word);

// Joins the group of `code` from a panel already set to the joining method.
export async function joinByCode(m, code, what = 'the member joined') {
  await m.ask({ op: 'click', role: 'button', name: 'Присоединиться' });
  await m.ask({ op: 'fill', placeholder: '000 000', value: code });
  await m.ask({ op: 'click', role: 'button', name: 'Подключиться' });
  await until(what, () => confirmed(m, 'Подключено'), 30_000);
}
