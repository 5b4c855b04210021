// Start-up of `gigwarden --serve`: from exec to its "serving" line, beside an empty program linked with the
// same shared libraries (what the dynamic linker and the libraries' own constructors cost any program that
// uses them), built here from the program's own list of needed libraries. Rounds alternate the two; each run
// has a fresh HOME. Prints the medians and their ratio.
//   node bench/startup_bench.mjs [BIN=build/release/gigwarden] [rounds=30]
import { execFileSync, spawn } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const bin = process.argv[2] ?? 'build/release/gigwarden';
const rounds = Number(process.argv[3] ?? 30);
const work = mkdtempSync(join(tmpdir(), 'gw-startup-'));

// The empty reference: every library the program names, in its order, and nothing else.
function buildReference() {
  const needed = [...execFileSync('readelf', ['-d', bin], { encoding: 'utf8' }).matchAll(/Shared library: \[(.+)\]/g)]
    .map((m) => m[1])
    .filter((name) => !/^(ld-linux|libc\.so|libm\.so|libstdc\+\+|libgcc_s)/.test(name));
  const cache = execFileSync('ldconfig', ['-p'], { encoding: 'utf8' });
  const paths = needed.map((name) => {
    const line = cache.split('\n').find((l) => l.trim().startsWith(`${name} `) && l.includes('x86-64'));
    if (!line) throw new Error(`${name} is not in the linker cache`);
    return line.slice(line.indexOf('=> ') + 3).trim();
  });
  const source = join(work, 'empty.cpp');
  const out = join(work, 'empty');
  writeFileSync(source, '#include <cstdio>\nint main() { std::puts("serving"); std::fflush(stdout); }\n');
  execFileSync('g++', ['-O2', '-o', out, source, '-Wl,--no-as-needed', ...paths]);
  return out;
}

// Milliseconds from spawn to the first line on standard output.
function timeToLine(program, args) {
  return new Promise((resolve, reject) => {
    const home = mkdtempSync(join(work, 'home-'));
    const started = process.hrtime.bigint();
    const child = spawn(program, args, { env: { ...process.env, HOME: home }, stdio: ['ignore', 'pipe', 'ignore'] });
    let text = '';
    let took = null;
    child.stdout.on('data', (chunk) => {
      text += chunk;
      if (took === null && text.includes('\n')) {
        took = Number(process.hrtime.bigint() - started) / 1e6;
        child.kill('SIGTERM');
      }
    });
    child.on('error', reject);
    child.on('exit', () => {
      rmSync(home, { recursive: true, force: true });
      if (took === null) reject(new Error(`${program} ended without a line`));
      else resolve(took);
    });
  });
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

try {
  const reference = buildReference();
  const program = [];
  const empty = [];
  for (let i = 0; i < rounds; i++) {
    program.push(await timeToLine(bin, ['--serve', '--port', '0']));
    empty.push(await timeToLine(reference, []));
  }
  const p = median(program);
  const e = median(empty);
  console.log(`start-up to the serving line, ${rounds} rounds alternated (median, min):`);
  console.log(`  gigwarden --serve            ${p.toFixed(1)} ms  ${Math.min(...program).toFixed(1)} ms`);
  console.log(`  empty, the same libraries    ${e.toFixed(1)} ms  ${Math.min(...empty).toFixed(1)} ms`);
  console.log(`  ratio                        ${(p / e).toFixed(2)}x`);
} finally {
  rmSync(work, { recursive: true, force: true });
}
