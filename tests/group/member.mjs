// One band member on a machine of the test's LAN (run it with `ip netns exec` under
// tests/jack/with-jack-server, whose private JACK server it shares with its two processes):
//   - gw_first_frame ($GW_FIRST_FRAME), the member's output device, noting the first non-silent frame;
//   - `gigwarden --serve` with its clock shifted by argv[2] ms;
//   - a loopback forwarder: the program reaches the room service only on loopback, so 127.0.0.1:<port>
//     here is piped to argv[3] (host:port of the service's relay for this member on the test's LAN); when
//     argv[4] names the relay of the service's TLS port, a second forwarder pipes to it, and the program
//     trusts the test CA argv[5]; argv[6], a JSON object, adds to the program's environment.
// Reads JSON lines on stdin and answers each with its id:
//   {"id", "cmd", "args"}   -> {"id", "answer"}                  a command through the bridge
//   {"id", "clock": NAME}   -> {"id", "nowMs", "monoMs", "rtt"}  NAME's native reading ("audio_clock" or
//                              "local_session_clock") and the machine's monotonic ms at it (fastest of 5)
//   {"id", "arm": true}     -> {"id", "arm": n}                  the next first frame is reported, as arm n
//   {"id", "seam": true}    -> {"id", "seam": n}                 the next seam between two songs whose frames
//                              name themselves is reported, as seam n
//   {"id", "restart": SIG}  -> {"id", "pid"}                     ends the program with SIG unless it ended
//                              already, then starts it again on the same capture client and forwarder
// and writes {"event", "payload"} for every event of the bridge, {"first": monotonic ms, "arm": n} for
// the first non-silent frame after arm n, and {"seam": {at: monotonic ms, last, gap, first, lost, lostNear}, "n": n}
// for seam n (gw_first_frame's figures: lost, the frames the member's server lost while the seam was watched). Its first line is {"ready": true, "roomPort": port, "roomTlsPort": port or null}.
import { spawn } from 'node:child_process';
import { rm } from 'node:fs/promises';
import net from 'node:net';
import { createInterface } from 'node:readline';
import { startServer } from '../e2e/serve.mjs';

const [shiftMs = '0', relay = '', tlsRelay = '', ca = '', extraEnv = '{}'] = process.argv.slice(2);
const out = (value) => process.stdout.write(`${JSON.stringify(value)}\n`);

const listener = spawn(process.env.GW_FIRST_FRAME, ['--name', 'gw-first-frame'], { stdio: ['pipe', 'pipe', 'inherit'] });
const heard = createInterface({ input: listener.stdout });
const ready = await new Promise((resolve, reject) => {
  listener.once('exit', (code) => reject(new Error(`gw_first_frame exited with ${code}`)));
  heard.once('line', resolve);
});
const [word, client] = ready.split(' ');
if (word !== 'READY') throw new Error(`gw_first_frame: ${ready}`);
heard.on('line', (line) => {
  const [kind, usecs, , arm, callbackUs] = line.split(' ');
  if (kind === 'FIRST') out({ first: Number(usecs) / 1000, arm: Number(arm), callback: Number(callbackUs) / 1000 });
  if (kind === 'SEAM') {
    const [, at, last, gap, first, n, lost, lostNear] = line.split(' ');
    out({ seam: { at: Number(at) / 1000, last: Number(last), gap: Number(gap), first: Number(first), lost: Number(lost),
      lostNear: Number(lostNear) }, n: Number(n) });
  }
});

// A forwarder: one upstream connection per accepted one, torn down together.
async function forward(to) {
  const forwarder = net.createServer((local) => {
    const [host, port] = to.split(':');
    const upstream = net.connect(Number(port), host);
    // A network forwards each packet as it comes: no hop of ours may hold a small one back (Nagle).
    local.setNoDelay(true);
    upstream.setNoDelay(true);
    local.pipe(upstream).pipe(local);
    const end = () => { local.destroy(); upstream.destroy(); };
    local.on('error', end).on('close', end);
    upstream.on('error', end).on('close', end);
  });
  await new Promise((resolve) => forwarder.listen(0, '127.0.0.1', resolve));
  return forwarder;
}
const forwarder = await forward(relay);
const tlsForwarder = tlsRelay ? await forward(tlsRelay) : null;

