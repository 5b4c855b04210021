// The command table through the loopback bridge's POST /invoke: names, argument reading and its exact
// error texts, and the commands this build carries out.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readFile, readdir, writeFile } from 'node:fs/promises';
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

// Built commands answer with their value or their own refusal, never the not-built text.
const runs = (a) => 'ok' in a || (typeof a.error === 'string' && !a.error.includes('is not available in this build'));
// No companion runs beside the program under test: its commands answer the companion's failure texts.
const noCompanion = (a) => typeof a.error === 'string' && a.error.startsWith('Mixloft ');
const noFile = '/nonexistent/gigwarden-e2e';
const statusKeys = 'position,duration,playing,sample_rate,playback_rate,error,warning,end_remaining_ms,track_id,' +
  'setlist_active,pedalboard_preparing,setlist_index,setlist_prepared_index,setlist_plan_id,setlist_generation,' +
  'transition_wait_ms,setlist_error';

// The commands the front end and the core share, as the core's table writes them.
const contract = JSON.parse(await readFile(new URL('../../web/src/lib/core/contract.json', import.meta.url), 'utf8'));

// Arguments each command's readers accept, and what it answers in this build.
const table = [
  ['metro_set', { bpm: 120, beats: 4, phaseSeconds: 0 }, { ok: null }],
  ['save_text', null, null],  // checked below with a real file
  ['read_text', null, null],
  ['audio_init', { outputs: [{ id: 'a', channels: [0, 1] }, ['a', null, 'mono', [2, 2]]], metroOutputId: 'a' },
    { error: 'audio output ids must be unique' }],
  ['audio_load', { path: noFile }, { error: 'No such file or directory (os error 2)' }],
  ['audio_play', {}, { ok: null }],
  ['audio_seek', { seconds: 3 }, { ok: null }],
  ['audio_clock', {}, (a) => Object.keys(a.ok).join() === 'nowMs,generation,outputLatencyMs' && a.ok.outputLatencyMs === 0],
  ['audio_pause', {}, { ok: null }],
  ['audio_peaks', { buckets: 100 }, { ok: [] }],
  ['metro_sound', { sound: 7 }, { ok: null }],
  ['file_digest', null, null],
  ['upload_file', { path: noFile, url: 'https://x', headers: {}, onProgress: { __channel: 1 } },
    { error: `${noFile}: No such file or directory (os error 2)` }],
  ['path_exists', { path: noFile }, { ok: false }],
  ['ab_host_open', {}, noCompanion],
  ['audio_unload', {}, { ok: null }],
  ['audio_status', {}, (a) => Object.keys(a.ok).join() === statusKeys && a.ok.duration === 0],
  ['audio_setlist', { songs: [] }, runs],
  ['audio_play_at', { deadlineMs: 1, generation: 0 }, { error: 'native start superseded' }],
  ['metro_enabled', { on: true }, { ok: null }],
  ['audio_volumes', {}, { ok: null }],
  ['ab_host_status', {}, noCompanion],
  ['ab_host_launch', { preferredPath: null }, noCompanion],
  ['audio_set_stem', { id: 's', enabled: true, volume: 1, offsetMs: 0, outputId: 'output-1' }, { error: 'no audio loaded' }],
  ['ab_host_prepare', { targetId: 't', program: 1, ccs: [{ cc: 1, value: 2 }] }, noCompanion],
  ['ab_host_control', { targetId: 't', ccs: [[1, 2]] }, noCompanion],
  ['midi_list_ports', {}, (a) => Array.isArray(a.ok)],
  ['midi_sync_ports', { portNames: ['a'] }, { ok: [{ portName: 'a', connected: false, error: 'port not found: a' }] }],
  ['midi_send_sysex', { portName: 'a', data: [240, 247] }, { error: 'MIDI port not connected: a' }],
  ['midi_send_block', { portName: 'a', channel: 0, ccs: [[7, 100]] }, { error: 'MIDI port not connected: a' }],
  ['audio_set_stems', { stems: [] }, { error: 'no audio loaded' }],
  ['ab_host_activate', { targetId: 't', generation: 1 }, noCompanion],
  ['audio_load_stems', { stems: [] }, { error: 'no audio stems' }],
  ['audio_click_only', { duration: 10 }, { ok: null }],
  ['audio_set_offset', { ms: -20 }, { ok: null }],
  ['native_group_bind', { code: 'c', queue: {}, songs: [], generation: 1 }, { error: 'invalid group plan' }],
  ['ab_host_load_bank', { bankId: 'b', slots: [] }, noCompanion],
  ['audio_manual_midi', { trackId: 't', entryIndex: 0, portName: 'p', messages: [{ kind: 'pc', channel: 0, program: 1 }] }, runs],
  ['open_external_url', { url: 'file:///etc/passwd' }, { error: 'unsupported external URL scheme' }],
  ['native_group_start', { socketId: 's', lanOperation: 1, commandId: 'c', action: {} },
    { error: 'Некорректный нативный запуск группы' }],
  ['midi_send_messages', { portName: 'p', messages: [] }, { ok: null }],
  ['audio_list_outputs', {}, (a) => Array.isArray(a.ok)],
  ['audio_cancel_start', { generation: 0 }, { ok: null }],
  ['find_library_audio', { folder: noFile, fileNames: ['a.wav'] }, { ok: {} }],
  // Hosting listens on every interface and joining broadcasts: only the LAN tests run them, inside network
  // namespaces of their own.
  ['local_session_host', null, null],
  ['local_session_join', null, null],
  ['local_session_send', { action: 'play', commandId: 'c' }, { error: 'это устройство не является локальным мастером' }],
  ['stage_power_perform', { active: false }, { ok: null }],
  ['native_group_unbind', {}, { ok: null }],
  ['midi_program_change', { portName: 'p', channel: 0, program: 1 }, { error: 'MIDI port not connected: p' }],
  ['midi_control_change', { portName: 'p', channel: 0, cc: 1, value: 2 }, { error: 'MIDI port not connected: p' }],
  ['local_session_clock', {}, (a) => a.ok.nowMs > 1.6e12 && Object.keys(a.ok).join() === 'nowMs'],
  ['local_session_ready', { ready: true, readyFor: { planId: 'p', entryId: 'e' } }, { ok: null }],
  ['audio_prefetch_stems', { paths: [] }, { ok: null }],
  ['audio_cancel_setlist', {}, runs],
  ['audio_backing_volume', { volume: 0.5 }, { ok: null }],
  ['copy_audio_to_folder', { sourcePath: noFile, folder: '/tmp' }, { error: `исходный аудиофайл не найден: ${noFile}` }],
  ['midi_list_input_ports', {}, (a) => Array.isArray(a.ok)],
  ['midi_sync_input_ports', { portNames: [] }, { ok: [] }],
  ['audio_list_output_info', { skipAsio: true }, (a) => Array.isArray(a.ok)],
  ['audio_performance_plan', { plan: { blocks: [] } }, runs],
  ['native_live_socket_open', { id: 'a', url: 'wss://x' }, { error: 'invalid group socket endpoint' }],
  ['native_live_socket_send', { id: 'a', data: 'x' }, { error: 'group socket closed' }],
  ['audio_set_playback_rate', { playbackRate: 2 }, { ok: 1.25 }],
  ['native_live_socket_close', { id: 'a' }, { ok: null }],
  ['download_audio_to_folder', { url: 'u', authorization: 'a', folder: 'f', fileName: 'n', checksum: '' },
    { error: 'Неверная ссылка хранилища' }],
  ['native_group_start_cancel', { commandId: 'c' }, { ok: null }],
  ['audio_claim_manual_preset', { trackId: 't', entryIndex: 0 }, runs],
  ['ab_host_activate_bank_slot', { slot: 1 }, noCompanion],
  ['local_session_commit_start', { operation: 0, commandId: 'c', executeAt: 5 },
    { error: 'это устройство не является локальным мастером' }],
  ['local_session_cancel_start', { operation: 0, commandId: 'c' }, { ok: null }],
  ['local_session_prepare_start', { operation: 0, action: { stop: null }, commandId: 'c' },
    { error: 'это устройство не является локальным мастером' }],
  // After the start commands: a leave advances the operation those name.
  ['local_session_leave', {}, { ok: null }],
  ['audio_schedule_midi_timeline', { cues: [] }, runs],
  ['audio_schedule_preset_timeline', { blocks: [], replayCurrent: false }, runs],
];

