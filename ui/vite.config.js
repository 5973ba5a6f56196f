import { defineConfig } from 'vite';

// The build output becomes the bundle embedded in the executable (tools/embed_assets).
// The build manifest sits in the hidden folder ".vite", where the bundle server looks for it.
// Besides the page, the bundle holds one more entry under a stable name, "/assets/probe.js"
// (src/dev/probe.js): the end-to-end tests import it in the real web view to reach the
// interface's modules. It re-exports modules and runs nothing; no page loads it.
export default defineConfig({
  base: '/',
  build: {
    outDir: process.env.VANTREL_UI_OUT_DIR || 'dist',
    emptyOutDir: true,
    manifest: '.vite/manifest.json',
    target: 'es2022',
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
    rollupOptions: {
      input: { index: 'index.html', probe: 'src/dev/probe.js' },
      preserveEntrySignatures: 'exports-only',
      output: {
        entryFileNames: (chunk) => (chunk.name === 'probe' ? 'assets/probe.js' : 'assets/[name]-[hash].js'),
      },
    },
  },
});
