// A small WebSocket server side of its own (handshake, framing, control frames), kept apart from the
// client's code so that one framing fault cannot hide another. It also writes the malformed and
// unusual frames the rooms' faults need.
import crypto from 'node:crypto';

const GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';
export const OP = { continuation: 0, text: 1, binary: 2, close: 8, ping: 9, pong: 10 };

// Answers the upgrade request on `socket`; false (and a 400 answer) when it is no WebSocket handshake.
export function acceptUpgrade(req, socket) {
  const key = req.headers['sec-websocket-key'];
  if (req.headers.upgrade?.toLowerCase() !== 'websocket' || typeof key !== 'string') {
    socket.end('HTTP/1.1 400 Bad Request\r\ncontent-length: 0\r\nconnection: close\r\n\r\n');
    return false;
  }
  const accept = crypto.createHash('sha1').update(key + GUID).digest('base64');
  socket.write(
    'HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n' +
      `Sec-WebSocket-Accept: ${accept}\r\n\r\n`,
  );
  return true;
}

// One frame as the server sends it (never masked).
export function encodeFrame(opcode, payload = Buffer.alloc(0), fin = true) {
  const data = Buffer.isBuffer(payload) ? payload : Buffer.from(payload);
  let header;
  if (data.length < 126) {
    header = Buffer.from([(fin ? 0x80 : 0) | opcode, data.length]);
  } else if (data.length < 65536) {
    header = Buffer.alloc(4);
    header[0] = (fin ? 0x80 : 0) | opcode;
    header[1] = 126;
    header.writeUInt16BE(data.length, 2);
  } else {
    header = Buffer.alloc(10);
    header[0] = (fin ? 0x80 : 0) | opcode;
    header[1] = 127;
    header.writeBigUInt64BE(BigInt(data.length), 2);
  }
  return Buffer.concat([header, data]);
}

// A connection after the handshake: reads the client's masked frames, joins fragments, answers pings,
// and hands on texts and the close.
export class WsConnection {
  #buffer = Buffer.alloc(0);
  #fragments = null;
  #closed = false;

  // on: { text(string), close(code|undefined), end() }
  constructor(socket, head, on) {
    this.socket = socket;
    this.on = on;
    socket.setNoDelay(true);
    socket.on('data', (chunk) => this.#feed(chunk));
    socket.on('close', () => this.#end());
    // The upgraded socket of Node's HTTP server is half-open: a client's FIN alone would leave it in the room.
    socket.on('end', () => {
      this.#end();
      socket.end();
    });
    socket.on('error', () => this.#end());
    if (head?.length) this.#feed(head);
  }

  get open() {
    return !this.#closed && !this.socket.destroyed;
  }

  sendText(text) {
    this.sendRaw(encodeFrame(OP.text, Buffer.from(text)));
  }
  sendJson(value) {
    this.sendText(JSON.stringify(value));
  }
  sendRaw(bytes) {
    if (!this.socket.destroyed) this.socket.write(bytes);
  }
  // A close frame (with `code` when given), then the end of the stream.
  close(code) {
    if (this.socket.destroyed) return;
    let payload = Buffer.alloc(0);
    if (code !== undefined) {
      payload = Buffer.alloc(2);
      payload.writeUInt16BE(code);
    }
    this.socket.end(encodeFrame(OP.close, payload));
    this.#end();
  }

  #end() {
    if (this.#closed) return;
    this.#closed = true;
    this.on.end?.();
  }

  #feed(chunk) {
    this.#buffer = Buffer.concat([this.#buffer, chunk]);
    for (;;) {
      const b = this.#buffer;
      if (b.length < 2) return;
      const fin = (b[0] & 0x80) !== 0;
      const opcode = b[0] & 0x0f;
      const masked = (b[1] & 0x80) !== 0;
      let length = b[1] & 0x7f;
      let at = 2;
      if (length === 126) {
        if (b.length < 4) return;
        length = b.readUInt16BE(2);
        at = 4;
      } else if (length === 127) {
        if (b.length < 10) return;
        length = Number(b.readBigUInt64BE(2));
        at = 10;
      }
      if (!masked) return this.#fail(1002);
      if (b.length < at + 4 + length) return;
      const mask = b.subarray(at, at + 4);
      const payload = Buffer.from(b.subarray(at + 4, at + 4 + length));
      for (let i = 0; i < payload.length; ++i) payload[i] ^= mask[i & 3];
      this.#buffer = b.subarray(at + 4 + length);
      this.#frame(fin, opcode, payload);
      if (this.#closed) return;
    }
  }

  #frame(fin, opcode, payload) {
    switch (opcode) {
      case OP.ping:
        return this.sendRaw(encodeFrame(OP.pong, payload));
      case OP.pong:
        return this.on.pong?.(payload);
      case OP.close: {
        const code = payload.length >= 2 ? payload.readUInt16BE(0) : undefined;
        this.on.close?.(code);
        return this.close(code);
      }
      case OP.text:
      case OP.binary:
        this.#fragments = { opcode, parts: [payload] };
        break;
      case OP.continuation:
        if (!this.#fragments) return this.#fail(1002);
        this.#fragments.parts.push(payload);
        break;
      default:
        return this.#fail(1002);
    }
    if (!fin) return;
    const whole = Buffer.concat(this.#fragments.parts);
    const kind = this.#fragments.opcode;
    this.#fragments = null;
    if (kind === OP.text) this.on.text?.(whole.toString('utf8'));
  }

  #fail(code) {
    this.close(code);
  }
}
