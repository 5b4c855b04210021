// A stage run through the real program: `gigwarden --serve` on a JACK dummy server, driven in the browser as
// a musician drives it. A restored project (songs never opened in the editor: no measured length, one bar of
// blocks each) is played from the perform view with automatic advance, once with no break between songs and
// once with `breakSeconds`; the program's output is recorded by a second JACK client (gw_trial_recorder), which
// notes the server's frame time of every block it gets. Prints, per run, how long each song sounded against
// its audio, on the server's clock and in what was recorded, and each hand-over's silence in samples; the
// recorder's own missed frames (blocks it dropped, cycles the server skipped: xruns) are printed where they
// fall, so a recording that lost frames is not read as a song cut short or a gap in the program's output.
//   GIGWARDEN_BIN=build/release/gigwarden GW_TRIAL_RECORDER=build/release/bench/gw_trial_recorder \
//     tests/jack/with-jack-server -- node bench/stage_trial.mjs [songs=5] [seconds=300] [breakSeconds=2]
import { execFile, spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtemp, readFile, readdir, rm } from 'node:fs/promises';
import { loadavg, tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { PROJECT_KEY, openBrowser, project, stageStateWord } from '../tests/e2e/browser.mjs';
import { sleep, until } from '../tests/e2e/support.mjs';

const songs = Number(process.argv[2] ?? 5);
const seconds = Number(process.argv[3] ?? 300);
const breakSeconds = Number(process.argv[4] ?? 2);
const RATE = 48000;
const run = promisify(execFile);
const recorderBin = process.env.GW_TRIAL_RECORDER;
if (!recorderBin) throw new Error('GW_TRIAL_RECORDER names the recorder (gw_trial_recorder of a build with GW_BUILD_BENCH)');

const files = await mkdtemp(join(tmpdir(), 'gw-trial-'));
const titles = Array.from({ length: songs }, (_, i) => `Песня ${i + 1}`);
// Each song a sine of its own pitch at half scale: silence is a run of samples near zero, which a sine has not.
await Promise.all(titles.map((_, i) => run('sox', ['-n', '-r', String(RATE), '-c', '2', '-b', '16',
  join(files, `song${i + 1}.wav`), 'synth', String(seconds), 'sine', String(220 + 110 * i), 'vol', '0.5'])));

const b = await openBrowser();
const engine = async () => (await b.server.invoke('audio_status', {})).ok;

// The program's output ports, as the dummy server's playback ports see them.
async function outputPorts() {
  const { stdout } = await run('jack_lsp', ['-c']);
  const lines = stdout.split('\n');
  const ports = [];
  for (let i = 0; i < lines.length; i++) {
    if (/^system:playback_[12]$/.test(lines[i])) {
      for (let j = i + 1; j < lines.length && /^\s/.test(lines[j]); j++) ports.push(lines[j].trim());
    }
  }
  return ports.slice(0, 2);
}

// Runs of sound and of silence (at least `least` samples below `floor`) in a 16-bit WAV's left channel.
function soundRuns(wav, least = 8, floor = 4) {
  const data = wav.indexOf('data') + 8;
  const frames = Math.floor((wav.length - data) / 4);
  const runs = [];
  let start = -1;
  let quiet = 0;
  for (let i = 0; i < frames; i++) {
    const silent = Math.abs(wav.readInt16LE(data + 4 * i)) < floor;
    if (!silent) {
      if (start < 0) start = i;
      else if (quiet >= least) {
        runs.push({ start, end: i - quiet });
        start = i;
      }
      quiet = 0;
    } else if (start >= 0) quiet += 1;
  }
  if (start >= 0) runs.push({ start, end: frames - quiet });
  return runs;
}

// Where the pitch changes inside a run of sound (a hand-over without silence), from zero crossings per 100 ms.
function pitchChanges(wav, run) {
  const data = wav.indexOf('data') + 8;
  const at = (i) => wav.readInt16LE(data + 4 * i);
  const win = RATE / 10;
  const changes = [];
  let previous = null;
  for (let w = run.start; w + win <= run.end; w += win) {
    let crossings = 0;
    for (let i = w + 1; i < w + win; i++) if ((at(i - 1) < 0) !== (at(i) < 0)) crossings += 1;
    const hz = crossings * 5;
    if (previous !== null && Math.abs(hz - previous) > 55) changes.push(w);
    previous = hz;
  }
  return changes;
}

// Records `ports` until `stop` is called, which resolves to the file and the recorder's report: frames written,
// xruns, blocks lost and the gaps in the blocks' frame times ([frame of the file, frames missing before it]).
async function record(path, seconds, ports) {
  const child = spawn(recorderBin, [path, String(seconds), ...ports], { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.setEncoding('utf8').on('data', (text) => (out += text));
  await until('the recorder', () => out.includes('READY\n') || child.exitCode !== null, 10_000);
  if (!out.includes('READY\n')) throw new Error(`the recorder ended: ${child.exitCode}`);
  return {
    async stop() {
      child.stdin.end();
      if (child.exitCode === null) await once(child, 'exit');
      const report = JSON.parse(out.slice(out.indexOf('READY\n') + 6).trim());
      return { wav: await readFile(path), report };
    },
  };
}

// Frames the recorder missed in the file's frames (from, to]: what its frame times skipped there.
function missedIn(report, from, to) {
  return report.gaps.filter(([at]) => at > from && at <= to).reduce((sum, [, missing]) => sum + missing, 0);
}

async function trial(gap) {
  const stored = project([['Сет', titles]]);
  for (const [i, id] of titles.map((_, k) => `t${k + 1}`).entries()) {
    Object.assign(stored.tracks[id], {
      hasBacking: true,
      breakAfterSec: gap,
      blocks: [{ id: `${id}a`, name: 'Куплет', bars: 8, bpm: 120, sig: [4, 4], presetId: null, overrides: {}, mutedStemIds: [] }],
      audioStems: [{ id: `${id}s`, name: 'Микс', fileName: `song${i + 1}.wav`, path: join(files, `song${i + 1}.wav`),
        enabled: true, volume: 1, offsetMs: 0, outputId: 'output-1' }],
    });
  }
  await b.start({
    [PROJECT_KEY]: JSON.stringify(stored),
    'tennowick-audio-settings-v1': JSON.stringify({
      outputs: [{ id: 'output-1', name: 'Зал', device: 'JACK::system', mode: 'stereo', channels: [0, 1] }],
      metroOutputId: 'output-1',
      mixloftEnabled: false,
    }),
  });
  await b.page.getByRole('button', { name: 'Выступление' }).click();
  const view = b.page.getByRole('region', { name: 'Выступление' });
  await view.waitFor();
  await until('the set handed to the engine', async () => {
    const e = await engine();
    return e.setlist_active && e.setlist_index === 0 && e.track_id === 't1';
  }, 30_000, engine);

  const play = view.locator('[data-transport-play]');
  await play.click();
  await until('playing', async () => (await engine()).playing, 3000, engine).catch(async () => {
    if ((await stageStateWord(view)) === 'пауза') await play.click();
  });
  const ports = await outputPorts();
  const wavPath = join(files, `capture-${gap}.wav`);
  const total = songs * (seconds + gap) + 10;
  // Recording begins a little after the first song: its opening is not measured, its end is.
  const recorder = await record(wavPath, total, ports);
  const heard = new Map();
  await until('the set played', async () => {
    const e = await engine();
    if (e.track_id) {
      const seen = heard.get(e.track_id) ?? { duration: 0, position: 0 };
      heard.set(e.track_id, { duration: Math.max(seen.duration, e.duration), position: Math.max(seen.position, e.position) });
    }
    return e.track_id === `t${songs}` && !e.playing && e.position >= seconds - 0.2;
  }, total * 1500 + 30_000, engine); // a loaded dummy server runs slower than the wall clock
  await sleep(500);
  const { wav, report } = await recorder.stop();

  const runs = soundRuns(wav);
  const missed = report.gaps.reduce((sum, [, missing]) => sum + missing, 0);
  console.log(`break ${gap} s: ${runs.length} runs of sound in the recording`);
  console.log(`  recorder: ${report.frames} frames written, ${report.xruns} xruns, ${report.lostBlocks} blocks dropped, ` +
    `${report.gaps.length} breaks in its frame times (${missed} frames not recorded)`);
  for (const [id, h] of heard) console.log(`  ${id}: duration ${h.duration.toFixed(3)} s, furthest position ${h.position.toFixed(3)} s`);
  // Lengths on the server's clock: the recorded frames plus those the recorder missed among them.
  const span = (from, to) => to - from + missedIn(report, from, to);
  for (let i = 0; i < runs.length; i++) {
    const r = runs[i];
    const lost = missedIn(report, r.start, r.end);
    const before = i > 0 ? runs[i - 1].end : null;
    const silence = before === null ? '' : `, after ${r.start - before} samples of silence` +
      (missedIn(report, before, r.start) ? ` (and ${missedIn(report, before, r.start)} frames not recorded)` : '');
    const at = pitchChanges(wav, r);
    const changes = gap === 0
      ? `, pitch changes at ${at.map((w) => ((w - r.start) / RATE).toFixed(2)).join(', ')} s recorded ` +
        `(${at.map((w) => (span(r.start, w) / RATE).toFixed(2)).join(', ')} s on the server's clock)`
      : '';
    console.log(`  run ${i + 1}: ${(span(r.start, r.end) / RATE).toFixed(3)} s on the server's clock, ` +
      `${((r.end - r.start) / RATE).toFixed(3)} s recorded${lost ? ` (${lost} frames not recorded within it)` : ''}${silence}${changes}`);
  }
  await rm(wavPath, { force: true });
}

console.log(`${songs} songs of ${seconds} s, load average ${loadavg().map((l) => l.toFixed(1)).join(' ')}`);
try {
  await trial(0);
  await trial(breakSeconds);
  // How each hand-over went, in the program's own words.
  const logs = join(b.server.home, 'data', 'gigwarden', 'logs');
  for (const name of await readdir(logs).catch(() => [])) {
    for (const line of (await readFile(join(logs, name), 'utf8')).split('\n')) {
      if (/set-list: entry \d+ (follows|starts)/.test(line)) console.log(`  ${line}`);
    }
  }
} finally {
  console.log(`load average ${loadavg().map((l) => l.toFixed(1)).join(' ')}`);
  await b.close();
  await rm(files, { recursive: true, force: true });
}
