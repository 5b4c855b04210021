// One band member's computer for the group browser tests, run inside a machine of the test's LAN with
// its own JACK dummy server: `gigwarden --serve` and chromium on its page. It takes one JSON request a
// line on stdin and answers each with one line: {id, ok} or {id, error}.
//   {op: "start", items, width, height, relay, firstFrame}
//                                         plants stored data and loads the front end; with `relay`
//                                         (host:port of the test's web service) the program's web service
//                                         is a forwarder to it on this machine's loopback port 8787 (plain
//                                         sockets go to loopback only); with `firstFrame` a capture client
//                                         "gw-first-frame" runs on this machine's JACK server, to be the
//                                         program's output
//   {op: "arm"}                           the next first frame the capture hears is reported for this arm
//   {op: "first", arm}                    monotonic ms of the first frame heard after `arm`, or null
//   {op: "invoke", cmd, args}             a command through the program's bridge
//   {op: "click", role, name, within}     clicks the element with that role and accessible name
//   {op: "clickCss", selector}            clicks the first element the selector finds
//   {op: "fill", placeholder, value}      types into the field with that placeholder
//   {op: "text", selector}                the text of every element the selector finds
//   {op: "eval", fn, arg}                 runs `fn` (a function's source) in the page
//   {op: "key", key}                      presses a key
//   {op: "viewport", width, height}
//   {op: "shot", name}                    a screenshot under tests/out/
import { spawn } from 'node:child_process';
import { mkdir } from 'node:fs/promises';
import net from 'node:net';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { openBrowser } from './browser.mjs';

const outDir = join(dirname(fileURLToPath(import.meta.url)), '..', 'out');
let b = null;
let capture = null;
let forwarder = null;
const firsts = new Map(); // arm -> monotonic ms
let arms = 0;

// JACK's frame time of the first loud frame, on CLOCK_MONOTONIC (shared by every namespace of the machine).
async function startCapture() {
  const child = spawn(process.env.GW_FIRST_FRAME, ['--name', 'gw-first-frame'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: child.stdout });
  const ready = await new Promise((resolve, reject) => {
    child.once('exit', (code) => reject(new Error(`gw_first_frame exited with ${code}`)));
    lines.once('line', resolve);
  });
  if (!ready.startsWith('READY ')) throw new Error(`gw_first_frame: ${ready}`);
  lines.on('line', (line) => {
    const [kind, usecs, , arm] = line.split(' ');
    if (kind === 'FIRST') firsts.set(Number(arm), Number(usecs) / 1000);
  });
  return child;
}

// The page may reach a plain web service only at the local development address, which is free in each
// machine's own namespace.
const LOCAL_SERVICE_PORT = 8787;

// Each connection to the loopback port is piped to the relay; a cut link shows as the relay's failure.
async function startForwarder(relay) {
  const [host, port] = relay.split(':');
  const server = net.createServer((local) => {
    const upstream = net.connect(Number(port), host);
    // A network forwards each packet as it comes: no hop of ours may hold a small one back (Nagle).
    local.setNoDelay(true);
    upstream.setNoDelay(true);
    local.pipe(upstream).pipe(local);
    const end = () => {
      local.destroy();
      upstream.destroy();
    };
    local.on('error', end).on('close', end);
    upstream.on('error', end).on('close', end);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(LOCAL_SERVICE_PORT, '127.0.0.1', resolve);
  });
  return server;
}

async function handle(r) {
  switch (r.op) {
    case 'start': {
      if (r.firstFrame) capture = await startCapture();
      const env = {};
      if (r.relay) {
        forwarder = await startForwarder(r.relay);
        env.GW_TEST_WEB_SERVICE = `http://127.0.0.1:${forwarder.address().port}/api`;
      }
      b = await openBrowser({ width: r.width ?? 1280, height: r.height ?? 800, env });
      await b.start(r.items ?? {});
      return true;
    }
    case 'arm':
      capture.stdin.write('ARM\n');
      return ++arms;
    case 'first':
      return firsts.get(r.arm) ?? null;
    case 'invoke':
      return b.server.invoke(r.cmd, r.args);
    case 'click': {
      const scope = r.within ? b.page.locator(r.within) : b.page;
      await scope.getByRole(r.role, { name: r.name, exact: r.exact ?? false }).first().click();
      return true;
    }
    case 'clickCss':
      await b.page.locator(r.selector).first().click();
      return true;
    case 'fill':
      await b.page.getByPlaceholder(r.placeholder).fill(r.value);
      return true;
    case 'text':
      return b.page.locator(r.selector).allTextContents();
    case 'eval':
      return b.page.evaluate(`(${r.fn})(${JSON.stringify(r.arg ?? null)})`);
    case 'key':
      await b.page.keyboard.press(r.key);
      return true;
    case 'viewport':
      await b.page.setViewportSize({ width: r.width, height: r.height });
      return true;
    case 'shot': {
      await mkdir(outDir, { recursive: true });
      const path = join(outDir, `${r.name}.png`);
      await b.page.screenshot({ path });
      return path;
    }
    case 'errors':
      return b.pageErrors;
    default:
      throw new Error(`unknown request ${r.op}`);
  }
}

const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  const request = JSON.parse(line);
  try {
    const ok = await handle(request);
    process.stdout.write(`${JSON.stringify({ id: request.id, ok })}\n`);
  } catch (error) {
    process.stdout.write(`${JSON.stringify({ id: request.id, error: String(error?.message ?? error) })}\n`);
  }
}
await b?.close();
forwarder?.close();
capture?.stdin.end();
