import { describe, expect, test } from 'vitest';
import { COMMANDS, EVENTS } from './commands';
import coreContract from './contract.json';

interface Contract {
  commands: { name: string; args: readonly string[] }[];
  events: string[];
}

const frontEnd: Contract = {
  commands: Object.entries(COMMANDS).map(([name, entry]) => ({ name, args: entry.args })),
  events: Object.keys(EVENTS),
};

/** Every way the two sides disagree, one line each. */
function differences(ours: Contract, core: Contract): string[] {
  const out: string[] = [];
  const coreArgs = new Map(core.commands.map((c) => [c.name, c.args.join(', ')]));
  const ourArgs = new Map(ours.commands.map((c) => [c.name, c.args.join(', ')]));
  for (const [name, args] of ourArgs) {
    if (!coreArgs.has(name)) out.push(`command ${name} is only in the front end`);
    else if (coreArgs.get(name) !== args) out.push(`command ${name} takes (${coreArgs.get(name)}), not (${args})`);
  }
  for (const name of coreArgs.keys()) if (!ourArgs.has(name)) out.push(`command ${name} is only in the core`);
  for (const name of ours.events) if (!core.events.includes(name)) out.push(`event ${name} is only in the front end`);
  for (const name of core.events) if (!ours.events.includes(name)) out.push(`event ${name} is only in the core`);
  return out;
}

describe('the command contract', () => {
  test('the front end and the core list the same commands, argument keys and events', () => {
    expect(differences(frontEnd, coreContract)).toEqual([]);
  });

  const core: Contract = {
    commands: [
      { name: 'audio_seek', args: ['seconds'] },
      { name: 'audio_volumes', args: ['backing?', 'metro?'] },
    ],
    events: ['stage-power-problem'],
  };
  const change = (edit: (c: Contract) => void): Contract => {
    const copy = structuredClone(core);
    edit(copy);
    return copy;
  };

  test.each<[string, Contract, string]>([
    [
      'a command only the front end has',
      change((c) => c.commands.push({ name: 'audio_nudge', args: [] })),
      'command audio_nudge is only in the front end',
    ],
    ['a command only the core has', change((c) => c.commands.pop()), 'command audio_volumes is only in the core'],
    ['a renamed key', change((c) => (c.commands[0].args = ['position'])), 'command audio_seek takes (seconds), not (position)'],
    [
      'an optional key made required',
      change((c) => (c.commands[1].args = ['backing', 'metro?'])),
      'command audio_volumes takes (backing?, metro?), not (backing, metro?)',
    ],
    [
      'keys in another order',
      change((c) => (c.commands[1].args = ['metro?', 'backing?'])),
      'command audio_volumes takes (backing?, metro?), not (metro?, backing?)',
    ],
    ['an event only the core has', change((c) => (c.events = [])), 'event stage-power-problem is only in the core'],
  ])('reports %s', (_name, ours, report) => {
    expect(differences(ours, core)).toEqual([report]);
  });

  test('the core side is written sorted, as its generator writes it', () => {
    const names = coreContract.commands.map((c) => c.name);
    expect(names).toEqual([...names].sort());
    expect(coreContract.events).toEqual([...coreContract.events].sort());
  });
});
