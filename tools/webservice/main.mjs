#!/usr/bin/env node
// Runs the stand-in web service on loopback: `node main.mjs [--port N] [--tls-port N] [--tls-dir DIR]`.
// DIR holds server.pem and server.key (tools/storage/make-test-certs makes them); without it only the
// plain listener runs. Prints one JSON line {"http":PORT,"https":PORT} once listening; stops on SIGTERM,
// SIGINT, or with --exit-with-stdin when its standard input ends (a parent that dies takes it along).
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { WebService } from './server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));

export async function loadModules(service) {
  for (const folder of ['api', 'live']) {
    const dir = path.join(here, folder);
    if (!fs.existsSync(dir)) continue;
    for (const name of fs.readdirSync(dir).sort()) {
      if (!name.endsWith('.mjs')) continue;
      const module = await import(path.join(dir, name));
      if (typeof module.register === 'function') module.register(service);
    }
  }
}

export async function startService({ port = 0, tlsPort = 0, tlsDir } = {}) {
  const service = new WebService();
  await loadModules(service);
  const ports = { http: await service.listen({ port }) };
  if (tlsDir) {
    const tls = {
      cert: fs.readFileSync(path.join(tlsDir, 'server.pem')),
      key: fs.readFileSync(path.join(tlsDir, 'server.key')),
    };
    ports.https = await service.listen({ port: tlsPort, tls });
  }
  return { service, ports };
}

if (process.argv[1] && fileURLToPath(import.meta.url) === path.resolve(process.argv[1])) {
  const args = process.argv.slice(2);
  const option = (name) => {
    const i = args.indexOf(name);
    return i >= 0 ? args[i + 1] : undefined;
  };
  const { service, ports } = await startService({
    port: Number(option('--port') ?? 0),
    tlsPort: Number(option('--tls-port') ?? 0),
    tlsDir: option('--tls-dir'),
  });
  process.stdout.write(`${JSON.stringify(ports)}\n`);
  const stop = async () => {
    await service.close();
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  if (args.includes('--exit-with-stdin')) {
    process.stdin.on('end', stop);
    process.stdin.resume();
  }
}
