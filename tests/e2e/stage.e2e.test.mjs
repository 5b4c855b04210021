// The perform view against the real engine on a JACK dummy server (run under
// tests/jack/with-jack-server): songs change and play from the keyboard, the engine follows,
// the screen fits small and large windows with long names, and its text stays readable.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { PROJECT_KEY, openBrowser, project, screenshot, stageStateWord } from './browser.mjs';
import { sleep, until } from './support.mjs';

const LONG_SET = 'Большой летний фестиваль на открытом воздухе — основная сцена, вечерний сет';
const TITLES = [
  'Очень длинное название первой песни, которое не помещается в одну строку экрана',
  'Вторая',
  'Третья песня с названием из многих слов для проверки переноса на маленьком экране',
];

let b;
let page;

before(async () => {
  b = await openBrowser();
  page = b.page;
  // Colours are measured from computed styles: a control still fading in would read as its midpoint.
  await page.emulateMedia({ reducedMotion: 'reduce' });
});

after(async () => {
  if (b) assert.equal(await b.close(), 0, 'the bridge stops cleanly');
});

// One stereo output on the JACK dummy server, the companion off.
const JACK_OUTPUT = {
  'tennowick-audio-settings-v1': JSON.stringify({
    outputs: [{ id: 'output-1', name: 'Зал', device: 'JACK::system', mode: 'stereo', channels: [0, 1] }],
    metroOutputId: 'output-1',
    mixloftEnabled: false,
  }),
};
const engine = async () => (await b.server.invoke('audio_status', {})).ok;
// The view reads ready once the engine has set up its outputs and holds the song: slow on a busy machine.
const READY_MS = 20_000;

async function openStage(extra = {}) {
  const stored = project([[LONG_SET, TITLES]]);
  for (const [i, id] of ['t1', 't2', 't3'].entries()) {
    stored.tracks[id].blocks = [
      { id: `${id}a`, name: 'Вступление', bars: 8, bpm: 120, sig: [4, 4], presetId: null, overrides: {}, mutedStemIds: [] },
      { id: `${id}b`, name: 'Куплет с очень длинным названием блока', bars: 8, bpm: 120, sig: [4, 4], presetId: null, overrides: {}, mutedStemIds: [] },
    ];
    stored.tracks[id].breakAfterSec = i === 0 ? 5 : 0;
  }
  // The last song is played from the manual pedalboard, which has to fit and read as well.
  stored.presetDestinations = [{ id: 'd1', name: 'Процессор', kind: 'midi', description: '', enabled: true, portName: 'P',
    channel: 1, pcDisplayBase: 1, deviceProfile: 'generic' }];
  stored.presetGroups = [{ id: 'g1', name: 'Основные', targetId: 'd1' }];
  stored.presets = [
    { id: 'p1', name: 'Чистый', program: 1, group: 'g1' },
    { id: 'p2', name: 'Перегруз с очень длинным названием пресета', program: 2, group: 'g1' },
  ];
  stored.pedalboardBanks = [{ id: 'k1', name: 'Банк для вечернего сета', presetIds: ['p1', 'p2', null, null] }];
  stored.tracks.t3.presetControlMode = 'pedalboard';
  stored.tracks.t3.pedalboardStartBankId = 'k1';
  stored.tracks.t3.blocks[0].presetId = 'p2';
  await b.start({
    [PROJECT_KEY]: JSON.stringify(stored),
    ...JACK_OUTPUT,
    ...extra,
  });
  await page.getByRole('button', { name: 'Выступление' }).click();
  const view = page.getByRole('region', { name: 'Выступление' });
  await view.waitFor();
  return view;
}

const heading = (view) => view.getByRole('heading', { level: 1 });

// What the stage and the engine show, for a failed wait.
const shown = async (view) => ({
  word: await stageStateWord(view),
  heading: await heading(view).textContent(),
  label: await view.locator('.pf-readout-label').textContent(),
  notices: await page.locator('.audio-notice').allTextContents(),
  bar: await view.getByRole('slider', { name: 'Перемотка трека' }).getAttribute('aria-valuetext'),
  engine: await engine(),
});

