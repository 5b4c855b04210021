// Starts `gigwarden --serve` on a free port with its data and cache in a fresh folder, and waits for
// its one "serving" line.
import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

const startTimeoutMs = 30_000;

// True when the JACK server named in `env` takes a client and lists its ports, else what failed. A server
// that is not running is not started for the question.
function jackAnswers(env) {
  return new Promise((resolve) => {
    const options = { env: { ...env, JACK_NO_START_SERVER: '1' }, timeout: 20_000 };
    execFile('jack_lsp', [], options, (error, _stdout, stderr) => {
      resolve(error ? stderr.trim() || error.message : true);
    });
  });
}

// `env` adds to the program's environment; a member set to undefined removes that variable.
export async function startServer({ env: extraEnv = {} } = {}) {
  const app = process.env.GIGWARDEN_BIN;
  if (!app) throw new Error('GIGWARDEN_BIN names the program under test');
  const home = await mkdtemp(join(tmpdir(), 'gw-serve-'));
  const env = {
    ...process.env,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CACHE_HOME: join(home, 'cache'),
    XDG_CONFIG_HOME: join(home, 'config'),
  };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  for (const [name, value] of Object.entries(extraEnv)) {
    if (value === undefined) delete env[name];
    else env[name] = value;
  }
  const server = await new Promise((resolve, reject) => {
    const child = spawn(app, ['--serve', '--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'], env });
    const timer = setTimeout(() => reject(new Error('no "serving" line in time')), startTimeoutMs);
    child.once('exit', (code) => reject(new Error(`gigwarden --serve exited early with ${code}`)));
    createInterface({ input: child.stdout }).on('line', (line) => {
      const m = /^serving (http:\/\/127\.0\.0\.1:(\d+))\/\?token=([0-9a-f]{64})$/.exec(line);
      if (!m) return;
      clearTimeout(timer);
      resolve({ child, url: line.slice('serving '.length), origin: m[1], token: m[3] });
    });
  });
  // How the program ended, should it end under a test: a refused request then says so.
  let ended = null;
  const exited = new Promise((resolve) =>
    server.child.once('exit', (code, signal) => {
      ended = signal ? `the program was ended by ${signal}` : `the program exited with ${code}`;
      resolve(code ?? signal);
    }),
  );
  return {
    ...server,
    home,
    // POST /invoke: the answer object, {"ok": value} or {"error": text}.
    invoke(cmd, args) {
      return this.invokeText(JSON.stringify(args === undefined ? { cmd } : { cmd, args }));
    },
    // The same with the request body as written (numbers such as 2.0 that JavaScript cannot write).
    async invokeText(body) {
      let response;
      try {
        response = await fetch(server.origin + '/invoke', {
          method: 'POST',
          headers: { Authorization: `Bearer ${server.token}` },
          body,
        });
      } catch (error) {
        // A program that died refuses the connection a moment before its exit is reported.
        await new Promise((resolve) => setTimeout(resolve, 100));
        throw ended ? new Error(`${error.message}: ${ended}`) : error;
      }
      return response.json();
    },
    // SIGTERM, then the exit code (the signal's name if one ended it). A JACK server that answered before
    // must still answer once the program is gone: a client that vanished without closing leaves the
    // server waiting for it.
    async stop() {
      const jack = env.JACK_DEFAULT_SERVER;
      const answeredBefore = jack ? (await jackAnswers(env)) === true : false;
      server.child.kill('SIGTERM');
      const code = await exited;
      try {
        if (answeredBefore) {
          const after = await jackAnswers(env);
          assert.ok(after === true, `the JACK server ${jack} no longer answers after the program ended: ${after}`);
        }
      } finally {
        await rm(home, { recursive: true, force: true });
      }
      return code;
    },
  };
}
