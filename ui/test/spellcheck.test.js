// The spell-check's word rules, the page's checker on the real French dictionary (Hunspell in
// WebAssembly, served by a real HTTP server), its loading failures, and its verdicts against
// Debian's hunspell on the same files.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { copyFileSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import '../scripts/nodeRawImports.mjs';
import { dictionaryFile, dictionaryResponses, sampleWords } from './support/spellDictionary.js';

const spell = await import('../src/shared/spellcheck/index.js');
const { createHunspell, createHunspellService } = await import('../src/shared/spellcheck/hunspell.js');

function recorder() {
  const lines = [];
  const at = (level) => (scope, message, data) => lines.push({ level, scope, message, data });
  return { lines, log: { info: at('info'), warn: at('warn'), error: at('error') } };
}

async function servedChecker(t, overrides = {}) {
  const served = await dictionaryResponses();
  const logs = recorder();
  spell.configureSpellcheck({
    fetch: served.fetch,
    createHost: () => spell.localHost(createHunspellService()),
    pageScheme: () => 'vantrel:',
    apiGet: async () => ({ ok: true, words: [], total: 0 }),
    apiPost: async () => ({ ok: true }),
    log: logs.log,
    ...overrides,
  }, { reset: true });
  t.after(async () => {
    spell.restoreSpellcheckDefaults();
    await served.close();
  });
  return { served, logs };
}

test('words of a text, and which of them are checked', () => {
  const text = 'L’école d’aujourd’hui : c\'est-à-dire «\u00A0qu’il\u00A0» ; CE2, ONDE, à, 3e, porte-\u00ADmanteau--';
  assert.deepEqual(spell.wordsOf(text).map((w) => [w.word, text.slice(w.start, w.end) === w.word]), [
    ['L’école', true], ['d’aujourd’hui', true], ['c\'est-à-dire', true], ['qu’il', true], ['CE', true],
    ['ONDE', true], ['à', true], ['e', true], ['porte-\u00ADmanteau', true],
  ]);
  assert.deepEqual(spell.wordsOf('e\u0301cole ’ecole ecole’').map((w) => w.word), ['e\u0301cole', 'ecole', 'ecole']);
  const checked = {
    école: true, 'l’école': true, Paris: true, Ab: true, a: false, à: false, Œ: false,
    ONDE: false, CE: false, 'CE2': false, '3e': false, 'É-U': false, '': false,
  };
  for (const [word, expected] of Object.entries(checked)) assert.equal(spell.isCheckableWord(word), expected, word);
  assert.equal(spell.elidedTail('l’école'), 'école');
  assert.equal(spell.elidedTail("jusqu'à"), null, 'one letter after the apostrophe');
  assert.equal(spell.elidedTail('école'), null);
});

test('the checker on the French dictionary: elisions, misspellings, suggestions, one shared load', async (t) => {
  const { served } = await servedChecker(t);
  const [a, b] = await Promise.all([spell.loadSpellChecker(), spell.loadSpellChecker()]);
  assert.ok(a);
  assert.equal(a, b, 'one loading for every caller');
  assert.equal(await spell.loadSpellChecker(), a);
  assert.deepEqual(served.requests.sort(), ['/assets/dict/fr.aff', '/assets/dict/fr.dic']);

  const verdicts = await spell.spellVerdicts(a, [
    'l’école', "l'école", 'qu’il', 'aujourd’hui', 'chevaux', 'ecolle', 'chevals', 'l’ecolle', 'Zorglubisme', 'Lécole',
  ]);
  assert.deepEqual(Object.fromEntries(verdicts), {
    'l’école': true, "l'école": true, 'qu’il': true, 'aujourd’hui': true, chevaux: true,
    ecolle: false, chevals: false, 'l’ecolle': false, Zorglubisme: false, Lécole: false,
  });
  // The part after the apostrophe decides when the whole word is refused.
  assert.equal((await spell.spellVerdicts(a, ['zorglub’école'])).get('zorglub’école'), true);

  assert.ok((await spell.spellSuggestions(a, 'ecole')).includes('école'));
  assert.ok((await spell.spellSuggestions(a, 'chevals')).includes('cheval'));
  const many = await spell.spellSuggestions(a, 'ecolle');
  assert.ok(many.length > 0 && many.length <= 7);
  assert.equal((await spell.spellSuggestions(a, 'ecolle', 2)).length, 2);
  assert.deepEqual(await spell.spellSuggestions(null, 'ecolle'), []);
  assert.deepEqual(Object.fromEntries(await spell.spellVerdicts(null, ['ecolle'])), { ecolle: true });
});