test('every command of the contract answers', async () => {
  const names = contract.commands.map((c) => c.name);
  const cased = table.map(([name]) => name);
  assert.deepEqual(cased.filter((name) => !names.includes(name)), [], 'cases of commands the contract lacks');
  assert.deepEqual(names.filter((name) => !cased.includes(name)), [], 'commands of the contract without a case');
  // In the table's order: a case may rely on the state an earlier one left.
  for (const [name, args, expected] of table) {
    if (args === null) continue;
    const answer = await server.invoke(name, args);
    if (typeof expected === 'function') assert.ok(expected(answer), `${name}: ${JSON.stringify(answer)}`);
    else assert.deepEqual(answer, expected, name);
  }
});

test('names are matched exactly', async () => {
  for (const name of ['Metro_set', 'metro_se', 'audio_clockx', 'metro_set ', 'native_bluetooth_open',
    'native_bluetooth_close', 'native_bluetooth_send', 'native_bluetooth_ready', 'native_bluetooth_exclude']) {
    assert.deepEqual(await server.invoke(name, {}), { error: `Command ${name} not found` });
  }
});

const invalid = (key, name, reason) => ({ error: `invalid args \`${key}\` for command \`${name}\`: ${reason}` });
const missing = (key, name) => invalid(key, name, `command ${name} missing required key ${key}`);

