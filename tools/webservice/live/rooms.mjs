// Live-session rooms: POST /live-sessions makes a room (a code and its master token), the WebSocket
// /live-sessions/ws joins one. The rules beside the relays (replies to a joint start's steps, their
// delay or refusal, the faults) are this stand-in's own choices; README.md lists them.
import crypto from 'node:crypto';
import { HttpError, readJson, sendJson } from '../server.mjs';
import { acceptUpgrade, encodeFrame, OP, WsConnection } from './ws.mjs';

const REPLIES = {
  prepare_start: 'start_prepared',
  commit_start: 'start_committed',
  release_start: 'start_released',
  confirm_start: 'start_confirmation',
};

const REQUESTS = Object.fromEntries(Object.entries(REPLIES).map(([request, reply]) => [reply, request]));

const isObject = (v) => typeof v === 'object' && v !== null && !Array.isArray(v);
const isIndex = (v) => Number.isSafeInteger(v) && v >= 0;
const protocolOf = (text) => (/^\d{1,3}$/.test(text ?? '') ? Number(text) : 0);

// A client places a commit's execute time 1000 ms ahead by its estimate of this clock, which may be off by
// part of a round trip: the upper bound allows for that.
const CLOCK_TOLERANCE_MS = 50;

// A joint start's steps, held per command id: a prepare stands 3000 ms; a commit needs that prepare and
// an execute time 200 to 1050 ms ahead; a release needs the agreed start at least 200 ms ahead and then
// relays the command with that time. A commit that is not `deferred` (the page's own two-phase start) is
// released at once. A confirmation follows the room's confirmation rule. Answers a refusal text, or
// nothing when the step is taken.
function startStep(room, m, now) {
  const id = m.command_id;
  if (typeof id !== 'string') return 'Запрос запуска без command_id';
  for (const [key, p] of room.pending) if (p.until < now) room.pending.delete(key);
  switch (m.type) {
    case 'prepare_start':
      if (!isObject(m.action)) return 'Запрос запуска без действия';
      room.pending.set(id, { action: m.action, until: now + 3000 });
      return undefined;
    case 'commit_start': {
      const at = m.execute_at;
      if (!Number.isFinite(at) || at - now < 200 || at - now > 1000 + CLOCK_TOLERANCE_MS) return 'срок согласованного запуска устарел';
      const pending = room.pending.get(id);
      if (!pending) return 'согласование запуска отменено или устарело';
      room.pending.delete(id);
      const agreed = { action: { ...pending.action, executeAt: at }, until: at, applied: false };
      room.agreed.set(id, agreed);
      if (m.deferred !== true) release(room, id, agreed);
      return undefined;
    }
    case 'release_start': {
      const agreed = room.agreed.get(id);
      if (!agreed || agreed.applied || agreed.until - now < 200) return 'согласованный старт отменён или его срок устарел';
      release(room, id, agreed);
      return undefined;
    }
    case 'confirm_start':
      return confirm(room, id, now);
  }
  return undefined;
}

function release(room, id, agreed) {
  agreed.applied = true;
  room.snapshot = { type: 'command', command_id: id, action: agreed.action };
  room.reports.clear();
  room.broadcast(room.snapshot);
}

// Whether a member's transition report fits the room's last command.
function reportMatches(command, r) {
  const a = command?.action;
  const q = a?.queue;
  if (!isObject(a) || a.confirmationRequired !== true || a.playing !== true || q?.autoAdvance !== true) return false;
  if (isObject(command.queue_abort)) return false;
  if (typeof command.command_id !== 'string' || command.command_id !== r.runId) return false;
  if (typeof q.id !== 'string' || q.id !== r.planId) return false;
  if (!isIndex(a.entryIndex) || !isIndex(r.entryIndex) || r.entryIndex < a.entryIndex) return false;
  const entries = q.entries;
  return Array.isArray(entries) && entries.length > r.entryIndex && entries[r.entryIndex]?.entryId === r.entryId;
}

function recordTransition(room, member, m, now) {
  const report = { runId: m.runId, planId: m.planId, entryId: m.entryId, entryIndex: m.entryIndex, receivedAt: now };
  if (!room.snapshot || !reportMatches(room.snapshot, report)) return;
  const old = room.reports.get(member.id);
  if (old && old.runId === report.runId && old.entryIndex > report.entryIndex) return;
  room.reports.set(member.id, report);
}

