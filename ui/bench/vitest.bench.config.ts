// Benchmarks of the page, run by hand (never by CI): Chromium against zoq-harness, like the browser tests.
import { defineConfig } from "vitest/config";

export default defineConfig({
  test: { include: ["bench/**/*.bench.ts"], environment: "node", testTimeout: 1_800_000, hookTimeout: 600_000, fileParallelism: false },
});
