// What counts as a word for the spell-check, and which words are checked at all.

// A run that starts and ends with a letter (any script, with its combining marks), with
// letters, apostrophes, soft hyphens and hyphens between them; one letter is a run too.
const WORD = /\p{L}\p{M}*(?:[\p{L}\p{M}'\u2019\u00AD\u2010\u2011-]*\p{L}\p{M}*)?/gu;
const APOSTROPHE = /['\u2019]/u;
const DIGIT = /\p{N}/u;

/** The words of `text` with their offsets: [{word, start, end}]. */
export function wordsOf(text) {
  const out = [];
  for (const match of String(text ?? '').matchAll(WORD)) {
    out.push({ word: match[0], start: match.index, end: match.index + match[0].length });
  }
  return out;
}

/** At least two characters, no digit, and not written all in capitals (acronyms are left alone). */
export function isCheckableWord(word) {
  const text = String(word ?? '');
  if ([...text].length < 2 || DIGIT.test(text)) return false;
  const upper = text.toLocaleUpperCase('fr');
  return !(text === upper && text !== text.toLocaleLowerCase('fr'));
}

/** The part after the last apostrophe when it has at least two characters, else null. */
export function elidedTail(word) {
  const text = String(word ?? '');
  if (!APOSTROPHE.test(text)) return null;
  const cut = Math.max(text.lastIndexOf("'"), text.lastIndexOf('\u2019'));
  const tail = text.slice(cut + 1);
  return [...tail].length >= 2 ? tail : null;
}