test('a dictionary that does not load: nothing checked, one information line per try, the next try loads', async (t) => {
  const { served, logs } = await servedChecker(t);
  served.status['/assets/dict/fr.dic'] = 404;
  assert.equal(await spell.loadSpellChecker(), null);
  assert.deepEqual(logs.lines, [
    { level: 'info', scope: 'spellcheck.load', message: 'dictionnaire indisponible', data: { erreur: 'HTTP aff=200 dic=404' } },
  ]);
  served.status['/assets/dict/fr.dic'] = 200;
  assert.ok(await spell.loadSpellChecker());
  assert.equal(logs.lines.length, 1);

  // Files that are not a dictionary: Hunspell would load nothing and refuse every word.
  served.bodies['/assets/dict/fr.dic'] = '<html>Page introuvable</html>';
  spell.resetSpellcheck();
  assert.equal(await spell.loadSpellChecker(), null);
  assert.deepEqual(logs.lines.at(-1).data, { erreur: 'dictionnaire illisible' });
  delete served.bodies['/assets/dict/fr.dic'];

  // A checker that fails to start.
  spell.configureSpellcheck({ createHost: () => spell.localHost(createHunspellService(async () => {
    throw new Error('mémoire épuisée');
  })) }, { reset: true });
  assert.equal(await spell.loadSpellChecker(), null);
  assert.deepEqual(logs.lines.at(-1).data, { erreur: 'mémoire épuisée' });

  // Outside the application's pages nothing is fetched.
  const before = served.requests.length;
  spell.configureSpellcheck({ pageScheme: () => 'file:' }, { reset: true });
  assert.equal(await spell.loadSpellChecker(), null);
  spell.configureSpellcheck({ pageScheme: () => 'https:', canFetch: () => false }, { reset: true });
  assert.equal(await spell.loadSpellChecker(), null);
  assert.equal(served.requests.length, before);
});

test('the preference of this computer: on unless "0" is stored, on when storage cannot be read', (t) => {
  t.after(() => spell.restoreSpellcheckDefaults());
  const store = new Map();
  const storage = { getItem: (k) => (store.has(k) ? store.get(k) : null), setItem: (k, v) => store.set(k, v) };
  spell.configureSpellcheck({ storage: () => storage });
  assert.equal(spell.spellcheckPreferred(), true);
  spell.storeSpellcheckPreference(false);
  assert.equal(store.get('vantrel.spellcheck.enabled'), '0');
  assert.equal(spell.spellcheckPreferred(), false);
  spell.storeSpellcheckPreference(true);
  assert.equal(store.get('vantrel.spellcheck.enabled'), '1');
  assert.equal(spell.spellcheckPreferred(), true);
  const broken = { getItem() { throw new Error('refusé'); }, setItem() { throw new Error('refusé'); } };
  spell.configureSpellcheck({ storage: () => broken });
  assert.equal(spell.spellcheckPreferred(), true);
  spell.storeSpellcheckPreference(false);
  spell.configureSpellcheck({ storage: () => undefined });
  assert.equal(spell.spellcheckPreferred(), true);
});

// 1,000 stems of the word list and 1,000 misspellings made from them, checked one by one by
// both (the editors' apostrophe rule is not Hunspell's and is left out here).
test('verdicts on 2,000 words agree with hunspell -l on the same files', async () => {
  const words = sampleWords(1000);
  assert.equal(words.length, 2000);
  const hunspell = await createHunspell(readFileSync(dictionaryFile('aff'), 'utf8'), readFileSync(dictionaryFile('dic'), 'utf8'));
  const refused = new Set(execFileSync('hunspell', ['-i', 'UTF-8', '-d', dictionaryFile('aff').replace(/\.aff$/, ''), '-l'], {
    input: `${words.join('\n')}\n`, encoding: 'utf8', env: { ...process.env, LC_ALL: 'C.UTF-8' },
  }).split('\n').filter(Boolean));
  const disagree = words.filter((w) => hunspell.spell(w) === refused.has(w));
  assert.deepEqual(disagree, []);
  // The sample holds both kinds of verdict in earnest.
  assert.ok(refused.size > 700, `refusés : ${refused.size}`);
  assert.ok(words.slice(0, 1000).every((w) => !refused.has(w)), 'every stem of the list is a word');
  hunspell.dispose();
});

test('the build copies the "classique" 7.5 dictionary unchanged and refuses any other', async (t) => {
  const { dictionaryFiles } = await import('../vite.config.js');
  const files = dictionaryFiles();
  assert.deepEqual(Object.keys(files), ['assets/dict/fr.aff', 'assets/dict/fr.dic', 'assets/dict/LICENSE-fr.txt']);
  assert.ok(files['assets/dict/fr.aff'].equals(readFileSync(dictionaryFile('aff'))));
  assert.ok(files['assets/dict/fr.dic'].equals(readFileSync(dictionaryFile('dic'))));
  assert.match(files['assets/dict/LICENSE-fr.txt'].toString('utf8'), /version 7\.5/);

  const dir = mkdtempSync(path.join(tmpdir(), 'vantrel-dict-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  const aff = readFileSync(dictionaryFile('aff'), 'utf8');
  copyFileSync(dictionaryFile('dic'), path.join(dir, 'index.dic'));
  copyFileSync(path.join(path.dirname(dictionaryFile('aff')), 'license'), path.join(dir, 'license'));
  writeFileSync(path.join(dir, 'index.aff'), aff.replace('“CLASSIQUE” v7.5', '“CLASSIQUE” v7.0'));
  assert.throws(() => dictionaryFiles(dir), /n’est pas le dictionnaire « classique » 7\.5/);
  writeFileSync(path.join(dir, 'index.aff'), aff);
  writeFileSync(path.join(dir, 'index.dic'), readFileSync(dictionaryFile('dic'), 'utf8').replace(/^84310/, '84309'));
  assert.throws(() => dictionaryFiles(dir), /« classique » 7\.5/);
});
