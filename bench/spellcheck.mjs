// Benchmark: the spell-check of the editors on a 10,000-word text: the French dictionary
// loaded into Hunspell (WebAssembly, as in the page's worker) and every checkable word of
// the text given its verdict through the page's checker (cache and apostrophe rule). The peer
// is Debian's hunspell listing the misspelt words of the same text with the same files, its
// own load included. Prints the times and the ratio to the peer (target: at most 3).
//   node bench/spellcheck.mjs
import '../ui/scripts/nodeRawImports.mjs';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';

const { dictionaryFile, sampleWords } = await import('../ui/test/support/spellDictionary.js');
const { createHunspellService } = await import('../ui/src/shared/spellcheck/hunspell.js');
const { createChecker, localHost } = await import('../ui/src/shared/spellcheck/checker.js');
const { isCheckableWord, wordsOf } = await import('../ui/src/shared/spellcheck/words.js');

const RATIO_TARGET = 3;
const WORDS = 10000;
const ROUNDS = 3;

// A text of 10,000 words: stems and misspellings of the word list, common short words and
// elisions between them, in sentences.
const pool = sampleWords(2000);
const glue = ['le', 'la', 'les', 'de', 'des', 'et', 'à', 'un', 'une', 'l’école', 'qu’il', 'd’une', 'CE2', 'ONDE'];
const words = Array.from({ length: WORDS }, (_, i) => (i % 3 === 2 ? glue[i % glue.length] : pool[(i * 7919) % pool.length]));
// One sentence a line, as paragraphs of a mail (hunspell reads its input line by line).
const text = words.map((w, i) => (i % 12 === 11 ? `${w}.\n` : `${w} `)).join('');
const aff = readFileSync(dictionaryFile('aff'), 'utf8');
const dic = readFileSync(dictionaryFile('dic'), 'utf8');

async function ours() {
  const started = performance.now();
  const host = localHost(createHunspellService());
  await host.request({ op: 'load', aff, dic });
  const loaded = performance.now();
  const checker = createChecker(host);
  const checked = wordsOf(text).map((w) => w.word).filter(isCheckableWord);
  const verdicts = await checker.verdicts(checked);
  const done = performance.now();
  return { loadMs: loaded - started, checkMs: done - loaded, totalMs: done - started, wrong: [...verdicts.values()].filter((v) => !v).length };
}

function peer() {
  const started = performance.now();
  const out = execFileSync('hunspell', ['-i', 'UTF-8', '-d', dictionaryFile('aff').replace(/\.aff$/, ''), '-l'], {
    input: text, encoding: 'utf8', env: { ...process.env, LC_ALL: 'C.UTF-8' }, maxBuffer: 1 << 24,
  });
  return { totalMs: performance.now() - started, wrong: new Set(out.split('\n').filter(Boolean)).size };
}

const best = (runs, key) => Math.min(...runs.map((r) => r[key]));
const mine = [];
const theirs = [];
for (let i = 0; i < ROUNDS; i += 1) {
  mine.push(await ours());
  theirs.push(peer());
}
const ratio = best(mine, 'totalMs') / best(theirs, 'totalMs');
console.log(`correcteur : ${WORDS} mots, chargement ${best(mine, 'loadMs').toFixed(0)} ms, vérification ${best(mine, 'checkMs').toFixed(0)} ms, `
  + `total ${best(mine, 'totalMs').toFixed(0)} ms (${mine[0].wrong} mots distincts refusés)`);
console.log(`hunspell -l : total ${best(theirs, 'totalMs').toFixed(0)} ms (${theirs[0].wrong} mots distincts refusés)`);
console.log(`ratio correcteur / hunspell -l : ${ratio.toFixed(2)} (cible ≤ ${RATIO_TARGET})${ratio <= RATIO_TARGET ? '' : ' — CIBLE MANQUÉE'}`);