// The editor behind the view is covered: Tab and Shift+Tab go round the view's own controls.
async function tabStaysInside(view) {
  const seen = new Set();
  for (const key of [...Array(40).fill('Tab'), ...Array(40).fill('Shift+Tab')]) {
    await page.keyboard.press(key);
    const where = await page.evaluate(() => {
      const view = document.querySelector('.pf-view');
      const el = document.activeElement;
      return { inside: !!view && view.contains(el), name: `${el?.tagName} ${(el?.textContent ?? '').trim().slice(0, 30)}` };
    });
    assert.ok(where.inside, `${key} left the view for ${where.name}`);
    seen.add(where.name);
  }
  assert.ok(seen.size > 5, `Tab reaches the controls: ${[...seen].join(', ')}`);
  await view.focus();
}

// Everything the performer needs is inside the window and nothing scrolls sideways.
async function fitsWindow(view) {
  const report = await page.evaluate(() => {
    const inside = (el) => {
      const r = el.getBoundingClientRect();
      return r.left >= -0.5 && r.top >= -0.5 && r.right <= innerWidth + 0.5 && r.bottom <= innerHeight + 0.5;
    };
    const root = document.querySelector('.pf-view');
    const keys = ['.pf-title', '.pf-time', '.pf-play', '.pf-next', '.pf-exit', '.pf-set-count', '.pf-progress'];
    return {
      sideways: root.scrollWidth > root.clientWidth + 1 || document.documentElement.scrollWidth > innerWidth + 1,
      outside: keys.filter((k) => !inside(document.querySelector(k))),
    };
  });
  assert.deepEqual(report, { sideways: false, outside: [] }, `at ${JSON.stringify(page.viewportSize())}`);
  assert.ok(await view.getByRole('button', { name: /Плей|Пауза/ }).isVisible());
}

// Contrast of every visible text against the first opaque background behind it, from computed styles.
function contrastReport() {
  const parse = (c) => {
    const m = c.match(/rgba?\(([\d.]+)[ ,]+([\d.]+)[ ,]+([\d.]+)(?:[ ,/]+([\d.]+))?\)/);
    return m ? { rgb: [+m[1], +m[2], +m[3]], a: m[4] === undefined ? 1 : +m[4] } : null;
  };
  const lum = ([r, g, b]) => {
    const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
    return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
  };
  const over = (top, bottom) => top.rgb.map((v, i) => v * top.a + bottom[i] * (1 - top.a));
  const background = (el) => {
    const layers = [];
    for (let node = el; node; node = node.parentElement) {
      const c = parse(getComputedStyle(node).backgroundColor);
      if (c && c.a > 0) layers.push(c);
      if (c && c.a >= 1) break;
    }
    let rgb = [0, 0, 0];
    for (const layer of layers.reverse()) rgb = over(layer, rgb);
    return rgb;
  };
  const out = [];
  const walker = document.createTreeWalker(document.querySelector('.pf-view'), NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const el = node.parentElement;
    // Inactive controls are dimmed on purpose and carry no contrast requirement.
    if (!node.textContent.trim() || !el.checkVisibility() || el.closest(':disabled')) continue;
    const style = getComputedStyle(el);
    const fg = parse(style.color);
    const bg = background(el);
    const color = over({ rgb: fg.rgb, a: fg.a * Number(style.opacity) }, bg);
    const [hi, lo] = [lum(color), lum(bg)].sort((x, y) => y - x);
    const main = !!el.closest('.pf-title, .pf-time');
    out.push({ text: node.textContent.trim().slice(0, 30), ratio: (hi + 0.05) / (lo + 0.05), main });
  }
  return out;
}

async function readable() {
  const texts = await page.evaluate(contrastReport);
  assert.ok(texts.length > 10, 'texts were measured');
  const poor = texts.filter((t) => t.ratio < (t.main ? 7 : 4.5));
  assert.deepEqual(poor, [], 'text contrast at least 4.5:1, main readouts 7:1');
}