// The planned start of queue entry n, when the plan gives one.
function plannedStart(action, n) {
  const entries = action.queue.entries;
  const g = action.entryIndex;
  if (!(g < n && n < entries.length) || typeof action.executeAt !== 'number') return undefined;
  let t = action.executeAt;
  for (let i = g; i < n; ++i) {
    const e = entries[i];
    const from = i === g ? action.position : e.startSeconds;
    const rate = e.rate ?? 1;
    if (typeof e.loopStartSeconds === 'number') return undefined;
    if (![e.durationSeconds, from, rate, e.breakAfterSec ?? 0].every((x) => typeof x === 'number')) return undefined;
    t += ((e.durationSeconds - from) / rate) * 1000 + (e.breakAfterSec ?? 0) * 1000;
  }
  return Number.isFinite(t) ? t : undefined;
}

function transition(room, command, now) {
  if (room.members.size === 0 || room.reports.size === 0) return null;
  let n;
  for (const member of room.members.values()) {
    const r = room.reports.get(member.id);
    if (!r || !reportMatches(command, r) || r.receivedAt > now || now - r.receivedAt > 700) return null;
    n = n === undefined ? r.entryIndex : Math.min(n, r.entryIndex);
  }
  const t = plannedStart(command.action, n);
  const entryId = command.action.queue.entries[n]?.entryId;
  if (t === undefined || now < t - 3500 || now > t + 100 || typeof entryId !== 'string') return null;
  return { entryId, entryIndex: n, executeAt: t };
}

// The room's confirmation of the master's run: checks as the LAN master's, valid 1500 ms, sent to
// everybody as "start_confirmed".
function confirm(room, runId, now) {
  const c = room.snapshot;
  if (!c) return 'Старт ещё не опубликован';
  const a = c.action;
  if (c.command_id !== runId || !isObject(a) || a.confirmationRequired !== true || a.playing !== true ||
      a.queue?.autoAdvance !== true || isObject(c.queue_abort)) {
    return 'Подтверждение относится к отменённому или другому запуску';
  }
  if (isObject(c.confirmation)) {
    if (!(c.confirmation.validUntil > now)) return 'Связь с группой потеряна. После подключения подготовьте сет-лист заново.';
  } else if (!(typeof a.executeAt === 'number' && a.executeAt - now >= 200)) {
    return 'Подтверждение общего запуска опоздало';
  }
  const confirmation = {
    type: 'start_confirmed',
    runId,
    planId: a.queue.id ?? null,
    validUntil: now + 1500,
    transition: transition(room, c, now),
  };
  c.confirmation = confirmation;
  room.broadcast(confirmation);
  return undefined;
}

class Room {
  members = new Map(); // participant id -> member
  snapshot = null; // the master's last command
  attempts = 0; // upgrade requests for this code, refused ones included
  attemptTimes = []; // when each came, in ms of the machine's monotonic clock
  pending = new Map(); // command id -> { action, until } from prepare_start
  agreed = new Map(); // command id -> { action, until, applied } from commit_start
  reports = new Map(); // participant id -> transition report with receivedAt
  history = []; // the latest joins, leaves and messages other than the periodic ones, for a test's report
  constructor(code, masterToken) {
    this.code = code;
    this.masterToken = masterToken;
  }

  participants() {
    return [...this.members.values()].map((m) => ({
      id: m.id,
      name: m.name,
      master: m.master,
      ready: m.ready,
      readyFor: m.readyFor,
      startProtocol: m.startProtocol,
      queueFailureProtocol: m.queueFailureProtocol,
    }));
  }
  broadcast(message) {
    for (const m of this.members.values()) if (m.ws.open) m.ws.sendJson(message);
  }
  announce() {
    this.broadcast({ type: 'participants', participants: this.participants() });
  }
  note(member, what) {
    this.history.push(`${performance.now().toFixed(0)} ${member.id}${member.master ? '*' : ''} ${what}`);
    if (this.history.length > 40) this.history.shift();
  }
}

const PERIODIC = new Set(['clock', 'confirm_start', 'transition_ready']);

export class Rooms {
  rooms = new Map();
  // Tests' settings: the next upgrades' refusals ({status} or {hang}), the replies to a start's steps,
  // and a delay of the clock answers.
  upgradeFaults = [];
  replies = { delayMs: 0, refuse: false, missing: false };
  clockDelayMs = 0;
  #nextId = 1;

  constructor(service) {
    this.service = service;
  }

