// Draws the rack and pedalboard pictures into public/assets/pedalboard/.
// Run with `node scripts/draw-pictures.mjs`; the output is committed, the build only copies it.
import { mkdirSync, writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const OUT = join(dirname(fileURLToPath(import.meta.url)), '..', 'public', 'assets', 'pedalboard');

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}

function png(width, height, pixel) {
  const raw = Buffer.alloc((width * 4 + 1) * height);
  for (let y = 0; y < height; y++) {
    raw[y * (width * 4 + 1)] = 0;
    for (let x = 0; x < width; x++) {
      const [r, g, b, a] = pixel(x, y).map((v) => Math.max(0, Math.min(255, Math.round(v))));
      const o = y * (width * 4 + 1) + 1 + x * 4;
      raw[o] = r;
      raw[o + 1] = g;
      raw[o + 2] = b;
      raw[o + 3] = a;
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr[8] = 8;
  ihdr[9] = 6;
  return Buffer.concat([
    Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

function random(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}

// Tileable value noise on a coarse lattice, for the blotches under the grain.
function latticeNoise(size, cells, rnd) {
  const grid = Array.from({ length: cells * cells }, rnd);
  const at = (i, j) => grid[((j + cells) % cells) * cells + ((i + cells) % cells)];
  const smooth = (t) => t * t * (3 - 2 * t);
  return (x, y) => {
    const fx = (x / size) * cells;
    const fy = (y / size) * cells;
    const i = Math.floor(fx);
    const j = Math.floor(fy);
    const u = smooth(fx - i);
    const v = smooth(fy - j);
    const top = at(i, j) * (1 - u) + at(i + 1, j) * u;
    const bottom = at(i, j + 1) * (1 - u) + at(i + 1, j + 1) * u;
    return top * (1 - v) + bottom * v;
  };
}

function powderCoat() {
  const size = 512;
  const rnd = random(7);
  const coarse = latticeNoise(size, 16, random(11));
  const fine = latticeNoise(size, 128, random(13));
  return png(size, size, (x, y) => {
    const v = 128 + (rnd() - 0.5) * 38 + (fine(x, y) - 0.5) * 26 + (coarse(x, y) - 0.5) * 18;
    return [v, v, v * 1.01, 255];
  });
}

// Coverage of a disc edge for anti-aliasing.
const edge = (d, r) => Math.max(0, Math.min(1, r - d + 0.5));

function rackScrew() {
  const w = 30;
  const h = 32;
  const cx = 15;
  const cy = 15.5;
  const r = 13.5;
  return png(w, h, (x, y) => {
    const dx = x + 0.5 - cx;
    const dy = y + 0.5 - cy;
    const d = Math.hypot(dx, dy);
    const shadow = edge(Math.hypot(dx, dy - 1.5), r) * 0.5;
    const cover = edge(d, r);
    if (cover <= 0) return [0, 0, 0, shadow * 255];
    const light = 0.55 - (dx + dy) / (r * 4) - (d / r) * 0.18;
    let v = 70 + light * 90;
    const slot = Math.min(Math.abs(dx - dy), Math.abs(dx + dy)) / Math.SQRT2;
    if (slot < 1.6 && d < r - 3.5) v *= 0.32;
    if (d > r - 1.5) v *= 0.75;
    const a = Math.max(cover, shadow);
    return [v, v * 0.99, v * 0.97, a * 255];
  });
}

function footswitch(active) {
  const w = 93;
  const h = active ? 95 : 96;
  const cx = 46.5;
  const cy = 46;
  const outer = 44;
  const cap = 33;
  return png(w, h, (x, y) => {
    const dx = x + 0.5 - cx;
    const dy = y + 0.5 - cy;
    const d = Math.hypot(dx, dy);
    const shadow = edge(Math.hypot(dx, dy - 2.5), outer) * 0.55;
    const cover = edge(d, outer);
    if (cover <= 0) return [0, 0, 0, shadow * 255];
    const angle = Math.atan2(dy, dx);
    let r;
    let g;
    let b;
    if (d > cap) {
      // knurled ring around the cap
      const knurl = Math.sin(angle * 60) * 0.5 + 0.5;
      const v = 58 + knurl * 26 - (d - cap) * 1.2;
      [r, g, b] = [v, v, v * 1.02];
      if (active) {
        const glow = Math.max(0, 1 - Math.abs(d - (cap + 4)) / 5);
        r += glow * 170;
        g += glow * 110;
        b += glow * 20;
      }
    } else {
      // brushed cap: fine circular lines with a diagonal highlight
      const brush = Math.sin(d * 2.4) * 6 + Math.sin(angle * 3 + d) * 3;
      const light = 0.6 - (dx + dy) / (cap * 3.2);
      const v = 92 + light * 80 + brush;
      [r, g, b] = [v, v * 0.995, v * 0.985];
      if (d > cap - 1.5) [r, g, b] = [r * 0.6, g * 0.6, b * 0.6];
    }
    return [r, g, b, Math.max(cover, shadow) * 255];
  });
}

mkdirSync(OUT, { recursive: true });
writeFileSync(join(OUT, 'powder-coat-texture.png'), powderCoat());
writeFileSync(join(OUT, 'rack-screw.png'), rackScrew());
writeFileSync(join(OUT, 'footswitch.png'), footswitch(false));
writeFileSync(join(OUT, 'footswitch-active.png'), footswitch(true));