test('songs change and play from the keyboard; the engine follows; it fits with long names', async (t) => {
  for (const [width, height] of [
    [1280, 800],
    [1024, 600],
  ]) {
    await page.setViewportSize({ width, height });
    const view = await openStage();
    await until('the first song', async () => (await heading(view).textContent()) === TITLES[0]);
    await until('its click on the engine', async () => (await stageStateWord(view)) === 'пауза', READY_MS, () => shown(view));
    await fitsWindow(view);
    await tabStaysInside(view);

    await page.keyboard.press('Space');
    // A key that lands while the view is still taking focus is lost; press again only if nothing changed.
    await until('playing', async () => (await stageStateWord(view)) === 'Эфир', 3000).catch(async () => {
      if ((await stageStateWord(view)) === 'пауза') await page.keyboard.press('Space');
      await until('playing', async () => (await stageStateWord(view)) === 'Эфир');
    });
    const running = await until('the engine playing', async () => {
      const s = await engine();
      return s.playing && s.position > 0.3 && s;
    });
    assert.equal(running.error, null);
    // The readout follows the engine: time left in the 16 s first block.
    const left = await view.locator('.pf-time').textContent();
    const [m, s] = left.split(':').map(Number);
    assert.ok(m * 60 + s <= 16 && m * 60 + s >= 10, left);
    await screenshot(t, page, `stage-playing-${width}x${height}`);

    // A playing song hands over to the next one, which starts when loaded.
    await page.keyboard.press('ArrowRight');
    await until('the second song', async () => (await heading(view).textContent()) === TITLES[1]);
    await until('the second song playing from its start', async () => {
      const e = await engine();
      return (await stageStateWord(view)) === 'Эфир' && e.playing && e.position < 5;
    });
    assert.match(await view.locator('.pf-set-count').textContent(), /^2\/3$/);
    assert.match(await view.locator('.pf-next').textContent(), /^След\. трек: Третья песня/);

    // Space on a focused block-strip button plays or pauses instead of pressing it.
    await view.getByRole('button', { name: 'Куплет с очень длинным названием блока' }).focus();
    await page.keyboard.press('Space');
    await until('paused', async () => (await stageStateWord(view)) === 'пауза');
    await until('the engine paused', async () => !(await engine()).playing);
    const blockBefore = await view.locator('.pf-block-name').textContent();
    assert.equal(blockBefore, 'Вступление');

    await page.keyboard.press('ArrowRight');
    await until('the third song', async () => (await heading(view).textContent()) === TITLES[2]);
    const slotB = view.getByRole('button', { name: 'B Перегруз с очень длинным названием пресета' });
    await slotB.waitFor();
    // The slot in force carries the accent ring; the others do not.
    const ring = (slot) => slot.evaluate((el) => [getComputedStyle(el).borderTopColor, getComputedStyle(el).boxShadow]);
    assert.deepEqual(await ring(slotB), ['rgb(217, 155, 62)', 'rgb(217, 155, 62) 0px 0px 0px 1px inset']);
    assert.notEqual((await ring(view.getByRole('button', { name: 'A Чистый' })))[0], 'rgb(217, 155, 62)');
    await fitsWindow(view);
    assert.equal(await view.locator('.pf-next').textContent(), 'конец сета');
    await readable();
    await screenshot(t, page, `stage-pedalboard-${width}x${height}`);

    await page.keyboard.press('ArrowLeft');
    await page.keyboard.press('ArrowLeft');
    await until('back at the first song', async () => (await heading(view).textContent()) === TITLES[0]);
    assert.match(await view.locator('.pf-next').textContent(), /Вторая — перерыв 5 сек$/);
    await screenshot(t, page, `stage-paused-${width}x${height}`);

    await view.getByRole('button', { name: 'Выход' }).click();
    await view.waitFor({ state: 'detached' });
    await until('the engine paused on leaving', async () => !(await engine()).playing);
  }
  assert.deepEqual(b.pageErrors, []);
});

test('a large screen, and the practice lane with a stored range', async (t) => {
  await page.setViewportSize({ width: 1920, height: 1080 });
  const view = await openStage({
    'tennowick-performance-practice-v1': 'on',
    'gigwarden:practice:t1': JSON.stringify({ a: -3, b: 4.5 }),
  });
  await until('the stored range', async () => (await view.locator('.pf-practice-summary').textContent()) === 'Участок 0:00.0 — 0:04.5');
  await fitsWindow(view);
  await readable();
  await screenshot(t, page, 'stage-practice-1920x1080');

  // Arrows on the focused progress bar seek; they do not change songs, not even while the song may still load
  // and the bar cannot seek yet.
  const bar = view.getByRole('slider', { name: 'Перемотка трека' });
  await bar.focus();
  await page.keyboard.press('ArrowRight');
  await until('the song loaded', async () => (await bar.getAttribute('aria-disabled')) === null);
  assert.equal(await heading(view).textContent(), TITLES[0]);
  await bar.focus();
  await page.keyboard.press('Home');
  await until('at the top', async () => (await bar.getAttribute('aria-valuetext')) === '0:00 / 0:32');
  await page.keyboard.press('ArrowRight');
  await page.keyboard.press('ArrowRight');
  assert.equal(await heading(view).textContent(), TITLES[0]);
  await until('the seek', async () => (await bar.getAttribute('aria-valuetext')) === '0:02 / 0:32');

  // Repeating turns the set's advance off and loops the range.
  await view.getByRole('button', { name: 'Повтор участка' }).click();
  await page.keyboard.press('Space');
  await until('looping inside the range', async () => {
    const s = await engine();
    return s.playing && s.position > 0.5;
  });
  assert.equal(await view.getByRole('button', { name: 'Повтор участка' }).getAttribute('aria-pressed'), 'true');
  await page.keyboard.press('Space');
  assert.deepEqual(b.pageErrors, []);
});

