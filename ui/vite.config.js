import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { defineConfig } from 'vite';

const require = createRequire(import.meta.url);

// The SIL Open Font License texts travel with the fonts they cover.
const FONT_LICENSES = {
  'OFL-schibsted-grotesk.txt': '@fontsource-variable/schibsted-grotesk',
  'OFL-bricolage-grotesque.txt': '@fontsource-variable/bricolage-grotesque',
  'OFL-archivo-black.txt': '@fontsource/archivo-black',
  'OFL-playwrite-fr-moderne.txt': '@fontsource/playwrite-fr-moderne',
};

function fontLicenses() {
  return {
    name: 'vantrel-font-licenses',
    generateBundle() {
      for (const [fileName, pkg] of Object.entries(FONT_LICENSES)) {
        const source = readFileSync(require.resolve(`${pkg}/LICENSE`), 'utf8');
        this.emitFile({ type: 'asset', fileName: `fonts/${fileName}`, source });
      }
    },
  };
}

// The build output becomes the bundle embedded in the executable (tools/embed_assets).
// The build manifest sits in the hidden folder ".vite", where the bundle server looks for it.
// Besides the page, the bundle holds one more entry under a stable name, "/assets/probe.js"
// (src/dev/probe.js): the end-to-end tests import it in the real web view to reach the
// interface's modules. It re-exports modules and runs nothing; no page loads it.
// The relay's two hosts come from the same build settings as the native side's
// (CMake passes VANTREL_UPDATE_ORIGIN and VANTREL_WEB_SERVICE_ORIGIN); a bundle built without
// them relays nothing natively.
const buildOrigin = (name) => JSON.stringify(process.env[name] || '');

export default defineConfig({
  base: '/',
  define: {
    __VANTREL_UPDATE_ORIGIN__: buildOrigin('VANTREL_UPDATE_ORIGIN'),
    __VANTREL_WEB_SERVICE_ORIGIN__: buildOrigin('VANTREL_WEB_SERVICE_ORIGIN'),
  },
  plugins: [fontLicenses()],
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
