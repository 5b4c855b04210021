// The web service's stand-ins for the browser tests: the HTTPS storage peer for the bytes and the stand-in
// web service (tools/webservice) in front of it, both with certificates of one throw-away authority that
// the program trusts through GW_TEST_TRUST_ROOTS and the browser is told to accept.
import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const tools = join(here, '..', '..', 'tools');

function firstLine(child, what) {
  return new Promise((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`${what} exited with ${code}`)));
    createInterface({ input: child.stdout }).once('line', resolve);
  });
}

export async function startStandIns(home) {
  const certs = join(home, 'certs');
  execFileSync(join(tools, 'storage', 'make-test-certs'), [certs]);
  const root = join(home, 'storage');
  await mkdir(root, { recursive: true });
  const bin = process.env.GW_STORAGE_BIN;
  if (!bin) throw new Error('GW_STORAGE_BIN names the stand-in storage server');
  const storage = spawn(bin, ['--cert', join(certs, 'server.pem'), '--key', join(certs, 'server.key'), '--root', root], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  const storageLine = await firstLine(storage, 'gw_storage');
  const storagePort = Number(/https=(\d+)/.exec(storageLine)[1]);
  const service = spawn(process.execPath, [join(tools, 'webservice', 'main.mjs'), '--tls-dir', certs, '--exit-with-stdin'], {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const ports = JSON.parse(await firstLine(service, 'the stand-in web service'));
  const origin = `https://127.0.0.1:${ports.https}`;
  const control = `http://127.0.0.1:${ports.http}`;
  const call = async (method, path, body) => {
    const reply = await fetch(control + path, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await reply.text();
    if (!reply.ok) throw new Error(`${method} ${path}: ${reply.status} ${text}`);
    return text ? JSON.parse(text) : null;
  };
  await call('POST', '/_test/storage', { base: `https://127.0.0.1:${storagePort}`, root });
  return {
    root,
    base: `${origin}/api`,
    // The same routes over plain HTTP, for calls the test makes itself.
    plainBase: `${control}/api`,
    env: { GW_TEST_WEB_SERVICE: `${origin}/api`, GW_TEST_TRUST_ROOTS: join(certs, 'ca.pem') },
    call,
    code: async (email) => (await call('GET', `/_test/auth/code?email=${encodeURIComponent(email)}`)).code,
    sessions: (email) => call('GET', `/_test/auth/sessions?email=${encodeURIComponent(email)}`),
    audio: (email) => call('GET', `/_test/audio?email=${encodeURIComponent(email)}`),
    fault: (fault) => call('POST', '/_test/faults', fault),
    /** The stored object of an entry. */
    object: (entry) => join(root, 'uploads', entry.key),
    stop() {
      service.stdin.end();
      storage.kill('SIGTERM');
    },
  };
}

/**
 * Makes the served page speak as the desktop window does, so that its folder chooser can be answered:
 * window operations are answered here (`dialog:open` with the next folder of `window.__testFolders`, the
 * rest with null); commands and the protect operation go to the program over the bridge's WebSocket.
 */
export function windowShim({ webService }) {
  if (document.contentType !== 'text/html') return;
  const token = new URLSearchParams(location.search).get('token');
  const url = `ws://${location.host}/bridge${token ? `?token=${encodeURIComponent(token)}` : ''}`;
  const listeners = new Set();
  const closers = new Set();
  let pending = [];
  let closed = false;
  const socket = new WebSocket(url);
  socket.onopen = () => {
    const frames = pending;
    pending = null;
    for (const frame of frames) socket.send(frame);
  };
  socket.onmessage = (event) => {
    let message;
    try {
      message = JSON.parse(event.data);
    } catch {
      return;
    }
    for (const listener of [...listeners]) listener(message);
  };
  socket.onclose = () => {
    closed = true;
    for (const closer of [...closers]) closer();
  };
  window.__testFolders = [];
  const answer = (message) => setTimeout(() => listeners.forEach((listener) => listener(message)), 0);
  Object.defineProperty(window, '__GIGWARDEN_IPC__', {
    value: Object.freeze({
      transport: 'window',
      webService,
      post(frame) {
        const message = JSON.parse(frame);
        if (message.op && !message.op.startsWith('secret:')) {
          answer({ id: message.id, ok: message.op === 'dialog:open' ? (window.__testFolders.shift() ?? null) : null });
          return;
        }
        if (closed) throw new Error('the connection to Gigwarden is closed');
        if (pending) pending.push(frame);
        else socket.send(frame);
      },
      subscribe(onMessage, onClosed) {
        listeners.add(onMessage);
        if (onClosed) closers.add(onClosed);
        return () => {
          listeners.delete(onMessage);
          closers.delete(onClosed);
        };
      },
    }),
    writable: false,
    configurable: false,
  });
}

/** A WAV file of `seconds` of a tone: real audio the program can hash, send and fetch. */
export async function writeWav(path, seconds, hz) {
  const rate = 22050;
  const samples = Math.round(rate * seconds);
  const data = Buffer.alloc(samples * 2);
  for (let i = 0; i < samples; i++) data.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * hz * i) / rate)), i * 2);
  const head = Buffer.alloc(44);
  head.write('RIFF', 0);
  head.writeUInt32LE(36 + data.length, 4);
  head.write('WAVEfmt ', 8);
  head.writeUInt32LE(16, 16);
  head.writeUInt16LE(1, 20);
  head.writeUInt16LE(1, 22);
  head.writeUInt32LE(rate, 24);
  head.writeUInt32LE(rate * 2, 28);
  head.writeUInt16LE(2, 32);
  head.writeUInt16LE(16, 34);
  head.write('data', 36);
  head.writeUInt32LE(data.length, 40);
  const bytes = Buffer.concat([head, data]);
  await writeFile(path, bytes);
  return sha256(bytes);
}

export const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
export const fileSum = async (path) => sha256(await readFile(path));
