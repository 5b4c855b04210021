// The front end's lint: typescript-eslint's recommended rules, the rules of hooks with their
// dependency lists, and the import rules: which folder may use which, and no cycles. `npm test` runs it.
//
//   app/  ->  features/*  ->  persistence/  ->  project/
//                         ->  lib/core/, components/ui/, i18n/
// Everything else in a folder is reached through its own files; a feature only through its index.
import { readdirSync } from 'node:fs';
import Module from 'node:module';
import importPlugin from 'eslint-plugin-import';
import reactHooks from 'eslint-plugin-react-hooks';

// TypeScript 7 has no JavaScript API; typescript-eslint's parser reads the sources with the 5.9
// copy installed for it. Set before typescript-eslint is loaded.
const resolveFilename = Module._resolveFilename;
Module._resolveFilename = function (request, parent, ...rest) {
  const lint =
    request === 'typescript' &&
    /[\\/]node_modules[\\/](@typescript-eslint|typescript-eslint|ts-api-utils)[\\/]/.test(parent?.filename ?? '');
  return resolveFilename.call(this, lint ? 'typescript-for-lint' : request, parent, ...rest);
};
const { default: tseslint } = await import('typescript-eslint');

const FEATURES = readdirSync(new URL('./src/features', import.meta.url), { withFileTypes: true })
  .filter((entry) => entry.isDirectory())
  .map((entry) => entry.name);

const DOM_GLOBALS = ['window', 'document', 'localStorage', 'sessionStorage', 'navigator', 'location', 'HTMLElement'].map(
  (name) => ({ name, message: 'project/ stays free of the page: pass what it needs in.' }),
);

const layer = (target, from, message) => ({ target, from, message });

const zones = [
  layer(
    './src/project',
    ['./src/app', './src/features', './src/persistence', './src/lib', './src/components', './src/i18n'],
    'project/ is the bottom layer: it imports none of the front end.',
  ),
  layer(
    './src/lib/core',
    ['./src/app', './src/features', './src/persistence', './src/project', './src/components', './src/i18n'],
    'lib/core knows only the core and its records.',
  ),
  layer(
    './src/i18n',
    ['./src/app', './src/features', './src/persistence', './src/project', './src/lib', './src/components'],
    'i18n/ imports no other layer.',
  ),
  layer(
    './src/components/ui',
    ['./src/app', './src/features', './src/persistence', './src/project', './src/lib'],
    'Shared UI takes its data by props and imports no domain code.',
  ),
  layer('./src/persistence', ['./src/app', './src/features', './src/components'], 'persistence/ sits under the views.'),
  layer('./src/features', './src/app', 'Features are composed by app/, never the other way round.'),
  ...FEATURES.map((feature) => ({
    target: ['./src/app', ...FEATURES.filter((other) => other !== feature).map((other) => `./src/features/${other}`)],
    from: `./src/features/${feature}`,
    except: ['./index.ts'],
    message: `Use what features/${feature} exports from its index.`,
  })),
  {
    target: [
      './src/app',
      './src/features',
      './src/persistence',
      './src/project',
      './src/components',
      './src/i18n',
      './src/main.tsx',
    ],
    from: './src/lib/core',
    except: ['./index.ts'],
    message: 'Reach the core through lib/core: only its own files use the transport.',
  },
];

export default [
  { ignores: ['dist/**', 'node_modules/**'] },
  ...tseslint.configs.recommended.map((config) => ({ ...config, files: ['src/**/*.{ts,tsx}', '*.ts'] })),
  {
    files: ['src/**/*.{ts,tsx}'],
    plugins: { import: importPlugin, 'react-hooks': reactHooks },
    settings: {
      'import/extensions': ['.ts', '.tsx', '.js'],
      'import/parsers': { '@typescript-eslint/parser': ['.ts', '.tsx'] },
      'import/resolver': { node: { extensions: ['.ts', '.tsx', '.js'] } },
    },
    rules: {
      'import/no-cycle': 'error',
      'import/no-self-import': 'error',
      'import/no-restricted-paths': ['error', { zones }],
      'react-hooks/rules-of-hooks': 'error',
      'react-hooks/exhaustive-deps': 'error',
      // A name starting with "_" is left out on purpose (a destructured member dropped).
      '@typescript-eslint/no-unused-vars': [
        'error',
        { argsIgnorePattern: '^_', varsIgnorePattern: '^_', ignoreRestSiblings: true },
      ],
    },
  },
  {
    files: ['src/project/**/*.{ts,tsx}'],
    rules: {
      'no-restricted-imports': [
        'error',
        {
          patterns: [
            {
              group: ['react', 'react/*', 'react-dom', 'react-dom/*', '@testing-library/*'],
              message: 'project/ stays free of React and the page.',
            },
          ],
        },
      ],
      'no-restricted-globals': ['error', ...DOM_GLOBALS],
    },
  },
  {
    files: ['src/**/*.{ts,tsx}'],
    ignores: ['src/lib/core/**', 'src/**/*.test.{ts,tsx}'],
    rules: {
      'no-restricted-properties': [
        'error',
        {
          object: 'window',
          property: '__GIGWARDEN_IPC__',
          message: 'Only lib/core talks to the shell.',
        },
      ],
    },
  },
];