// The program and its bridge socket; a restart replaces both.
let server;
let socket;
async function startProgram() {
  server = await startServer({
    env: { GW_TEST_CLOCK_SHIFT_MS: shiftMs, ...(ca ? { GW_TEST_TRUST_ROOTS: ca } : {}), ...JSON.parse(extraEnv) },
  });
  // The test sees how the program ended (a crash shows here), as an event of its own.
  const { child } = server;
  child.once('exit', (code, signal) => out({ event: 'program-exit', payload: { pid: child.pid, code, signal } }));
  socket = new WebSocket(`${server.origin.replace('http', 'ws')}/bridge?token=${server.token}`);
  socket.addEventListener('message', (m) => {
    const frame = JSON.parse(m.data);
    if (frame.event) out({ event: frame.event, payload: frame.payload });
  });
  await new Promise((resolve, reject) => {
    socket.addEventListener('open', resolve);
    socket.addEventListener('error', reject);
  });
}
await startProgram();

const programRunning = () => server.child.exitCode === null && server.child.signalCode === null;

// A program killed by the test is gone without its folder being removed; a running one gets `sig`.
async function restart(sig) {
  const old = server;
  socket.close();
  if (programRunning()) {
    const gone = new Promise((resolve) => old.child.once('exit', resolve));
    old.child.kill(sig);
    await gone;
  }
  await rm(old.home, { recursive: true, force: true });
  await startProgram();
  return server.child.pid;
}

const monoMs = () => Number(process.hrtime.bigint()) / 1e6;  // CLOCK_MONOTONIC, as JACK's clock

async function clock(name) {
  let best = null;
  for (let i = 0; i < 5; i++) {
    const before = monoMs();
    const answer = await server.invoke(name, {});
    const after = monoMs();
    if (!answer.ok) throw new Error(`${name}: ${JSON.stringify(answer)}`);
    if (!best || after - before < best.rtt) best = { ...answer.ok, rtt: after - before, monoMs: (before + after) / 2 };
  }
  return best;
}

let arms = 0;
let seams = 0;
let stopping = false;
async function stop() {
  if (stopping) return;
  stopping = true;
  socket.close();
  forwarder.close();
  tlsForwarder?.close();
  if (programRunning()) await server.stop();
  else await rm(server.home, { recursive: true, force: true });
  listener.stdin.end();
  process.exit(0);
}
process.on('SIGTERM', stop);
createInterface({ input: process.stdin })
  .on('line', async (line) => {
    const request = JSON.parse(line);
    if (request.clock) {
      out({ id: request.id, ...(await clock(request.clock)) });
    } else if (request.restart) {
      out({ id: request.id, pid: await restart(request.restart) });
    } else if (request.arm) {
      listener.stdin.write('ARM\n');
      out({ id: request.id, arm: ++arms });
    } else if (request.seam) {
      listener.stdin.write('SEAM\n');
      out({ id: request.id, seam: ++seams });
    } else if (!programRunning()) {
      // The test killed it: a command finds nobody, as the page of a crashed program would.
      out({ id: request.id, answer: { error: 'program gone' } });
    } else {
      // A program that dies under a command answers with how it went, and its end still shows as an event.
      const answer = await server.invoke(request.cmd, request.args).catch((error) => ({ error: `program gone: ${error.cause ?? error}` }));
      out({ id: request.id, answer });
    }
  })
  .on('close', stop);
out({ ready: true, roomPort: forwarder.address().port, roomTlsPort: tlsForwarder?.address().port ?? null, client,
  pid: server.child.pid });
