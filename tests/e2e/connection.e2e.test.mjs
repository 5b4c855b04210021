// A served page whose connection to the core drops: the page says so and connects again, by itself
// or at once when asked. The page's socket runs through a route, so the test can cut it and refuse
// new ones; every socket the route lets through goes on to the real core, except that a request to
// open a link is answered by the test (it would open a browser on this computer).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { openBrowser, screenshot } from './browser.mjs';

let b;
let page;
const sockets = [];
let refusing = false;
// Resolves the waits for the route's next refusal.
const refused = [];
const nextRefusal = () => new Promise((resolve) => refused.push(resolve));

before(async () => {
  b = await openBrowser({
    beforeLoad: (p) =>
      p.routeWebSocket(/\/bridge(\?|$)/, (ws) => {
        if (refusing) {
          ws.close({ code: 1011, reason: 'refused by the test' });
          for (const resolve of refused.splice(0)) resolve();
          return;
        }
        const core = ws.connectToServer();
        const frames = [];
        ws.onMessage((message) => {
          frames.push(message);
          const frame = JSON.parse(message);
          if (frame.cmd === 'open_external_url') ws.send(JSON.stringify({ id: frame.id, error: 'answered by the test' }));
          else core.send(message);
        });
        sockets.push({ ws, core, frames });
      }),
  });
  page = b.page;
  await page.getByRole('heading', { name: 'Добавьте репертуар' }).waitFor();
});

after(async () => {
  if (b) assert.equal(await b.close(), 0, 'the bridge stops cleanly');
});

// The page's own notice; what failed meanwhile (the audio output's watch) may say the same in its own notice.
const notice = () => page.getByRole('alert').filter({ hasText: 'Связь с Gigwarden потеряна. Переподключаемся…' });

test('a dropped connection is shown while it lasts and comes back by itself and on request', async (t) => {
  assert.ok(sockets.length >= 1, 'the page talks to the core through the route');
  assert.equal(await notice().count(), 0);

  // Cut, and refuse every new socket for a while: the notice stays.
  refusing = true;
  sockets.at(-1).ws.close({ code: 1011, reason: 'cut by the test' });
  await notice().waitFor();
  await screenshot(t, page, 'connection-lost');
  await page.waitForTimeout(2000);
  assert.ok(await notice().isVisible(), 'still disconnected while the core is unreachable');

  // Asked to, the page tries at once and the notice goes. Asked just after one of its own attempts was refused,
  // so that its next attempt by itself is seconds away and cannot be the one that comes through.
  await nextRefusal();
  refusing = false;
  const before = sockets.length;
  await notice().getByRole('button', { name: 'Переподключить' }).click();
  await notice().waitFor({ state: 'detached', timeout: 3000 });
  assert.equal(sockets.length, before + 1);

  // Cut again without refusing: the page reconnects by itself, quickly.
  sockets.at(-1).ws.close({ code: 1011, reason: 'cut again' });
  await notice().waitFor();
  await notice().waitFor({ state: 'detached', timeout: 5000 });
  assert.equal(sockets.length, before + 2);

  // The page's commands go over the new socket and their answers come back to the view.
  await page.getByRole('button', { name: 'О приложении' }).click();
  const about = page.getByRole('dialog', { name: 'О приложении' });
  await about.getByRole('button', { name: /hello@gigwarden\.app/ }).click();
  await about.getByRole('alert').filter({ hasText: 'Не удалось открыть ссылку' }).waitFor();
  assert.match(sockets.at(-1).frames.at(-1), /"cmd":"open_external_url"/);
  await page.keyboard.press('Escape');
  assert.deepEqual(b.pageErrors, []);
});
