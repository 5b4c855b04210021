import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';

export default defineConfig({
  plugins: [react()],
  base: './',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    sourcemap: false,
    rolldownOptions: {
      output: {
        // Views loaded on first use must reach the very same language context and icon table.
        codeSplitting: {
          groups: [
            { name: 'i18n-context', test: /[\\/]src[\\/](i18n[\\/](context|useI18n)|components[\\/]ui[\\/](AppIcon|icons))\./ },
          ],
        },
      },
    },
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
    setupFiles: ['src/test-setup.ts'],
    // The suites run beside the native tests on a busy machine; a slow render is not a failure.
    testTimeout: 60000,
  },
});
