// One browser on the front end served by `gigwarden --serve`, with stored data planted through the
// page's own storage before the front end loads, and screenshots written under tests/out/.
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { startServer } from './serve.mjs';

const browserPath = process.env.GW_CHROMIUM ?? '/usr/bin/chromium';
const outDir = join(dirname(fileURLToPath(import.meta.url)), '..', 'out');

export const PROJECT_KEY = 'tennowick-data-v1';
export const BACKUP_KEY = 'tennowick-data-v1-backup';

// `env` goes to the program's environment as `startServer` takes it; `contextOptions` to the browser's.
export async function openBrowser({ width = 1280, height = 800, beforeLoad, env, contextOptions = {} } = {}) {
  const server = await startServer({ env });
  const profile = await mkdtemp(join(tmpdir(), 'gw-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: browserPath,
    headless: true,
    viewport: { width, height },
    acceptDownloads: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
    ...contextOptions,
  });
  context.setDefaultTimeout(15_000);
  const page = context.pages()[0] ?? (await context.newPage());
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(error.message));
  await beforeLoad?.(page, server);
  // The token in the address sets the cookie that later requests of this origin carry.
  await page.goto(server.url);
  return {
    server,
    context,
    page,
    pageErrors,
    /** Clears storage, plants `items` (key -> text), then loads the front end. */
    async start(items = {}) {
      // Written from a document of the same origin without the front end, whose unload would save again.
      await page.goto(server.origin + '/favicon.svg');
      await page.evaluate((entries) => {
        localStorage.clear();
        for (const [k, v] of entries) localStorage.setItem(k, v);
      }, Object.entries(items));
      await page.goto(server.url);
      pageErrors.length = 0;
    },
    stored: (key) => page.evaluate((k) => localStorage.getItem(k), key),
    storedTexts: () => page.evaluate(() => Object.values({ ...localStorage })),
    async close() {
      await context.close();
      const code = await server.stop();
      await rm(profile, { recursive: true, force: true });
      return code;
    },
  };
}

/**
 * The perform view's state word. A keep-awake failure (no login manager here) takes the status line
 * until it is dismissed, so a problem shown is dismissed first; one shown later stays to be read.
 */
export async function stageStateWord(view) {
  const problem = view.locator('.pf-problem');
  // The core may also withdraw it meanwhile.
  if (await problem.count()) await problem.getByRole('button', { name: 'Закрыть' }).click({ timeout: 1000 }).catch(() => {});
  return view.locator('.pf-state').textContent({ timeout: 1000 }).catch(() => '');
}

/** Saves a screenshot under tests/out/ and names it in the test output. */
export async function screenshot(t, page, name) {
  await mkdir(outDir, { recursive: true });
  const path = join(outDir, `${name}.png`);
  await page.screenshot({ path });
  t.diagnostic(`screenshot: ${path}`);
  return path;
}

function track(id, title, extra = {}) {
  return {
    id,
    title,
    hasBacking: false,
    blocks: [{ id: 'b1', name: 'Блок 1', bars: 8, bpm: 120, sig: [4, 4], presetId: null, overrides: {}, mutedStemIds: [] }],
    audioStems: [],
    midiCues: [],
    defaultBpm: 120,
    defaultSig: [4, 4],
    playbackRate: 1,
    breakAfterSec: 0,
    ...extra,
  };
}

/** A stored project: set lists as [name, [song titles], extra] with ids s1.. and t1.. in order. */
export function project(setlists, { tracks: extraTracks = [] } = {}) {
  const tracks = {};
  let n = 0;
  const lists = setlists.map(([name, titles, extra = {}], i) => ({
    id: `s${i + 1}`,
    name,
    trackIds: titles.map((title) => {
      n += 1;
      const id = `t${n}`;
      tracks[id] = track(id, title);
      return id;
    }),
    modes: [{ id: `m${i + 1}`, name: 'Базовые настройки', trackOverrides: {} }],
    defaultModeId: `m${i + 1}`,
    ...extra,
  }));
  for (const title of extraTracks) {
    n += 1;
    tracks[`t${n}`] = track(`t${n}`, title);
  }
  return {
    schemaVersion: 3,
    presetDestinations: [],
    presetGroups: [],
    presets: [],
    effectGroups: [],
    effects: [],
    tracks,
    setlists: lists,
    pedalboardBanks: [{ id: 'pedal-bank-1', name: 'Банк 1', presetIds: [null, null, null, null] }],
    pedalboardMode: 'banks',
    pad: [],
    padMods: [],
  };
}
