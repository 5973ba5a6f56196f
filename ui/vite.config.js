import { defineConfig } from 'vite';

// The build output becomes the bundle embedded in the executable (tools/embed_assets).
// The build manifest sits in the hidden folder ".vite", where the bundle server looks for it.
export default defineConfig({
  base: '/',
  build: {
    outDir: process.env.VANTREL_UI_OUT_DIR || 'dist',
    emptyOutDir: true,
    manifest: '.vite/manifest.json',
    target: 'es2022',
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
  },
});
