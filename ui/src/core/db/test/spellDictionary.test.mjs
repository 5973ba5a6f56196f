// The personal dictionary's actions over a real school database, and the checker reading
// it back at load.
import test from 'node:test';
import assert from 'node:assert/strict';
import { sqlite3 } from './support.mjs';
import { rowsOf, withSchool } from './channelBridge.mjs';

const api = await import('../../api/index.js');
const { SPELL_ACTION_HANDLERS } = await import('../../../shared/spellcheck/dictionaryActions.js');
const spell = await import('../../../shared/spellcheck/index.js');
const { createHunspellService } = await import('../../../shared/spellcheck/hunspell.js');
const { dictionaryResponses } = await import('../../../../test/support/spellDictionary.js');

api.registerActionMap('spelling', SPELL_ACTION_HANDLERS);
const post = (action, args = {}) => api.apiPost('api.php', { action, ...args });

test('spell_dict_add refuses blanks, empty and over-long words, keeps one row per word; remove and list', async () => {
  await withSchool(async (school) => {
    const long80 = 'é'.repeat(80);
    const cases = [
      ['deux mots', { ok: false, error: 'Invalid word' }],
      ['mot\tà', { ok: false, error: 'Invalid word' }],
      ['insé\u00A0cable', { ok: false, error: 'Invalid word' }],
      ['   ', { ok: false, error: 'Invalid word' }],
      [undefined, { ok: false, error: 'Invalid word' }],
      [`${long80}e`, { ok: false, error: 'Invalid word' }],
      [long80, { ok: true, word: long80 }],
      ['  Vantrelitude  ', { ok: true, word: 'Vantrelitude' }],
      ['Vantrelitude', { ok: true, word: 'Vantrelitude' }],
      ['vantrelitude', { ok: true, word: 'vantrelitude' }],
      ['abécédaire', { ok: true, word: 'abécédaire' }],
      ['Zorglub', { ok: true, word: 'Zorglub' }],
      ['arobase', { ok: true, word: 'arobase' }],
    ];
    for (const [word, expected] of cases) assert.deepEqual(await post('spell_dict_add', { word }), expected, String(word));
    assert.equal(rowsOf(school.file, "SELECT count(*) FROM spell_dictionary WHERE word = 'Vantrelitude'"), '1');
    // A row with an empty word (written outside the interface) is not listed.
    sqlite3(school.file, "INSERT INTO spell_dictionary (word) VALUES ('')");
    const listed = await api.apiGet('api.php', { action: 'spell_dict_list' });
    // Case-insensitive order; the two spellings of one word may come either way round.
    assert.equal(listed.ok, true);
    assert.equal(listed.total, 6);
    assert.deepEqual(listed.words.map((w) => w.toLowerCase()),
      ['abécédaire', 'arobase', 'vantrelitude', 'vantrelitude', 'zorglub', long80]);
    assert.deepEqual(new Set(listed.words.slice(2, 4)), new Set(['Vantrelitude', 'vantrelitude']));

    assert.deepEqual(await post('spell_dict_remove', { word: ' Zorglub ' }), { ok: true });
    assert.deepEqual(await post('spell_dict_remove', { word: 'Zorglub' }), { ok: true }, 'no row left: still ok');
    assert.deepEqual(await post('spell_dict_remove', { word: ' ' }), { ok: false, error: 'Invalid word' });
    assert.equal(rowsOf(school.file, "SELECT count(*) FROM spell_dictionary WHERE word = 'Zorglub'"), '0');
  });
});

test('the checker takes the personal words at load; an unreadable list leaves it working without them', async (t) => {
  const served = await dictionaryResponses();
  t.after(async () => {
    spell.restoreSpellcheckDefaults();
    await served.close();
  });
  await withSchool(async (school) => {
    spell.configureSpellcheck({
      fetch: served.fetch,
      createHost: () => spell.localHost(createHunspellService()),
      pageScheme: () => 'vantrel:',
    }, { reset: true });
    await post('spell_dict_add', { word: 'Vantrelitude' });
    const checker = await spell.loadSpellChecker();
    assert.deepEqual(Object.fromEntries(await spell.spellVerdicts(checker, ['Vantrelitude', 'Quorbaniste'])),
      { Vantrelitude: true, Quorbaniste: false });

    // Added later: stored in the table and known at once by the live checker.
    assert.equal(await spell.addToUserDictionary('  Quorbaniste '), true);
    assert.equal((await spell.spellVerdicts(checker, ['Quorbaniste'])).get('Quorbaniste'), true);
    assert.equal(rowsOf(school.file, "SELECT word FROM spell_dictionary WHERE word = 'Quorbaniste'"), 'Quorbaniste');
    assert.equal(await spell.addToUserDictionary('deux mots'), false, 'refused by the table');
    assert.equal(await spell.addToUserDictionary('  '), false);

    // The list unreadable: the table is gone; the next page's checker works without the words.
    sqlite3(school.file, 'DROP TABLE spell_dictionary');
    spell.resetSpellcheck();
    const bare = await spell.loadSpellChecker();
    assert.ok(bare);
    assert.deepEqual(Object.fromEntries(await spell.spellVerdicts(bare, ['Vantrelitude', 'école'])),
      { Vantrelitude: false, école: true });
  });
});
