// The audio commands end to end through the loopback bridge, with a real audio server: run under
// tests/jack/with-jack-server, whose dummy backend offers the playback ports of the client "system".
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { startServer } from './serve.mjs';

let server;

before(async () => {
  server = await startServer();
});

after(async () => {
  if (server) assert.equal(await server.stop(), 0);
});

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

test('outputs open on the server, and a song plays, seeks and pauses on them', async () => {
  const outputs = (await server.invoke('audio_list_output_info', {})).ok;
  const jack = outputs.find((o) => o.id === 'JACK::system');
  assert.ok(jack, JSON.stringify(outputs));
  assert.deepEqual([jack.name, jack.backend, jack.isDefault], ['system', 'JACK', false]);
  assert.ok((await server.invoke('audio_list_outputs', {})).ok.includes('JACK::system'));

  assert.deepEqual(await server.invoke('audio_init', {
    outputs: [{ id: 'main', device: 'JACK::system', channels: [0, 1] }, ['click', 'JACK::system', 'mono', [1, 1]]],
    metroOutputId: 'click',
    outputMode: 'direct',
    force: true,
  }), { ok: 48000 });
  assert.deepEqual(await server.invoke('audio_init', {
    outputs: [{ id: 'main', device: 'JACK::nobody', channels: [0, 1] }], metroOutputId: 'main',
  }).then((a) => typeof a.error), 'string');
  assert.deepEqual(await server.invoke('audio_init', {
    outputs: [{ id: 'main', device: 'JACK::system', channels: [0, 1] }], metroOutputId: 'main', force: true,
  }), { ok: 48000 });

  const song = join(server.home, 'song.wav');
  await promisify(execFile)('sox', ['-n', '-r', '48000', '-c', '2', song, 'synth', '6', 'sine', '440']);
  assert.deepEqual(await server.invoke('audio_load_stems', { stems: [{ id: 'all', path: song, enabled: true, volume: 1, outputId: 'main' }] }),
    { ok: 6 });
  const status = async () => (await server.invoke('audio_status', {})).ok;

  // The server's clock moves the position while the song plays.
  assert.deepEqual(await server.invoke('audio_play', {}), { ok: null });
  let s;
  for (let i = 0; i < 200; i++) {
    s = await status();
    if (s.position >= 0.5) break;
    await sleep(10);
  }
  assert.deepEqual([s.playing, s.error, s.sample_rate], [true, null, 48000]);
  assert.ok(s.position >= 0.5 && s.position < 6, `position ${s.position}`);

  assert.deepEqual(await server.invoke('audio_seek', { seconds: 4 }), { ok: null });
  await sleep(200);
  s = await status();
  assert.ok(s.playing && s.position > 4 && s.position < 5, `after the seek: ${JSON.stringify(s)}`);

  assert.deepEqual(await server.invoke('audio_pause', {}), { ok: null });
  const paused = (await status()).position;
  await sleep(200);
  s = await status();
  assert.deepEqual([s.playing, s.position], [false, paused]);

  // Unloading while playing stops the outputs' song at once.
  assert.deepEqual(await server.invoke('audio_play', {}), { ok: null });
  assert.equal((await status()).playing, true);
  assert.deepEqual(await server.invoke('audio_unload', {}), { ok: null });
  s = await status();
  assert.deepEqual([s.playing, s.duration, s.position, s.error], [false, 0, 0, null]);
});
