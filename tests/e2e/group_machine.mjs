// One band member's computer for the group browser tests, run inside a machine of the test's LAN with
// its own JACK dummy server: `gigwarden --serve` and chromium on its page. It takes one JSON request a
// line on stdin and answers each with one line: {id, ok} or {id, error}.
//   {op: "start", items, width, height}   plants stored data and loads the front end
//   {op: "click", role, name, within}     clicks the element with that role and accessible name
//   {op: "clickCss", selector}            clicks the first element the selector finds
//   {op: "fill", placeholder, value}      types into the field with that placeholder
//   {op: "text", selector}                the text of every element the selector finds
//   {op: "eval", fn, arg}                 runs `fn` (a function's source) in the page
//   {op: "key", key}                      presses a key
//   {op: "viewport", width, height}
//   {op: "shot", name}                    a screenshot under tests/out/
import { mkdir } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { openBrowser } from './browser.mjs';

const outDir = join(dirname(fileURLToPath(import.meta.url)), '..', 'out');
let b = null;

async function handle(r) {
  switch (r.op) {
    case 'start':
      b = await openBrowser({ width: r.width ?? 1280, height: r.height ?? 800 });
      await b.start(r.items ?? {});
      return true;
    case 'click': {
      const scope = r.within ? b.page.locator(r.within) : b.page;
      await scope.getByRole(r.role, { name: r.name, exact: r.exact ?? false }).first().click();
      return true;
    }
    case 'clickCss':
      await b.page.locator(r.selector).first().click();
      return true;
    case 'fill':
      await b.page.getByPlaceholder(r.placeholder).fill(r.value);
      return true;
    case 'text':
      return b.page.locator(r.selector).allTextContents();
    case 'eval':
      return b.page.evaluate(`(${r.fn})(${JSON.stringify(r.arg ?? null)})`);
    case 'key':
      await b.page.keyboard.press(r.key);
      return true;
    case 'viewport':
      await b.page.setViewportSize({ width: r.width, height: r.height });
      return true;
    case 'shot': {
      await mkdir(outDir, { recursive: true });
      const path = join(outDir, `${r.name}.png`);
      await b.page.screenshot({ path });
      return path;
    }
    case 'errors':
      return b.pageErrors;
    default:
      throw new Error(`unknown request ${r.op}`);
  }
}

const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  const request = JSON.parse(line);
  try {
    const ok = await handle(request);
    process.stdout.write(`${JSON.stringify({ id: request.id, ok })}\n`);
  } catch (error) {
    process.stdout.write(`${JSON.stringify({ id: request.id, error: String(error?.message ?? error) })}\n`);
  }
}
await b?.close();