test('at a song end the break counts down and the next song starts on the engine by itself', async () => {
  await page.setViewportSize({ width: 1280, height: 800 });
  const view = await openStage();
  const bar = view.getByRole('slider', { name: 'Перемотка трека' });
  const where = () => shown(view);
  // Ready means the engine holds the song: the seek and play come at once, and neither the engine
  // still setting up its outputs nor the set being handed over may undo them.
  await until('the first song ready', async () => (await stageStateWord(view)) === 'пауза', READY_MS, where);
  await bar.focus();
  await page.keyboard.press('End');
  await page.keyboard.press('ArrowLeft');
  await page.keyboard.press('ArrowLeft');
  assert.equal(await heading(view).textContent(), TITLES[0], 'arrows on the bar seek, they do not change songs');
  assert.equal(await bar.getAttribute('aria-valuetext'), '0:30 / 0:32');
  await page.keyboard.press('Space');

  await until('the break', async () => (await view.locator('.pf-break').count()) === 1, 8000, where);
  assert.equal(await heading(view).textContent(), TITLES[1]);
  assert.match(await view.locator('.pf-break-head').textContent(), /^След\. трек — 2\/3$/);
  assert.ok(!(await engine()).playing, 'the engine waits during the break');
  await until('the second song running after the break', async () => {
    const e = await engine();
    return (await view.locator('.pf-break').count()) === 0 && e.playing && e.position > 0.2;
  }, 12_000);
  // Read with a short timeout, which a busy machine can miss once.
  await until('the stage live', async () => (await stageStateWord(view)) === 'Эфир', 8000, where);
  await page.keyboard.press('Space');
  assert.deepEqual(b.pageErrors, []);
});

test('a song whose audio file is missing names the file, readable whole on a small screen', async (t) => {
  await page.setViewportSize({ width: 1024, height: 600 });
  const file = 'минусовка-финальная-версия-для-большого-летнего-фестиваля.wav';
  const view = await openStage();
  await view.getByRole('button', { name: 'Выход' }).click();
  // The first song's backing is gone from the disk.
  const stored = JSON.parse(await b.stored(PROJECT_KEY));
  Object.assign(stored.tracks.t1, {
    hasBacking: true,
    audioStems: [{ id: 's1', name: 'Минус', fileName: file, path: `/nowhere/${file}`, enabled: true, volume: 1, solo: false, offsetMs: 0, outputId: 'output-1' }],
  });
  await b.start({
    [PROJECT_KEY]: JSON.stringify(stored),
    ...JACK_OUTPUT,
  });
  await page.getByRole('button', { name: 'Выступление' }).click();
  const again = page.getByRole('region', { name: 'Выступление' });
  // The pause word shows before the load has begun as well; the frame's notice comes with the player's knowing.
  await until('the missing file known', async () => (await page.locator('.audio-notice').count()) > 0);
  // Said on the stage as soon as the song is selected, over the view, not behind it.
  const notice = again.locator('.audio-notice');
  assert.match(await notice.textContent(), new RegExp(`^Аудиофайл не найден — ${TITLES[0]}${file}`));
  const onTop = await notice.evaluate((el) => {
    const r = el.getBoundingClientRect();
    return el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
  });
  assert.ok(onTop, 'the notice is not covered');
  await until('the song given up to its own clock', async () => (await stageStateWord(again)) === 'пауза', READY_MS, () => shown(again));
  await page.keyboard.press('Space');
  const label = again.locator('.pf-readout-label');
  await until('the missing file named', async () => (await label.textContent()).includes(file));
  const cut = await label.evaluate((el) => el.scrollWidth > el.clientWidth || el.scrollHeight > el.clientHeight);
  assert.equal(cut, false, 'the file name is not cut off');
  assert.equal(await stageStateWord(again), 'пауза');
  await fitsWindow(again);
  await screenshot(t, page, 'stage-missing-audio-1024x600');
  assert.deepEqual(b.pageErrors, []);
});
