import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { defineConfig } from 'vite';

const require = createRequire(import.meta.url);

// The SIL Open Font License texts travel with the fonts they cover.
const FONT_LICENSES = {
  'OFL-schibsted-grotesk.txt': '@fontsource-variable/schibsted-grotesk',
  'OFL-bricolage-grotesque.txt': '@fontsource-variable/bricolage-grotesque',
  'OFL-archivo-black.txt': '@fontsource/archivo-black',
  'OFL-playwrite-fr-moderne.txt': '@fontsource/playwrite-fr-moderne',
};

// The French dictionary of the spell-check, copied unchanged from its package with its
// licence. The build stops when the package is not the "classique" variant 7.5 the checker
// is tested against.
const DICTIONARY_PACKAGE = 'dictionary-fr';
const DICTIONARY_AFF_HEADER = 'FRANÇAIS “CLASSIQUE” v7.5';
const DICTIONARY_WORD_COUNT = '84310';

export function dictionaryFiles(dir = path.dirname(require.resolve(DICTIONARY_PACKAGE))) {
  const aff = readFileSync(path.join(dir, 'index.aff'));
  const dic = readFileSync(path.join(dir, 'index.dic'));
  const affHead = aff.subarray(0, 1024).toString('utf8');
  const firstLine = dic.subarray(0, 32).toString('utf8').split(/\r?\n/, 1)[0].trim();
  if (!affHead.includes(DICTIONARY_AFF_HEADER) || firstLine !== DICTIONARY_WORD_COUNT) {
    throw new Error(`${DICTIONARY_PACKAGE} n’est pas le dictionnaire « classique » 7.5 attendu (${dir})`);
  }
  return { 'assets/dict/fr.aff': aff, 'assets/dict/fr.dic': dic, 'assets/dict/LICENSE-fr.txt': readFileSync(path.join(dir, 'license')) };
}

function spellDictionary() {
  return {
    name: 'vantrel-spell-dictionary',
    generateBundle() {
      for (const [fileName, source] of Object.entries(dictionaryFiles())) this.emitFile({ type: 'asset', fileName, source });
    },
  };
}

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
  plugins: [fontLicenses(), spellDictionary()],
  // The spell-check worker is a module, like the page's own scripts.
  worker: { format: 'es' },
  resolve: {
    // Hunspell's package as Node loads it (its module build cannot call the WebAssembly
    // runtime it imports); the browser build of that runtime replaces Node's in the bundle.
    alias: { 'hunspell-asm': 'hunspell-asm/dist/cjs/index.js' },
  },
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
