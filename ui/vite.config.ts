// Builds the page into dist/, which the back end's build compresses and
// compiles into the program (embed.cmake).
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import { pageDocumentOrder } from './tools/pageDocument';

// The outside sources a default build uses, when the build is given none
// (an empty value given at build time turns one off): the public channel-logo
// repository's main branch on its file host, and a public guide aggregator
// that publishes all its sources as one gzip XMLTV file. Only the product page
// gets them: the test builds keep the loopback addresses their tests give.
const DEFAULT_PICON_BASE = 'https://raw.githubusercontent.com/tv-logo/tv-logos/main';
const DEFAULT_EPG_URL = 'https://epgshare01.online/epgshare01/epg_ripper_ALL_SOURCES1.xml.gz';

export default defineConfig({
  plugins: [react(), pageDocumentOrder()],
  base: '/',
  define: {
    'import.meta.env.VITE_ZOQ_PICON_BASE': JSON.stringify(process.env.VITE_ZOQ_PICON_BASE ?? DEFAULT_PICON_BASE),
    'import.meta.env.VITE_ZOQ_EPG_URL': JSON.stringify(process.env.VITE_ZOQ_EPG_URL ?? DEFAULT_EPG_URL),
  },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    // Every file is served from the program's own asset table: no inlining
    // into data: addresses, which the content-security policy of scripts refuses.
    assetsInlineLimit: 0,
    modulePreload: false,
  },
});
