import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ServiceClock, WebService, sendJson } from '../server.mjs';

async function withService(setup, body) {
  const service = new WebService();
  setup(service);
  const port = await service.listen();
  try {
    await body(`http://127.0.0.1:${port}`, service);
  } finally {
    await service.close();
  }
}

test('routes match by method and pattern; faults replace or delay a route a given number of times', async () => {
  await withService(
    (service) => service.route('GET', '/things/:id', ({ res, params }) => sendJson(res, 200, { id: params.id })),
    async (base, service) => {
      assert.deepEqual(await (await fetch(`${base}/things/7`)).json(), { id: '7' });
      assert.equal((await fetch(`${base}/things/7`, { method: 'POST' })).status, 404);
      assert.equal((await fetch(`${base}/things`)).status, 404);

      const fault = { route: 'GET /things/:id', status: 502, body: 'not json', times: 2 };
      assert.equal((await fetch(`${base}/_test/faults`, { method: 'POST', body: JSON.stringify(fault) })).status, 200);
      for (let i = 0; i < 2; ++i) {
        const reply = await fetch(`${base}/things/1`);
        assert.equal(reply.status, 502);
        assert.equal(await reply.text(), 'not json');
      }
      assert.equal((await fetch(`${base}/things/1`)).status, 200);

      await fetch(`${base}/_test/clock`, { method: 'POST', body: JSON.stringify({ offsetMs: -2500 }) });
      assert.ok(Math.abs(service.clock.now() - (Date.now() - 2500)) < 1000);
    },
  );
});

// Clock probes read the fractions: each reading must lie between the whole milliseconds Date.now() gives
// just before and just after it (with 20 µs of slack).
test('the precise clock is the wall clock with its fractions', () => {
  const clock = new ServiceClock();
  clock.offsetMs = 2500;
  let off = 0;
  for (let i = 0; i < 20000; ++i) {
    const before = Date.now();
    const reading = clock.precise() - 2500;
    const after = Date.now();
    if (reading < before - 0.02) off = Math.min(off, reading - before);
    if (reading > after + 1.02) off = Math.max(off, reading - after - 1);
  }
  assert.equal(off, 0, `${off} ms off the wall clock`);
});
