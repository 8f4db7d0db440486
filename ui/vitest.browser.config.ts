// Browser tests: the page's test build in Debian's chromium against zoq-harness.
import { defineConfig } from 'vitest/config';

export default defineConfig({
  test: { include: ['browser/**/*.browser.test.ts'], environment: 'node', testTimeout: 60000, hookTimeout: 60000, fileParallelism: false },
});
