// Builds the page into dist/, which the back end's build compresses and
// compiles into the program (embed.cmake).
import { defineConfig } from 'vite';
import react from '@vitejs/plugin-react';
import { pageDocumentOrder } from './tools/pageDocument';

export default defineConfig({
  plugins: [react(), pageDocumentOrder()],
  base: '/',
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