test('each command reads its first required key as the contract lists it', async () => {
  for (const { name, args } of contract.commands) {
    const first = args.find((key) => !key.endsWith('?'));
    if (first) assert.deepEqual(await server.invoke(name, {}), missing(first, name));
  }
});

test('arguments are read in order with exact texts', async () => {
  const cases = [
    ['audio_seek', {}, missing('seconds', 'audio_seek')],
    ['audio_seek', { seconds: 12 }, { ok: null }],
    ['audio_seek', { seconds: 3, extra: 'ignored' }, { ok: null }],
    ['audio_seek', { seconds: null }, invalid('seconds', 'audio_seek', 'invalid type: null, expected f64')],
    ['metro_sound', { sound: 1.5 }, invalid('sound', 'metro_sound', 'invalid type: floating point `1.5`, expected u32')],
    ['metro_sound', { sound: -1 }, invalid('sound', 'metro_sound', 'invalid value: integer `-1`, expected u32')],
    ['metro_sound', { sound: 'x' }, invalid('sound', 'metro_sound', 'invalid type: string "x", expected u32')],
    ['metro_sound', { sound: 7 }, { ok: null }],
    ['audio_volumes', {}, { ok: null }],
    ['audio_volumes', { backing: null }, { ok: null }],
    ['audio_volumes', { backing: 0.5 }, { ok: null }],
    ['audio_volumes', { backing: 'loud' }, invalid('backing', 'audio_volumes', 'invalid type: string "loud", expected f64')],
    ['read_text', { path: null }, invalid('path', 'read_text', 'invalid type: null, expected a string')],
    ['save_text', { path: 'x' }, missing('contents', 'save_text')],
    ['save_text', { contents: 'x' }, missing('path', 'save_text')],
    ['local_session_ready', { ready: true, readyFor: ['p', 'e', true] }, { ok: null }],
    ['local_session_ready', { ready: true, readyFor: ['p', 'e'] }, { ok: null }],
    ['local_session_ready', { ready: true, readyFor: ['p'] },
      invalid('readyFor', 'local_session_ready', 'invalid length 1, expected struct QueueReadyFor with 3 elements')],
    ['local_session_ready', { readyFor: null }, missing('ready', 'local_session_ready')],
    ['local_session_prepare_start', { operation: 1, action: 'Play', commandId: 'c' },
      invalid('action', 'local_session_prepare_start', 'data did not match any variant of untagged enum TransportAction')],
    ['local_session_prepare_start', { operation: 1, action: null, commandId: 'c' },
      invalid('action', 'local_session_prepare_start', 'data did not match any variant of untagged enum TransportAction')],
    ['local_session_send', { action: { type: 'transport', trackId: 't', position: 0, playing: true, rate: 1, executeAt: 9 } },
      missing('commandId', 'local_session_send')],
    ['audio_setlist', { songs: {} }, invalid('songs', 'audio_setlist', 'invalid type: map, expected a sequence')],
    ['audio_schedule_preset_timeline', { blocks: [] }, missing('replayCurrent', 'audio_schedule_preset_timeline')],
    ['ab_host_prepare', { targetId: 't', program: 256, ccs: [] },
      invalid('program', 'ab_host_prepare', 'invalid value: integer `256`, expected u8')],
    ['midi_send_block', { portName: 'p', channel: 0, ccs: [[1, 2, 3]] },
      invalid('ccs', 'midi_send_block', 'invalid length 3, expected a tuple of size 2')],
    ['stage_power_perform', { active: 'yes' },
      invalid('active', 'stage_power_perform', 'invalid type: string "yes", expected a boolean')],
    ['local_session_cancel_start', { operation: 5, commandId: 'c' }, { error: 'Подключение группы изменилось' }],
  ];
  for (const [name, args, expected] of cases) {
    assert.deepEqual(await server.invoke(name, args), expected, `${name} ${JSON.stringify(args)}`);
  }
  // An integer kind refuses a fraction even when it is whole.
  assert.deepEqual(await server.invokeText('{"cmd":"audio_play_at","args":{"deadlineMs":1,"generation":2.0}}'),
    invalid('generation', 'audio_play_at', 'invalid type: floating point `2.0`, expected u64'));
  // A MIDI message names each member once; a repeated "kind" is refused before anything is sent.
  assert.deepEqual(await server.invokeText(
    '{"cmd":"midi_send_messages","args":{"portName":"p","messages":[{"kind":"cc","kind":"pc","channel":0,"program":1}]}}'),
  invalid('messages', 'midi_send_messages', 'duplicate field `kind`'));
});