  create(code, token) {
    if (code === undefined) {
      do code = String(crypto.randomInt(0, 1_000_000)).padStart(6, '0');
      while (this.rooms.has(code));
    }
    if (!/^\d{6}$/.test(code)) throw new HttpError(400, { error: 'Код комнаты должен состоять из 6 цифр' });
    const masterToken = token ?? crypto.randomBytes(24).toString('hex');
    const room = this.rooms.get(code);
    if (room && room.masterToken !== masterToken) throw new HttpError(409, { error: 'Комната с этим кодом уже существует' });
    if (!room) this.rooms.set(code, new Room(code, masterToken));
    return { code, master_token: masterToken };
  }

  join({ req, socket, head, url }) {
    const code = url.searchParams.get('code') ?? '';
    const room = this.rooms.get(code);
    if (room) {
      room.attempts += 1;
      room.attemptTimes.push(performance.now());
    }
    const fault = this.upgradeFaults.shift();
    if (fault?.hang) return; // no answer to the upgrade: the socket stays open until the client leaves
    if (fault?.status) {
      return void socket.end(`HTTP/1.1 ${fault.status} Refused\r\ncontent-length: 0\r\nconnection: close\r\n\r\n`);
    }
    if (!acceptUpgrade(req, socket)) return;
    // A code no room has: the session opens and ends before any welcome, so that the client can tell a room
    // that does not exist from a connection that could not be made (which a refused upgrade looks like).
    if (!room) return void new WsConnection(socket, head, {}).close(4404);
    const member = {
      id: `p${this.#nextId++}`,
      name: url.searchParams.get('name') ?? '',
      master: url.searchParams.get('master_token') === room.masterToken,
      ready: false,
      readyFor: null,
      // The protocols the member announced in its address; a native start needs them in the list.
      startProtocol: protocolOf(url.searchParams.get('start_protocol')),
      queueFailureProtocol: protocolOf(url.searchParams.get('queue_failure_protocol')),
      query: Object.fromEntries(url.searchParams),
    };
    member.ws = new WsConnection(socket, head, {
      text: (text) => this.#message(room, member, text),
      end: () => {
        if (room.members.get(member.id) !== member) return;
        room.members.delete(member.id);
        room.note(member, 'left');
        room.announce();
      },
    });
    room.members.set(member.id, member);
    room.note(member, 'joined');
    member.ws.sendJson({
      type: 'welcome',
      code: room.code,
      participant_id: member.id,
      master: member.master,
      coordinated_start: true,
      native_start_protocol: 4,
      queue_failure_protocol: 1,
    });
    room.announce();
    // A member that comes in while the group plays is given where the group stands, as on its resume.
    if (room.snapshot && !member.master) member.ws.sendJson({ ...room.snapshot, snapshot: true });
  }

