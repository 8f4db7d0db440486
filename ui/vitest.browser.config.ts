// Browser tests: the page's test build in Debian's chromium against zoq-harness.
// A case's and a hook's limit only catch a hang: the longest cases take a
// minute on a quiet machine and several times that on a loaded one.
import { defineConfig } from "vitest/config";

export default defineConfig({
  test: {
    include: ["browser/**/*.browser.test.ts"],
    environment: "node",
    testTimeout: 600000,
    hookTimeout: 300000,
    fileParallelism: false,
  },
});
