// The stand-in web service's core: one route table served on a plain and a TLS listener, a settable clock,
// and faults that tests put on any route. Feature modules (api/*.mjs, live/*.mjs) each export
// `register(service)` and add their routes there; main.mjs loads them all.
import http from 'node:http';
import https from 'node:https';

export class HttpError extends Error {
  constructor(status, body) {
    super(`HTTP ${status}`);
    this.status = status;
    this.body = body;
  }
}

// Wall time minus performance.now(), from Date.now() itself: performance.timeOrigin can be tens of
// milliseconds off the wall clock in a process started on a loaded machine. Date.now() rounds down and is
// read before performance.now(), so no reading exceeds the anchor; one just after a millisecond's tick
// reaches it within microseconds. The tick is known that closely only when the performance.now() read
// before the previous Date.now() is as close; a tick seen across a preemption tells nothing, so two close
// ones are waited for (at most 200 ms).
function wallAnchor() {
  let best = -Infinity;
  let before = performance.now(); // read before the previous Date.now()
  let last = Date.now();
  let previous = performance.now();
  const giveUp = before + 200;
  for (let close = 0; close < 2 && previous < giveUp; ) {
    const wall = Date.now();
    const mono = performance.now();
    best = Math.max(best, wall - mono);
    if (wall !== last && mono - before < 0.02) close += 1;
    last = wall;
    before = previous;
    previous = mono;
  }
  return best;
}

// Wall time as the service sees it: tests skew it to stand for a server whose clock differs from the
// client's.
export class ServiceClock {
  offsetMs = 0;
  fixedMs = null; // a number stops the clock there (tests of the rooms' time rules)
  #anchor = wallAnchor();
  #anchoredAt = performance.now();
  now() {
    return this.fixedMs ?? Date.now() + this.offsetMs;
  }
  // The same with the fractions of a millisecond that clock probes need. Taken anew every few seconds, so
  // that it follows the wall clock when that is slewed or set.
  precise() {
    if (this.fixedMs !== null) return this.fixedMs;
    const mono = performance.now();
    if (mono - this.#anchoredAt > 5000) {
      this.#anchor = wallAnchor();
      this.#anchoredAt = mono;
    }
    return this.#anchor + mono + this.offsetMs;
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// '/live-sessions/:code' -> regular expression with named groups.
function compilePattern(pattern) {
  const source = pattern
    .split('/')
    .map((part) =>
      part.startsWith(':') ? `(?<${part.slice(1)}>[^/]+)` : part.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'),
    )
    .join('/');
  return new RegExp(`^${source}$`);
}

export function sendJson(res, status, value, headers = {}) {
  const body = JSON.stringify(value);
  res.writeHead(status, { 'content-type': 'application/json', 'content-length': Buffer.byteLength(body), ...headers });
  res.end(body);
}

export function sendText(res, status, text, headers = {}) {
  res.writeHead(status, { 'content-type': 'text/plain; charset=utf-8', 'content-length': Buffer.byteLength(text), ...headers });
  res.end(text);
}

export async function readBody(req, limit = 16 * 1024 * 1024) {
  const chunks = [];
  let size = 0;
  for await (const chunk of req) {
    size += chunk.length;
    if (size > limit) throw new HttpError(413, { error: 'body too large' });
    chunks.push(chunk);
  }
  return Buffer.concat(chunks);
}

export async function readJson(req, limit) {
  const bytes = await readBody(req, limit);
  try {
    return JSON.parse(bytes.toString('utf8'));
  } catch {
    throw new HttpError(400, { error: 'invalid JSON' });
  }
}

export class WebService {
  clock = new ServiceClock();
  #routes = [];
  #upgrades = [];
  #decorators = [];
  #faults = new Map(); // 'METHOD /pattern' -> [fault]
  #servers = [];
  #sockets = new Set();

  constructor() {
    this.route('POST', '/_test/faults', async ({ req, res }) => {
      const fault = await readJson(req);
      this.addFault(fault);
      sendJson(res, 200, { ok: true });
    });
    this.route('DELETE', '/_test/faults', ({ res }) => {
      this.#faults.clear();
      sendJson(res, 200, { ok: true });
    });
    this.route('POST', '/_test/clock', async ({ req, res }) => {
      const { offsetMs } = await readJson(req);
      if (typeof offsetMs !== 'number') throw new HttpError(400, { error: 'offsetMs must be a number' });
      this.clock.offsetMs = offsetMs;
      sendJson(res, 200, { ok: true, now: this.clock.now() });
    });
  }

  // handler({ req, res, params, url, service }) writes the answer itself; a thrown HttpError becomes
  // its status with its body as JSON.
  route(method, pattern, handler) {
    this.#routes.push({ key: `${method} ${pattern}`, method, regex: compilePattern(pattern), handler });
  }

  // decorator({ req, res, url, service }) runs before every request is routed (faults included); it may
  // set headers, or answer the request itself and return true.
  decorate(decorator) {
    this.#decorators.push(decorator);
  }

  // handler({ req, socket, head, params, url, service }) takes over the socket of a WebSocket upgrade.
  upgrade(pattern, handler) {
    this.#upgrades.push({ key: `GET ${pattern}`, regex: compilePattern(pattern), handler });
  }

  // { route: 'POST /live-sessions', status?, body? (string sent as it stands), json?, delayMs?, times? }
  // times defaults to 1; 0 keeps the fault until the faults are cleared. A fault with only delayMs delays
  // the real handler.
  addFault(fault) {
    if (typeof fault?.route !== 'string') throw new HttpError(400, { error: 'route must be a string' });
    const list = this.#faults.get(fault.route) ?? [];
    list.push({ times: 1, ...fault });
    this.#faults.set(fault.route, list);
  }

  #takeFault(key) {
    const list = this.#faults.get(key);
    if (!list?.length) return undefined;
    const fault = list[0];
    if (fault.times > 0 && --fault.times === 0) list.shift();
    return fault;
  }

  #match(table, method, pathname) {
    for (const entry of table) {
      if (entry.method !== undefined && entry.method !== method) continue;
      const m = entry.regex.exec(pathname);
      if (m) return { entry, params: { ...m.groups } };
    }
    return undefined;
  }