  #message(room, member, text) {
    let m;
    try {
      m = JSON.parse(text);
    } catch {
      return;
    }
    if (!PERIODIC.has(m?.type)) {
      const a = m?.action && typeof m.action === 'object' ? m.action : null;
      const parts = [m?.type, m?.command_id ?? m?.runId, m?.type === 'ready' ? m.ready : null];
      if (a) parts.push(`playing=${a.playing} entry=${a.entryIndex} position=${a.position}`);
      room.note(member, parts.filter((p) => p !== null && p !== undefined).join(' '));
    }
    switch (m?.type) {
      case 'clock': {
        const answer = () =>
          member.ws.open &&
          member.ws.sendJson({ type: 'clock', sent_at: m.sent_at, server_ms: this.service.clock.precise(), participant_id: member.id });
        return this.clockDelayMs ? void setTimeout(answer, this.clockDelayMs) : answer();
      }
      case 'ready':
        member.ready = m.ready === true;
        member.readyFor = m.ready === true ? (m.readyFor ?? null) : null;
        return room.announce();
      case 'command':
        if (!member.master) return;
        room.snapshot = { ...m, type: 'command' }; // as the master sent it: a queue abort or confirmation rides along
        room.reports.clear();
        // The master too: its page plays a queued start only when the room sends it back.
        return room.broadcast(room.snapshot);
      case 'resume':
        if (room.snapshot && !member.master) member.ws.sendJson({ ...room.snapshot, snapshot: true });
        return;
      case 'queue_failure':
        return room.broadcast({ ...m, type: 'queue_aborted' });
      case 'transition_ready':
        return recordTransition(room, member, m, this.service.clock.precise());
      default:
        if (!REPLIES[m?.type]) return;
        // The room's own answer first; a test's refusal overrides it. Its time rules go by the clock its
        // clock answers give (whole milliseconds of wall time would lag that by up to one).
        const refusal = member.master ? startStep(room, m, this.service.clock.precise()) : 'Только мастер согласует запуск';
        return this.#reply(member, REPLIES[m.type], m.command_id, refusal);
    }
  }

  #reply(member, type, commandId, refusal) {
    const { delayMs, refuse, missing, types } = this.replies;
    if (types && !types.includes(REQUESTS[type])) return this.#send(member, type, commandId, refusal, 0, false);
    if (missing) return;
    return this.#send(member, type, commandId, refusal, delayMs, refuse);
  }

  #send(member, type, commandId, refusal, delayMs, refuse) {
    const text = refuse ? 'Комната отклонила запуск' : refusal;
    const reply = text
      ? { type, command_id: commandId, accepted: false, message: text }
      : { type, command_id: commandId, accepted: true };
    const send = () => member.ws.open && member.ws.sendJson(reply);
    if (delayMs) setTimeout(send, delayMs);
    else send();
  }

  // Faults on every connection of a room: what the connection does next instead of its normal work.
  fault(code, fault) {
    const room = this.rooms.get(code);
    if (!room) throw new HttpError(404, { error: 'no such room' });
    for (const m of room.members.values()) {
      const ws = m.ws;
      switch (fault.kind) {
        case 'send':
          ws.sendJson(fault.message);
          break;
        case 'oversized':
          ws.sendText(JSON.stringify({ type: 'note', pad: 'x'.repeat(fault.bytes ?? 600_000) }));
          break;
        case 'fragmented': {
          const text = Buffer.from(JSON.stringify(fault.message ?? { type: 'note' }));
          const half = text.length >> 1;
          ws.sendRaw(Buffer.concat([encodeFrame(OP.text, text.subarray(0, half), false), encodeFrame(OP.continuation, text.subarray(half))]));
          break;
        }
        case 'ping':
          ws.sendRaw(encodeFrame(OP.ping, Buffer.from(fault.payload ?? 'ping')));
          break;
        case 'close':
          ws.close(fault.code);
          break;
        case 'fin':
          ws.socket.end();
          break;
        case 'rst':
          // A TLS socket resets through the TCP socket it wraps.
          (ws.socket.encrypted ? ws.socket._parent : ws.socket).resetAndDestroy();
          break;
        case 'stop-reading':
          ws.socket.pause();
          break;
        case 'silence':
          ws.silent = true; // keeps reading, answers nothing more
          ws.sendText = () => {};
          break;
        default:
          throw new HttpError(400, { error: `unknown fault ${fault.kind}` });
      }
    }
  }

  status(code) {
    const room = this.rooms.get(code);
    if (!room) throw new HttpError(404, { error: 'no such room' });
    return { attempts: room.attempts, attemptTimes: room.attemptTimes, participants: room.participants(), members: [...room.members.values()].map((m) => m.query) };
  }
}

export function register(service) {
  const rooms = new Rooms(service);
  service.rooms = rooms;
  const create = async ({ req, res }) => {
    const body = await readJson(req);
    const code = body?.code;
    const token = body?.master_token;
    if ((code !== undefined) !== (token !== undefined)) throw new HttpError(400, { error: 'code and master_token go together' });
    sendJson(res, 200, rooms.create(code, token));
  };
  // The front end's base address ends in /api; both spellings reach the same rooms.
  for (const base of ['', '/api']) {
    service.route('POST', `${base}/live-sessions`, create);
    service.upgrade(`${base}/live-sessions/ws`, (ctx) => rooms.join(ctx));
  }

  // Test controls.
  service.route('POST', '/_test/live/upgrades', async ({ req, res }) => {
    const { status, hang, times = 1 } = await readJson(req);
    for (let i = 0; i < times; ++i) rooms.upgradeFaults.push({ status, hang });
    sendJson(res, 200, { ok: true });
  });
  service.route('POST', '/_test/live/replies', async ({ req, res }) => {
    rooms.replies = { delayMs: 0, refuse: false, missing: false, ...(await readJson(req)) };
    sendJson(res, 200, { ok: true });
  });
  service.route('POST', '/_test/live/clock-delay', async ({ req, res }) => {
    rooms.clockDelayMs = (await readJson(req)).delayMs ?? 0;
    sendJson(res, 200, { ok: true });
  });
  service.route('POST', '/_test/live/rooms/:code/faults', async ({ req, res, params }) => {
    rooms.fault(params.code, await readJson(req));
    sendJson(res, 200, { ok: true });
  });
  service.route('GET', '/_test/live/rooms/:code', ({ res, params }) => sendJson(res, 200, rooms.status(params.code)));
}
