// The actions of the personal dictionary (the action table's "spelling" map).
import { toText } from '../../core/api/kit.js';

export const INVALID_WORD = 'Invalid word';
const MAX_WORD_LENGTH = 80;
const BLANK = /\s/u;

function validWord(value) {
  const word = toText(value);
  if (!word || [...word].length > MAX_WORD_LENGTH || BLANK.test(word)) return null;
  return word;
}

async function spellDictList(db) {
  const rows = await db.select('SELECT word FROM spell_dictionary ORDER BY word COLLATE NOCASE ASC', []);
  const words = rows.map((row) => row.word).filter((word) => typeof word === 'string' && word !== '');
  return { ok: true, words, total: words.length };
}

async function spellDictAdd(db, args = {}) {
  const word = validWord(args.word);
  if (!word) return { ok: false, error: INVALID_WORD };
  await db.execute('INSERT OR IGNORE INTO spell_dictionary (word) VALUES ($1)', [word]);
  return { ok: true, word };
}

async function spellDictRemove(db, args = {}) {
  const word = toText(args.word);
  if (!word) return { ok: false, error: INVALID_WORD };
  await db.execute('DELETE FROM spell_dictionary WHERE word = $1', [word]);
  return { ok: true };
}

export const SPELL_ACTION_HANDLERS = Object.freeze({
  spell_dict_list: spellDictList,
  spell_dict_add: spellDictAdd,
  spell_dict_remove: spellDictRemove,
});