  async #onRequest(req, res) {
    const url = new URL(req.url, 'http://stand-in');
    for (const decorator of this.#decorators) if (decorator({ req, res, url, service: this })) return;
    const found = this.#match(this.#routes, req.method, url.pathname);
    if (!found) return sendJson(res, 404, { error: 'not found' });
    try {
      const fault = this.#takeFault(found.entry.key);
      if (fault?.delayMs) await sleep(fault.delayMs);
      if (fault?.status !== undefined) {
        if (fault.json !== undefined) return sendJson(res, fault.status, fault.json);
        return sendText(res, fault.status, fault.body ?? '');
      }
      await found.entry.handler({ req, res, params: found.params, url, service: this });
    } catch (error) {
      if (res.headersSent) return res.destroy();
      if (error instanceof HttpError) return sendJson(res, error.status, error.body ?? {});
      console.error(error);
      sendJson(res, 500, { error: 'internal error' });
    }
  }

  #onUpgrade(req, socket, head) {
    const url = new URL(req.url, 'http://stand-in');
    const found = this.#match(this.#upgrades, 'GET', url.pathname);
    if (!found) {
      socket.end('HTTP/1.1 404 Not Found\r\ncontent-length: 0\r\nconnection: close\r\n\r\n');
      return;
    }
    found.entry.handler({ req, socket, head, params: found.params, url, service: this });
  }

  // Listens on loopback; tls = { cert, key } (PEM) makes it HTTPS. Answers the port.
  listen({ port = 0, host = '127.0.0.1', tls } = {}) {
    const handler = (req, res) => void this.#onRequest(req, res);
    const server = tls ? https.createServer({ cert: tls.cert, key: tls.key }, handler) : http.createServer(handler);
    server.on('upgrade', (req, socket, head) => this.#onUpgrade(req, socket, head));
    server.on(tls ? 'secureConnection' : 'connection', (socket) => {
      this.#sockets.add(socket);
      socket.on('close', () => this.#sockets.delete(socket));
    });
    this.#servers.push(server);
    return new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(port, host, () => resolve(server.address().port));
    });
  }

  async close() {
    for (const socket of this.#sockets) socket.destroy();
    await Promise.all(this.#servers.map((server) => new Promise((resolve) => server.close(() => resolve()))));
    this.#servers = [];
  }
}
