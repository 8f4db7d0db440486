import { availableParallelism } from 'node:os';
import { defineConfig } from 'vitest/config';
import react from '@vitejs/plugin-react';

export default defineConfig({
  plugins: [react()],
  test: {
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx', 'tools/**/*.test.ts'],
    environment: 'node',
    // One worker a core, not one less: much of a worker's time goes waiting on
    // sqlite3, the stand-ins' PostgreSQL and HTTP, so a 2-core machine keeps
    // both cores busy only with two.
    maxWorkers: availableParallelism(),
    // A case's and a hook's time limit only catches a hang: the default 5 s is
    // reached by cases that wait on sqlite3 or a stand-in on a loaded machine.
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
