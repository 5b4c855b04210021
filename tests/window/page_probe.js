// Injected into the window by the window test (test builds only). Reports on the console, which the
// test reads from the program's standard output. Its calls use ids far above the front end's own.
(() => {
  const ipc = window.__GIGWARDEN_IPC__;
  const report = (text) => console.log('probe: ' + text);
  if (!ipc) { report('no ipc'); return; }
  const pending = new Map();
  let next = 900001;
  // Resolves with the answer, without its id.
  const call = (frame) => new Promise((resolve) => {
    const id = next++;
    pending.set(id, ({ id: _, ...answer }) => resolve(answer));
    ipc.post(JSON.stringify({ id, ...frame }));
  });
  // Resolves with the first truthy value of `read`, checked after every change of the page.
  const whenPage = (read) => new Promise((resolve) => {
    const found = read();
    if (found) { resolve(found); return; }
    const observer = new MutationObserver(() => {
      const value = read();
      if (value) { observer.disconnect(); resolve(value); }
    });
    observer.observe(document, { childList: true, subtree: true, characterData: true });
  });
  // The shell closes at once until the front end has asked for close requests, which it does a
  // moment after its first render; "ready" waits for the shell's answer to that request.
  const handler = window.webkit.messageHandlers.gigwarden;
  const realPost = handler.postMessage.bind(handler);
  let listenId = null;
  let closeListened;
  const closeListening = new Promise((resolve) => { closeListened = resolve; });
  handler.postMessage = (frame) => {
    const { id, op, args } = JSON.parse(frame);
    if (op === 'window:close_requested' && args?.listen === true) listenId = id;
    return realPost(frame);
  };
  const realSetItem = Storage.prototype.setItem;
  let closeRequests = 0;
  let refuseFirstClose = false;
  // Subscribed before the front end's own bridge, so this runs first on every close request.
  ipc.subscribe((message) => {
    if (message.event === 'gigwarden://close-requested') {
      closeRequests += 1;
      report('close requested ' + closeRequests);
      // The next run starts with the large interface size.
      if (Number(localStorage.getItem('probe-runs')) === 2) realSetItem.call(localStorage, 'gigwarden.uiScale', 'large');
      if (closeRequests === 1 && refuseFirstClose) {
        // A full storage: the front end's save fails, so it must keep the window and show its notice.
        Storage.prototype.setItem = () => { throw new DOMException('full', 'QuotaExceededError'); };
        call({ op: 'window:set_size', args: { width: 100, height: 100 } }).then((a) => report('shrunk ' + JSON.stringify(a)));
        whenPage(() => [...document.querySelectorAll('[role="alert"]')]
          .some((el) => el.textContent.includes('Не удалось сохранить изменения')))
          .then(() => report('save notice shown'));
      } else {
        Storage.prototype.setItem = realSetItem;
      }
      return;
    }
    if (listenId !== null && message.id === listenId) closeListened();
    const resolve = pending.get(message.id);
    if (resolve) { pending.delete(message.id); resolve(message); }
  });

  window.addEventListener('DOMContentLoaded', async () => {
    report('transport ' + ipc.transport);
    report('invoke ' + JSON.stringify(await call({ cmd: 'x', args: {} })));
    report('op ' + JSON.stringify(await call({ op: 'window:is_maximized' })));
    report('op ' + JSON.stringify(await call({ op: 'window:set_size', args: { width: 0, height: 100 } })));
    report('op ' + JSON.stringify(await call({ op: 'fs:read_file' })));

    const runs = Number(localStorage.getItem('probe-runs') || '0') + 1;
    const storedProject = localStorage.getItem('tennowick-data-v1') !== null;
    localStorage.setItem('probe-runs', String(runs));
    report('runs ' + runs);
    refuseFirstClose = runs === 1;
    report('stored project ' + (storedProject ? 'yes' : 'no'));

    const inline = document.createElement('script');
    inline.textContent = 'window.__probeInline = true;';
    document.head.appendChild(inline);
    report('inline script ' + (window.__probeInline ? 'ran' : 'blocked'));

    const heading = await whenPage(() => document.querySelector('#root main h1, #root main h2')?.textContent);
    report('heading ' + heading);
    if (document.readyState !== 'complete') await new Promise((resolve) => window.addEventListener('load', resolve, { once: true }));
    const sheets = [...document.querySelectorAll('link[rel="stylesheet"]')];
    report('style sheets ' + (sheets.length > 0 && sheets.every((l) => l.sheet?.cssRules.length > 0) ? 'applied' : 'missing'));
    await closeListening;
    report('ready');
  });
})();
