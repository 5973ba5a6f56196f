// The spell-check dictionary as the bundle serves it: the two files of the dictionary
// package (copied unchanged into the bundle) on a real HTTP server on 127.0.0.1, with a
// status that a test may change and a count of the requests.
import { readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import path from 'node:path';

const require = createRequire(import.meta.url);
export const DICTIONARY_DIR = path.dirname(require.resolve('dictionary-fr'));
export const dictionaryFile = (name) => path.join(DICTIONARY_DIR, name === 'aff' ? 'index.aff' : 'index.dic');

export async function dictionaryResponses() {
  const files = {
    '/assets/dict/fr.aff': readFileSync(dictionaryFile('aff')),
    '/assets/dict/fr.dic': readFileSync(dictionaryFile('dic')),
  };
  const status = { '/assets/dict/fr.aff': 200, '/assets/dict/fr.dic': 200 };
  const requests = [];
  // A body served instead of the file, by path.
  const bodies = {};
  const server = createServer((req, res) => {
    requests.push(req.url);
    const body = bodies[req.url] ?? files[req.url];
    const code = body ? status[req.url] : 404;
    res.writeHead(code, { 'content-type': 'text/plain; charset=utf-8' });
    res.end(code === 200 ? body : 'absent');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  return {
    requests,
    status,
    bodies,
    fetch: (p) => fetch(`${base}${p}`),
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

/**
 * `count` stems of the word list, evenly spread, then `count` misspellings made from them (a
 * letter dropped, doubled, swapped with its neighbour or turned into another vowel).
 */
export function sampleWords(count) {
  const stems = readFileSync(dictionaryFile('dic'), 'utf8').split('\n').slice(1)
    .map((line) => line.split('/')[0].trim())
    .filter((w) => /^[\p{L}'’-]+$/u.test(w) && [...w].length >= 3);
  const step = Math.floor(stems.length / count);
  const picked = Array.from({ length: count }, (_, i) => stems[i * step]);
  const vowels = 'aeiouéè';
  const misspelt = picked.map((w, i) => {
    const chars = [...w];
    const p = 1 + (i % (chars.length - 1));
    switch (i % 4) {
      case 0: chars.splice(p, 1); break;
      case 1: chars.splice(p, 0, chars[p]); break;
      case 2: [chars[p - 1], chars[p]] = [chars[p], chars[p - 1]]; break;
      default: chars[p] = vowels[(vowels.indexOf(chars[p]) + 1 + (i % vowels.length)) % vowels.length]; break;
    }
    return chars.join('');
  });
  return [...picked, ...misspelt];
}
