// One computer of the test's LAN: starts `gigwarden --serve` on its machine (run it with `ip netns exec`)
// and relays between the test and the program. Reads JSON lines on stdin:
//   {"id": n, "cmd": name, "args": {...}}   -> {"id": n, "answer": {...}}
//   {"id": n, "clock": true}                -> {"id": n, "nowMs": native ms, "monoMs": the machine's
//                                              monotonic ms at that reading (midpoint of the fastest of 5)}
// and writes {"event": payload} for every "local-session-event". Its first line is {"ready": true}.
// argv[2]: the program's clock shift in ms (GW_TEST_CLOCK_SHIFT_MS).
import { createInterface } from 'node:readline';
import { startServer } from '../e2e/serve.mjs';

const server = await startServer({ env: { GW_TEST_CLOCK_SHIFT_MS: process.argv[2] ?? '0' } });
const out = (value) => process.stdout.write(`${JSON.stringify(value)}\n`);
const socket = new WebSocket(`${server.origin.replace('http', 'ws')}/bridge?token=${server.token}`);
socket.addEventListener('message', (m) => {
  const frame = JSON.parse(m.data);
  if (frame.event === 'local-session-event') out({ event: frame.payload });
});
await new Promise((resolve, reject) => {
  socket.addEventListener('open', resolve);
  socket.addEventListener('error', reject);
});

const monoMs = () => Number(process.hrtime.bigint()) / 1e6;  // CLOCK_MONOTONIC: one clock for every namespace

async function clock() {
  let best = null;
  for (let i = 0; i < 5; i++) {
    const before = monoMs();
    const answer = await server.invoke('local_session_clock', {});
    const after = monoMs();
    if (!best || after - before < best.rtt) best = { rtt: after - before, nowMs: answer.ok.nowMs, monoMs: (before + after) / 2 };
  }
  return best;
}

let stopping = false;
async function stop() {
  if (stopping) return;
  stopping = true;
  socket.close();
  await server.stop();
  process.exit(0);
}
process.on('SIGTERM', stop);
createInterface({ input: process.stdin })
  .on('line', async (line) => {
    const request = JSON.parse(line);
    if (request.clock) {
      const c = await clock();
      out({ id: request.id, nowMs: c.nowMs, monoMs: c.monoMs, rtt: c.rtt });
    } else {
      out({ id: request.id, answer: await server.invoke(request.cmd, request.args) });
    }
  })
  .on('close', stop);
out({ ready: true });
