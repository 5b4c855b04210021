// Injected into the window by the window test (test builds only). Reports on the console, which the
// test reads from the program's standard output.
(() => {
  const ipc = window.__GIGWARDEN_IPC__;
  const report = (text) => console.log('probe: ' + text);
  if (!ipc) { report('no ipc'); return; }
  const pending = new Map();
  let next = 1;
  const call = (frame) => new Promise((resolve) => {
    const id = next++;
    pending.set(id, resolve);
    ipc.post(JSON.stringify({ id, ...frame }));
  });
  let closeRequests = 0;
  ipc.subscribe((message) => {
    if (message.event === 'gigwarden://close-requested') {
      closeRequests += 1;
      report('close requested ' + closeRequests);
      // The first request is refused (the window stays, and tries to shrink below its minimum);
      // the second lets it pass.
      if (closeRequests === 1) {
        call({ op: 'window:set_size', args: { width: 100, height: 100 } }).then((a) => report('shrunk ' + JSON.stringify(a)));
      } else {
        call({ op: 'window:destroy' });
      }
      return;
    }
    const resolve = pending.get(message.id);
    if (resolve) { pending.delete(message.id); resolve(message); }
  });

  window.addEventListener('DOMContentLoaded', async () => {
    report('transport ' + ipc.transport);
    const answer = await call({ cmd: 'x', args: {} });
    report('invoke ' + JSON.stringify(answer));
    report('op ' + JSON.stringify(await call({ op: 'window:is_maximized' })));
    report('op ' + JSON.stringify(await call({ op: 'window:set_size', args: { width: 0, height: 100 } })));
    report('op ' + JSON.stringify(await call({ op: 'fs:read_file' })));

    const runs = Number(localStorage.getItem('probe-runs') || '0') + 1;
    localStorage.setItem('probe-runs', String(runs));
    report('runs ' + runs);

    const inline = document.createElement('script');
    inline.textContent = 'window.__probeInline = true;';
    document.head.appendChild(inline);
    report('inline script ' + (window.__probeInline ? 'ran' : 'blocked'));

    if (runs === 1) await call({ op: 'window:close_requested', args: { listen: true } });
    report('ready');
  });
})();
