// The page in its browser-test build (dist-harness/): the product page plus
// the test transport module that reaches zoq-harness through the browser
// test's binding, and an error-reporting address read from the test.
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import { moduleBeforeMain, pageDocumentOrder } from './tools/pageDocument';

export default defineConfig({
  plugins: [react(), moduleBeforeMain('/src/testing/harnessTransport.ts'), pageDocumentOrder()],
  base: '/',
  logLevel: 'warn',
  define: {
    'import.meta.env.VITE_ZOQ_SENTRY_DSN': 'globalThis.__ZOQ_TEST_DSN__',
    // The hosted account service a test started (none: only guest mode).
    'import.meta.env.VITE_ZOQ_SUPABASE_URL': 'globalThis.__ZOQ_TEST_HOSTED_URL__',
    'import.meta.env.VITE_ZOQ_SUPABASE_ANON_KEY': 'globalThis.__ZOQ_TEST_HOSTED_KEY__',
    // The metadata service a test started, for requests made with a personal key.
    'import.meta.env.VITE_ZOQ_TMDB_API_URL': 'globalThis.__ZOQ_TEST_TMDB_URL__',
    // The logo repository and the guide file that a test serves on loopback.
    'import.meta.env.VITE_ZOQ_PICON_BASE': 'globalThis.__ZOQ_TEST_PICON_BASE__',
    'import.meta.env.VITE_ZOQ_EPG_URL': 'globalThis.__ZOQ_TEST_EPG_URL__',
  },
  build: {
    outDir: 'dist-harness',
    emptyOutDir: true,
    target: 'es2022',
    assetsInlineLimit: 0,
    modulePreload: false,
  },
});
