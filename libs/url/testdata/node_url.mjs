// Prints Node's parse of every [input, base] pair in the case file named by the first argument, as one
// JSON array in the same order: the URL's attributes, or null where Node refuses the input.
import { readFileSync } from 'node:fs';

const cases = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const keys = ['href', 'protocol', 'username', 'password', 'host', 'hostname', 'port', 'pathname', 'search', 'hash'];
const out = cases.map(([input, base]) => {
  let url;
  try {
    url = base === null ? new URL(input) : new URL(input, base);
  } catch {
    return null;
  }
  return Object.fromEntries(keys.map((k) => [k, url[k]]));
});
process.stdout.write(JSON.stringify(out));
