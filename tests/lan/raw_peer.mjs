// A LAN peer written from the wire rules, run on one machine of the test's LAN (`ip netns exec NS node
// raw_peer.mjs ...`) and driven over its standard input and output, one command or report per line.
//
//   node raw_peer.mjs tcp HOST PORT [--pong]   a TCP connection to the master
//       in:  "SEND <text>" writes <text> and a line feed; "CLOSE" ends the sending side
//       out: "CONNECTED", "FAILED <reason>", "LINE <text>" per line received, "END" when the master closed
//       --pong answers every {"id":N,"type":"ping"} of the master with {"id":N,"type":"pong"}
//   node raw_peer.mjs udp                           a UDP socket allowed to broadcast
//       in:  "SEND <address> <port> <text>"
//       out: "READY", "DGRAM <address>:<port> <text>" per datagram received
import { createSocket } from 'node:dgram';
import { connect } from 'node:net';
import { createInterface } from 'node:readline';

const [mode, ...rest] = process.argv.slice(2);
const say = (line) => process.stdout.write(line + '\n');
const commands = createInterface({ input: process.stdin });

if (mode === 'tcp') {
  const [host, port, flag] = rest;
  const pong = flag === '--pong';
  const socket = connect({ host, port: Number(port), noDelay: true });
  let pending = '';
  socket.setEncoding('utf8');
  socket.on('connect', () => say('CONNECTED'));
  socket.on('error', (e) => say(`FAILED ${e.message}`));
  socket.on('data', (chunk) => {
    pending += chunk;
    for (let lf = pending.indexOf('\n'); lf >= 0; lf = pending.indexOf('\n')) {
      const line = pending.slice(0, lf);
      pending = pending.slice(lf + 1);
      say(`LINE ${line}`);
      if (pong) {
        const m = /^\{"id":(\d+),"type":"ping"\}$/.exec(line);
        if (m) socket.write(`{"id":${m[1]},"type":"pong"}\n`);
      }
    }
  });
  socket.on('close', () => {
    say('END');
    process.exit(0);
  });
  commands.on('line', (line) => {
    if (line.startsWith('SEND ')) socket.write(line.slice(5) + '\n');
    else if (line === 'CLOSE') socket.end();
  });
  commands.on('close', () => process.exit(0));  // the test is gone
} else if (mode === 'udp') {
  const socket = createSocket('udp4');
  socket.on('message', (bytes, from) => say(`DGRAM ${from.address}:${from.port} ${bytes.toString('utf8')}`));
  socket.bind(0, () => {
    socket.setBroadcast(true);
    say('READY');
  });
  commands.on('line', (line) => {
    const m = /^SEND (\S+) (\d+) (.*)$/.exec(line);
    if (m) socket.send(Buffer.from(m[3], 'utf8'), Number(m[2]), m[1]);
  });
  commands.on('close', () => socket.close());
} else {
  say(`FAILED unknown mode ${mode}`);
  process.exit(2);
}
