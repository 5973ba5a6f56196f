// Cuts a SQL text into its statements so that each can be run, counted and,
// on failure, skipped by itself. A trigger body keeps its own semicolons: a
// trigger ends only at a ";" that follows "; END".

const QUOTE_CLOSERS = { "'": "'", '"': '"', '`': '`', '[': ']' };

// Runs read in one step each (a start page parses the whole schema text at once): blanks, and
// the rest of a word once its first character is known. A character from U+0080 up belongs to
// a word, as in SQLite's own tokenizer, even a blank one inside a word.
const BLANKS = /\s+/y;
const WORD_REST = /[A-Za-z0-9_$\u0080-\uFFFF]*/y;
const WORD_START = /[A-Za-z_\u0080-\uFFFF]/;

function isTriggerHead(words) {
  const [a, b, c] = words;
  if (a !== 'CREATE') return false;
  if (b === 'TRIGGER') return true;
  return (b === 'TEMP' || b === 'TEMPORARY') && c === 'TRIGGER';
}

// The offset just past the quoted run opened at `i`; a doubled closer (not for "[") stays
// inside; an unclosed run goes to the end.
function quotedEnd(src, i, closer) {
  let j = i + 1;
  for (;;) {
    const k = src.indexOf(closer, j);
    if (k < 0) return src.length;
    if (closer !== ']' && src[k + 1] === closer) {
      j = k + 2;
      continue;
    }
    return k + 1;
  }
}

/**
 * @param {string} text
 * @returns {string[]} the statements in text order, each trimmed and ending with
 *   its ";" (the last one may lack it)
 */
export function splitSqlStatements(text) {
  const src = String(text ?? '');
  const out = [];
  let start = -1; // offset of the current statement's first token
  let words = []; // first three words of the current statement, upper-cased
  let prev1 = null; // last token before the current one
  let prev2 = null; // the token before that
  let i = 0;

  const push = (token) => {
    prev2 = prev1;
    prev1 = token;
  };
  const finish = (end) => {
    out.push(src.slice(start, end).trim());
    start = -1;
    words = [];
    prev1 = prev2 = null;
  };

  while (i < src.length) {
    const ch = src[i];
    if (ch === '-' && src[i + 1] === '-') {
      const nl = src.indexOf('\n', i + 2);
      i = nl < 0 ? src.length : nl + 1;
      continue;
    }
    if (ch === '/' && src[i + 1] === '*') {
      const close = src.indexOf('*/', i + 2);
      i = close < 0 ? src.length : close + 2;
      continue;
    }
    BLANKS.lastIndex = i;
    if (BLANKS.test(src)) {
      i = BLANKS.lastIndex;
      continue;
    }
    if (ch === ';') {
      if (start < 0) {
        i += 1;
        continue;
      }
      const trigger = isTriggerHead(words);
      if (!trigger || (prev2 === ';' && prev1 === 'END')) {
        finish(i + 1);
      } else {
        push(';');
      }
      i += 1;
      continue;
    }
    if (start < 0) start = i;
    const closer = QUOTE_CLOSERS[ch];
    if (closer) {
      push({ quoted: true });
      i = quotedEnd(src, i, closer);
      continue;
    }
    if (WORD_START.test(ch)) {
      WORD_REST.lastIndex = i + 1;
      WORD_REST.test(src);
      const j = WORD_REST.lastIndex;
      const word = src.slice(i, j).toUpperCase();
      if (words.length < 3) words.push(word);
      push(word);
      i = j;
      continue;
    }
    push(ch);
    i += 1;
  }
  if (start >= 0) {
    const rest = src.slice(start).trim();
    if (rest) out.push(rest);
  }
  return out;
}

/**
 * The statements as one text for a single call of the channel, which runs them in order on
 * one connection and stops at the first that fails, as one call per statement would.
 */
export function joinSqlStatements(statements) {
  return statements.map((s) => (s.trim().endsWith(';') ? s.trim() : `${s.trim()};`)).join('\n');
}
