import { ESLint } from 'eslint';
import { describe, expect, test } from 'vitest';

// The import rules on planted files beside the real ones: each must be refused by its rule.
// Paths are the test runner's, web/. The cycle rule's shortcut reads the graph from disk,
// where a planted file is missing.
const eslint = new ESLint({ overrideConfig: { rules: { 'import/no-cycle': ['error', { disableScc: true }] } } });

async function rulesBroken(file: string, code: string): Promise<(string | null)[]> {
  const [result] = await eslint.lintText(code, { filePath: `src/${file}` });
  return result.messages.map((m) => m.ruleId);
}

describe('import rules', () => {
  test.each([
    [
      'project/ using React',
      'project/planted.ts',
      "import { useState } from 'react';\nexport const x = useState;",
      'no-restricted-imports',
    ],
    ['project/ reading the page', 'project/planted.ts', 'export const x = () => window.localStorage;', 'no-restricted-globals'],
    [
      'project/ importing persistence',
      'project/planted.ts',
      "import { loadMediaFolder } from '../persistence';\nexport const x = loadMediaFolder;",
      'import/no-restricted-paths',
    ],
    [
      'shared UI importing domain code',
      'components/ui/Planted.tsx',
      "import { blockDuration } from '../../project';\nexport const x = blockDuration;",
      'import/no-restricted-paths',
    ],
    [
      'a layer importing a feature',
      'persistence/planted.ts',
      "import { SongColumn } from '../features/songs';\nexport const x = SongColumn;",
      'import/no-restricted-paths',
    ],
    [
      "a feature reaching into another's internals",
      'features/songs/planted.ts',
      "import { trackSignature } from '../editor/model/trackText';\nexport const x = trackSignature;",
      'import/no-restricted-paths',
    ],
    [
      'the frame calling the transport',
      'app/planted.ts',
      "import { invoke } from '../lib/core/transport';\nexport const x = invoke;",
      'import/no-restricted-paths',
    ],
    [
      'a feature talking to the shell object',
      'features/about/planted.ts',
      'export const x = () => window.__GIGWARDEN_IPC__;',
      'no-restricted-properties',
    ],
    [
      'a cycle',
      'project/model.ts',
      "import { migrateProject } from './migrate';\nexport const x = migrateProject;",
      'import/no-cycle',
    ],
  ])('refuses %s', async (_name, file, code, rule) => {
    expect(await rulesBroken(file, code)).toContain(rule);
  });

  test('lets a feature use another through its index', async () => {
    const code = "import { trackSignature } from '../editor';\nexport const x = trackSignature;";
    expect(await rulesBroken('features/songs/planted.ts', code)).toEqual([]);
  });
});