test('project text files and digests', async () => {
  const path = join(server.home, 'project.json');
  const text = '{\n  "name": "Вечер"\n}\n';
  assert.deepEqual(await server.invoke('save_text', { path, contents: text }), { ok: null });
  assert.equal(await readFile(path, 'utf8'), text);
  assert.deepEqual(await readdir(server.home).then((n) => n.filter((f) => f.startsWith('.tmp'))), []);
  assert.deepEqual(await server.invoke('read_text', { path }), { ok: text });
  assert.deepEqual(await server.invoke('file_digest', { path: join(server.home, 'empty.wav') }),
    { error: `${join(server.home, 'empty.wav')}: No such file or directory (os error 2)` });
  await writeFile(join(server.home, 'empty.wav'), '');
  assert.deepEqual(await server.invoke('file_digest', { path: join(server.home, 'empty.wav') }),
    { ok: { sizeBytes: 0, checksum: 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855' } });
  assert.deepEqual(await server.invoke('read_text', { path: noFile }), { error: 'No such file or directory (os error 2)' });
  assert.deepEqual(await server.invoke('save_text', { path: '/', contents: '' }), { error: 'у файла нет родительского каталога' });
});

// No output is configured here, so nothing pulls frames: playback runs without moving the position.
test('a song loads, plays, seeks and pauses', async () => {
  const sox = (...args) => promisify(execFile)('sox', ['-n', ...args]);
  const drums = join(server.home, 'drums.wav');
  const bass = join(server.home, 'bass.flac');
  await sox('-r', '48000', '-c', '2', drums, 'synth', '2', 'sine', '440');
  await sox('-r', '44100', '-c', '1', bass, 'synth', '3', 'sine', '110', 'vol', '0.5');
  const status = async () => (await server.invoke('audio_status', {})).ok;

  assert.deepEqual(await server.invoke('audio_prefetch_stems', { paths: [drums, noFile, bass] }),
    { error: 'No such file or directory (os error 2)' });
  assert.deepEqual(await server.invoke('audio_prefetch_stems', { paths: [drums, bass] }), { ok: null });
  assert.deepEqual(await server.invoke('audio_prefetch_stems', { paths: Array(129).fill(drums) }),
    { error: 'too many prefetch stems' });

  // The song is as long as its first stem.
  assert.deepEqual(await server.invoke('audio_load_stems', { stems: [
    { id: 'drums', path: drums, enabled: true, volume: 1 },
    { id: 'bass', path: bass, enabled: true, volume: 0.8, offsetMs: 20, outputId: 'output-1' },
  ] }), { ok: 2 });
  assert.deepEqual(await server.invoke('audio_peaks', { buckets: 4, stemId: 'bass' }), { ok: [1, 1, 1, 1] });
  assert.deepEqual(await server.invoke('audio_set_stem', { id: 'bass', enabled: false, volume: 1, offsetMs: 0, outputId: 'x' }),
    { error: 'unknown audio output id: x' });
  assert.deepEqual(await server.invoke('audio_set_stems', { stems: [{ id: 'bass', enabled: false, volume: 0.5 }] }), { ok: null });
  assert.deepEqual(await server.invoke('audio_set_playback_rate', { playbackRate: 1 }), { ok: 1 });
  let s = await status();
  assert.equal(Object.keys(s).join(), statusKeys);
  assert.deepEqual([s.duration, s.playing, s.position, s.sample_rate, s.error], [2, false, 0, 48000, null]);

  assert.deepEqual(await server.invoke('audio_play', {}), { ok: null });
  for (let i = 0; i < 5; i++) {
    s = await status();
    assert.deepEqual([s.playing, s.error], [true, null]);
    assert.ok(s.position >= 0 && s.position <= 2, `position ${s.position}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  assert.deepEqual(await server.invoke('audio_seek', { seconds: 1.5 }), { ok: null });
  assert.equal((await status()).position, 1.5);
  assert.deepEqual(await server.invoke('audio_pause', {}), { ok: null });
  s = await status();
  assert.deepEqual([s.playing, s.position], [false, 1.5]);

  // A start scheduled a minute ahead and taken back: the generation it left in force withdraws it.
  const { generation, nowMs } = (await server.invoke('audio_clock', {})).ok;
  assert.deepEqual(await server.invoke('audio_play_at', { deadlineMs: nowMs + 60000, generation, seconds: 0 }), { ok: null });
  assert.deepEqual(await server.invoke('audio_cancel_start', { generation: generation + 1 }), { ok: null });
  assert.equal((await server.invoke('audio_clock', {})).ok.generation, generation + 2);

  assert.deepEqual(await server.invoke('audio_unload', {}), { ok: null });
  s = await status();
  assert.deepEqual([s.duration, s.position, s.playing], [0, 0, false]);
  assert.deepEqual(await server.invoke('audio_peaks', { buckets: 4 }), { ok: [] });
});
