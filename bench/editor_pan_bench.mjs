// Frame times of the editor's waveform while it pans across a 10-minute song with 16 stems, in
// Debian's chromium against `gigwarden --serve` on a JACK dummy server:
//   GIGWARDEN_BIN=build/release/gigwarden tests/jack/with-jack-server -- node bench/editor_pan_bench.mjs
// Prints the median and 95th percentile of the frame intervals, and of each frame's main-thread work,
// while every frame pans, beside the same figures for frames with nothing to do (the reference pass).
import { execFile } from 'node:child_process';
import { join } from 'node:path';
import { promisify } from 'node:util';
import { PROJECT_KEY, openBrowser, project } from '../tests/e2e/browser.mjs';

const FRAMES = 600;
const STEMS = 16;
const SECONDS = 600;

const b = await openBrowser({ width: 1280, height: 800 });
const { page } = b;
try {
  // One file for every stem keeps the engine's decoding small; the page draws each stem's peaks alike.
  const file = join(b.server.home, 'long.wav');
  await promisify(execFile)('sox', ['-n', '-r', '8000', '-c', '1', file, 'synth', String(SECONDS), 'pinknoise', 'vol', '0.5']);
  const doc = project([['Бенч', ['Десять минут']]]);
  const song = doc.tracks.t1;
  song.hasBacking = true;
  song.audioStems = Array.from({ length: STEMS }, (_v, i) => ({
    id: `stem${i + 1}`, name: `Дорожка ${i + 1}`, fileName: 'long.wav', path: file,
    enabled: true, solo: false, volume: 1, offsetMs: 0, outputId: 'output-1',
  }));
  song.blocks = Array.from({ length: 20 }, (_v, i) => ({
    ...song.blocks[0], id: `b${i + 1}`, name: `Блок ${i + 1}`, startSec: i * 30,
  }));
  await b.start({
    [PROJECT_KEY]: JSON.stringify(doc),
    'tennowick-audio-settings-v1': JSON.stringify({
      outputs: [{ id: 'output-1', name: 'Зал', device: 'JACK::system', mode: 'stereo', channels: [0, 1] }],
      metroOutputId: 'output-1',
      defaultStemOutputId: 'output-1',
    }),
  });
  const wave = page.locator('canvas.wave-canvas');
  await wave.waitFor({ timeout: 120_000 });
  await wave.scrollIntoViewIfNeeded();
  // The mixer open too, so a frame would show any relayout of its sixteen rows.
  await page.getByRole('button', { name: /^Дорожки/ }).click();
  for (let i = 0; i < 4; i++) await page.getByRole('button', { name: 'Приблизить', exact: true }).click();

  const measure = (pan) =>
    wave.evaluate(
      (canvas, { frames, pan: panning }) =>
        new Promise((resolve) => {
          // Read once: a real wheel event does not make the page lay itself out first.
          const rect = canvas.getBoundingClientRect();
          const times = [];
          const work = [];
          let direction = 1;
          // A message posted from a frame's callbacks runs once that frame is rendered: from the
          // frame's start to then is the main thread's work for the frame (drawing, style, layout, paint).
          const channel = new MessageChannel();
          let frameStart = 0;
          channel.port1.onmessage = () => work.push(performance.now() - frameStart);
          const step = (now) => {
            times.push(now);
            if (times.length > frames) {
              channel.port1.close();
              resolve({ intervals: times.slice(1).map((t, i) => t - times[i]), work: work.slice(1) });
              return;
            }
            frameStart = now;
            channel.port2.postMessage(null);
            if (panning) {
              const event = new WheelEvent('wheel', {
                deltaX: 24 * direction, deltaY: 0, clientX: rect.left + rect.width / 2, clientY: rect.top + 40,
                bubbles: true, cancelable: true,
              });
              canvas.dispatchEvent(event);
              if (times.length % 200 === 0) direction = -direction;
            }
            requestAnimationFrame(step);
          };
          requestAnimationFrame(step);
        }),
      { frames: FRAMES, pan },
    );
  const figures = (intervals) => {
    const sorted = [...intervals].sort((a, b2) => a - b2);
    const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))];
    return `median ${at(0.5).toFixed(2)} ms, p95 ${at(0.95).toFixed(2)} ms, max ${sorted[sorted.length - 1].toFixed(2)} ms`;
  };
  const idle = await measure(false);
  const panning = await measure(true);
  const range = await page.locator('[data-wave-range]').textContent();
  console.log(`frame intervals, reference (no panning):  ${figures(idle.intervals)}`);
  console.log(`frame intervals, panning ${STEMS} stems, ${SECONDS} s: ${figures(panning.intervals)}  (view ${range})`);
  console.log(`frame work, reference (no panning):  ${figures(idle.work)}`);
  console.log(`frame work, panning ${STEMS} stems, ${SECONDS} s: ${figures(panning.work)}`);
} finally {
  await b.close();
}
