// The interface's database client over the real SQL channel: opening, fencing stamps,
// corruption recovery, the registry fallback guard, retries and the settings cache.
import test from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { recordLogs, schema, sqlite3, tempFile } from './support.mjs';
import { fencingFakes, shellFilesOver, startBridge } from './channelBridge.mjs';

const client = await import('../client.js');
const { initDb, closeDb, captureCurrentDb, isCurrentDb, consumeQuarantineNotice, setting, setSetting, clearSettingCache } = client;

const GARBAGE = 'ceci n’est pas une base SQLite, '.repeat(200);

/** A school in a temporary folder: its database path and the fakes of a healthy native side. */
function school() {
  const temp = tempFile();
  const commands = { ...fencingFakes(), spaces_active_db_path: () => temp.file };
  return { ...temp, commands };
}

async function finish(bridge, place) {
  await closeDb();
  await bridge.end();
  place?.cleanup();
}

const messagesOf = (logs, scope) => logs.filter((l) => l.scope === scope).map((l) => l.message);

test('initDb opens the active school once for parallel callers, fenced and at the current version', async () => {
  const place = school();
  const bridge = startBridge(place.commands);
  const logs = recordLogs();
  try {
    const [a, b] = await Promise.all([initDb(), initDb()]);
    assert.equal(a, b);
    assert.equal(bridge.named('plugin:sql|load').length, 1);
    assert.equal(logs.filter((l) => l.scope === 'schema.ensure' && l.message === 'start').length, 1);
    assert.equal((await a.select('PRAGMA user_version', []))[0].user_version, schema.SCHEMA_VERSION);
    assert.equal(schema.SCHEMA_VERSION, 39);

    // Stamp before the load, the load, the confirming stamp, then the three migrations in order.
    const order = bridge.calls.map((c) => c.cmd).filter((c) => !c.startsWith('plugin:sql|') || c === 'plugin:sql|load');
    assert.deepEqual(order.slice(0, 7), [
      'spaces_active_db_path', 'appel_db_incarnation', 'plugin:sql|load', 'appel_db_incarnation',
      'migrate_absences_drop_mail_unique', 'migrate_mails_to_identity_key', 'migrate_mails_state_check',
    ]);
    const [opening, confirm] = bridge.named('appel_db_incarnation');
    assert.deepEqual(opening.args, { expectedDbPath: `sqlite:${place.file}` });
    assert.equal(confirm.args.opening.ready, false);

    const captured = captureCurrentDb();
    assert.equal(captured.db, a);
    assert.equal(captured.appelIncarnation.ready, true);
    assert.ok(Object.isFrozen(captured) && captured.isCurrent() && isCurrentDb(a) && !isCurrentDb(null));

    // Selects of the shared handle ask the channel for its timing.
    const before = bridge.named('plugin:sql|select').length;
    assert.deepEqual(await a.select('SELECT 1 AS one', []), [{ one: 1 }]);
    const timed = bridge.named('plugin:sql|select').slice(before);
    assert.deepEqual(timed.map((c) => c.args.diagnostics), [true]);

    await closeDb();
    assert.ok(!captured.isCurrent() && !isCurrentDb(a) && captureCurrentDb() === null);
  } finally {
    await finish(bridge, place);
  }
});

test('failing one-off migrations are logged and the opening goes on; journal search texts are filled', async () => {
  const place = school();
  const failing = (text) => () => {
    throw text;
  };
  Object.assign(place.commands, {
    migrate_absences_drop_mail_unique: failing('begin: database is locked'),
    migrate_mails_to_identity_key: failing('read schema: boom'),
    migrate_mails_state_check: failing('schema cookie bump: boom'),
  });
  const bridge = startBridge(place.commands);
  const logs = recordLogs();
  try {
    let db = await initDb();
    await db.execute(
      "INSERT INTO direction_journal (entry_date, title, source_text) VALUES ('2025-01-06', 'Réunion', $1)",
      ['<p>Vu avec @[Léa Martin](student:12)&nbsp;et&amp; l’équipe</p><ul><li>suite</li></ul>'],
    );
    await db.execute('UPDATE direction_journal SET search_text = NULL', []);
    assert.deepEqual(
      logs.filter((l) => l.level === 'warn' && l.scope === 'db.init').map((l) => [l.message, l.data.error]),
      [
        ['migration mail_absences UNIQUE non appliquee', 'begin: database is locked'],
        ['migration mails identity_key non appliquee', 'read schema: boom'],
        ['migration mails state CHECK non appliquee', 'schema cookie bump: boom'],
      ],
    );
    await closeDb();
    db = await initDb();
    const [row] = await db.select('SELECT search_text FROM direction_journal', []);
    assert.equal(row.search_text, 'Vu avec @Léa Martin et& l’équipe suite');
  } finally {
    await finish(bridge, place);
  }
});

test('a damaged file is set aside and recreated, and the next boot hears of it once', async () => {
  const place = school();
  writeFileSync(place.file, GARBAGE);
  const bridge = startBridge(place.commands);
  const logs = recordLogs();
  try {
    const db = await initDb();
    assert.equal((await db.select('PRAGMA user_version', []))[0].user_version, schema.SCHEMA_VERSION);
    const dir = path.dirname(place.file);
    const kept = readdirSync(dir).filter((n) => /^vantrel\.db\.corrupt-\d+$/.test(n));
    assert.equal(kept.length, 1);
    assert.equal(readFileSync(path.join(dir, kept[0]), 'utf8'), GARBAGE);
    assert.deepEqual(
      logs.filter((l) => l.message === 'DB corrompue mise en quarantaine, recreation').map((l) => l.data),
      [{ quarantinedName: kept[0] }],
    );
    const [quarantine] = bridge.named('quarantine_corrupt_db');
    assert.equal(quarantine.args.opening.ready, false);
    assert.equal(quarantine.args.expectedDbPath, `sqlite:${place.file}`);
    assert.equal(captureCurrentDb().appelIncarnation.ready, true);
    // No one-off migration ran on the recreated database.
    assert.equal(bridge.named('migrate_absences_drop_mail_unique').length, 0);

    const notice = await consumeQuarantineNotice();
    assert.equal(notice.file, kept[0]);
    assert.ok(Number.isInteger(notice.at) && Math.abs(Date.now() - notice.at) < 60000);
    assert.equal(await consumeQuarantineNotice(), null);
  } finally {
    await finish(bridge, place);
  }
});

test('the recovery gives up, failing with the corruption, when it cannot be sure of the file', async () => {
  const cases = [
    ['opening stamp already ready', { appel_db_incarnation: () => ({ ready: true }) }, false],
    ['no stamp at all', { appel_db_incarnation: undefined }, false],
    ['quarantine refused', { quarantine_corrupt_db: () => { throw 'appel_scope_busy'; } }, true],
    ['no ready stamp for the new file', { appel_db_incarnation: ({ opening }) => ({ ready: false, opening: Boolean(opening) }) }, true],
  ];
  for (const [name, overrides, quarantined] of cases) {
    const place = school();
    writeFileSync(place.file, GARBAGE);
    for (const [cmd, fake] of Object.entries(overrides)) {
      if (fake) place.commands[cmd] = fake;
      else delete place.commands[cmd];
    }
    const bridge = startBridge(place.commands);
    recordLogs();
    try {
      await assert.rejects(initDb(), (err) => client.isCorruptionError(err), name);
      assert.equal(bridge.named('quarantine_corrupt_db').length, quarantined ? 1 : 0, name);
      assert.equal(captureCurrentDb(), null, name);
      // Refused before the rename: the damaged file is where it was.
      if (!quarantined) assert.equal(readFileSync(place.file, 'utf8'), GARBAGE, name);
    } finally {
      await finish(bridge, place);
    }
  }
});

test('closeDb during an opening: its handle never becomes current and its corruption is not set aside', async () => {
  for (const damaged of [false, true]) {
    const place = school();
    if (damaged) writeFileSync(place.file, GARBAGE);
    let release;
    const gate = new Promise((resolve) => {
      release = resolve;
    });
    const bridge = startBridge(place.commands, {
      intercept: async (cmd) => {
        if (cmd === 'plugin:sql|load') await gate;
      },
    });
    recordLogs();
    try {
      const opening = initDb();
      opening.catch(() => {});
      await new Promise((resolve) => setTimeout(resolve, 20));
      const closing = closeDb();
      release();
      await closing;
      if (damaged) {
        await assert.rejects(opening, (err) => client.isCorruptionError(err));
        assert.equal(bridge.named('quarantine_corrupt_db').length, 0);
        assert.equal(readFileSync(place.file, 'utf8'), GARBAGE);
      } else {
        const handle = await opening;
        assert.ok(!isCurrentDb(handle));
      }
      assert.equal(captureCurrentDb(), null);
    } finally {
      await finish(bridge, place);
    }
  }
});

test('the corruption test: codes 11 and 26 and the damage texts, never a failing virtual table', () => {
  const cases = [
    ['error returned from database: (code: 11) database disk image is malformed', true],
    ['error returned from database: (code: 26) file is not a database', true],
    ['(code:26) quelque chose', true],
    ['code: 11', true],
    ['CODE: 11 en capitales', false],
    ['(code: 110) autre', false],
    ['(code: 1) near "x": syntax error', false],
    ['Database Is Malformed', true],
    ['(code: 11) vtable constructor failed: mails_fts', false],
    ['database disk image is malformed — VTABLE CONSTRUCTOR FAILED', false],
    ['database is locked', false],
  ];
  for (const [text, expected] of cases) {
    assert.equal(client.isCorruptionError(text), expected, text);
    assert.equal(client.isCorruptionError(new Error(text)), expected, text);
  }
});

test('the registry fallback: never a guess while another school may be the one of this computer', async () => {
  const { file, cleanup } = tempFile('unused');
  const appData = path.dirname(file);
  const registry = (text) => writeFileSync(path.join(appData, 'spaces.json'), text);
  const space = (id) => ({ id, name: id, dir: id });
  const cases = [
    ['no registry, no spaces folder', () => {}, null],
    ['unreadable registry', () => registry('{ pas du json'), 'registre_illisible'],
    ['empty list', () => registry(JSON.stringify({ spaces: [] })), 'registre_illisible'],
    ['spaces not a list', () => registry(JSON.stringify({ spaces: {} })), 'registre_illisible'],
    ['two schools', () => registry(JSON.stringify({ spaces: [space('a'), space('b')] })), 'plusieurs_ecoles'],
    ['one school, empty spaces folder', () => {
      registry(JSON.stringify({ spaces: [space('a')] }));
      mkdirSync(path.join(appData, 'spaces', 'a'), { recursive: true });
    }, null],
    ['a database under spaces', () => writeFileSync(path.join(appData, 'spaces', 'a', 'vantrel.db'), ''), 'base_dans_spaces'],
  ];
  const bridge = startBridge(shellFilesOver(appData));
  const logs = recordLogs();
  try {
    for (const [name, prepare, reason] of cases) {
      prepare();
      assert.equal(await client.checkHistoricalFallback(), reason, name);
    }
    bridge.commands['plugin:fs|read_dir'] = () => {
      throw 'Chemin non autorisé';
    };
    assert.equal(await client.checkHistoricalFallback(), 'spaces_illisible');
    assert.ok(messagesOf(logs, 'db.spaceFallbackGuard').includes('dossier spaces présent mais illisible'));
    bridge.commands['plugin:path|resolve_directory'] = () => {
      throw 'Command plugin:path|resolve_directory not found';
    };
    assert.equal(await client.checkHistoricalFallback(), null);
    assert.ok(messagesOf(logs, 'db.spaceFallbackGuard').includes('plugin fs indisponible, repli historique présumé sûr'));
  } finally {
    await bridge.end();
    cleanup();
  }
});

test('a failing registry with two schools opens nothing; with one and no database under spaces, the historical base', async () => {
  const { file, cleanup } = tempFile('unused');
  const appData = path.dirname(file);
  const spaces = (n) =>
    writeFileSync(path.join(appData, 'spaces.json'), JSON.stringify({ spaces: Array.from({ length: n }, (_, i) => ({ id: `s${i}` })) }));
  const home = process.env.HOME;
  process.env.HOME = appData; // the channel resolves the relative historical name under this home
  const commands = {
    ...shellFilesOver(appData),
    ...fencingFakes(),
    spaces_active_db_path: () => {
      throw 'registre des espaces illisible';
    },
  };
  const bridge = startBridge(commands);
  process.env.HOME = home;
  const logs = recordLogs();
  try {
    spaces(2);
    const failed = initDb();
    await assert.rejects(failed, (err) => {
      assert.ok(err instanceof client.AmbiguousActiveSpaceError);
      assert.equal(err.name, 'AmbiguousActiveSpaceError');
      assert.equal(err.reason, 'plusieurs_ecoles');
      assert.equal(err.cause, 'registre des espaces illisible');
      assert.equal(
        err.message,
        "Le registre des espaces est indisponible et la base historique commune n'est pas celle de ce poste avec certitude (plusieurs_ecoles) : refus du repli.",
      );
      return true;
    });
    assert.equal(bridge.named('plugin:sql|load').length, 0);
    assert.deepEqual(logs.find((l) => l.level === 'error' && l.scope === 'db.init').data, {
      reason: 'plusieurs_ecoles',
      error: 'registre des espaces illisible',
    });
    // Not a retryable failure: the same refusal until closeDb.
    assert.equal(initDb(), failed);
    await closeDb();

    spaces(1);
    await initDb();
    assert.deepEqual(bridge.named('plugin:sql|load').map((c) => c.args.db), ['sqlite:vantrel.db']);
    assert.ok(messagesOf(logs, 'db.init').includes('registre des espaces indisponible, base historique'));
  } finally {
    await finish(bridge);
    cleanup();
  }
  assert.equal(new client.AmbiguousActiveSpaceError(undefined).message.includes('(motif inconnu)'), true);
});

test('a busy or unfinished opening is tried again by the next caller; another failure stays until closeDb', async () => {
  const cases = [
    ['error returned from database: (code: 5) database is locked', true],
    [Object.assign(new Error('Initialisation de la base incomplète : mails'), { code: 'schema_incomplete' }), true],
    ['error returned from database: (code: 14) unable to open database file', false],
  ];
  for (const [failure, retried] of cases) {
    const place = school();
    let fail = true;
    const bridge = startBridge(place.commands, {
      intercept: (cmd) => {
        if (cmd === 'plugin:sql|load' && fail) throw failure;
      },
    });
    recordLogs();
    try {
      const first = initDb();
      await assert.rejects(first);
      fail = false;
      const second = initDb();
      if (retried) {
        assert.notEqual(second, first);
        await second;
        assert.equal(bridge.named('plugin:sql|load').length, 2);
      } else {
        assert.equal(second, first);
        await closeDb();
        await initDb();
      }
    } finally {
      await finish(bridge, place);
    }
  }
});

test('the settings cache: a missing key is cached as null until the caller clears it', async () => {
  const place = school();
  const bridge = startBridge(place.commands);
  recordLogs();
  try {
    const db = await initDb();
    const reads = () => bridge.named('plugin:sql|select').filter((c) => c.args.query === 'SELECT value FROM settings WHERE key = $1 LIMIT 1').length;
    assert.equal(await setting('school_name'), ''); // primed at opening
    assert.equal(reads(), 0);
    assert.equal(await setting('absent_key'), null);
    assert.equal(await setting('absent_key'), null);
    assert.equal(reads(), 1);
    await setSetting(db, 'absent_key', 'là');
    assert.equal(await setting('absent_key'), null);
    clearSettingCache('absent_key');
    assert.equal(await setting('absent_key'), 'là');
    for (const [value, stored] of [[null, ''], [undefined, ''], [42, '42'], [false, 'false']]) {
      await setSetting(db, 'k', value);
      assert.equal(sqlite3(place.file, "SELECT value FROM settings WHERE key = 'k'").trim(), stored);
    }
    // Several keys: one call, all or none.
    const calls = () => bridge.named('plugin:sql|transaction').length;
    const before = calls();
    await client.setSettings(db, [['imap_port', 993], ['smtp_host', null]]);
    assert.equal(calls() - before, 1);
    assert.equal(sqlite3(place.file, "SELECT group_concat(key || '=' || value, ',') FROM settings WHERE key IN ('imap_port', 'smtp_host') ORDER BY key").trim(), 'imap_port=993,smtp_host=');
    sqlite3(place.file, "CREATE TRIGGER refuse_boom BEFORE INSERT ON settings WHEN NEW.key = 'boom' BEGIN SELECT RAISE(ABORT, 'refusé'); END;");
    await assert.rejects(client.setSettings(db, [['imap_port', 143], ['boom', 'x']]), /refusé/);
    assert.equal(sqlite3(place.file, "SELECT value FROM settings WHERE key = 'imap_port'").trim(), '993');
  } finally {
    await finish(bridge, place);
  }
});

test('_accountCreds answers the login and never a clear password', async () => {
  const cases = [
    [{ mail_nominative_email: ' dir@ac.fr ', account_imap_password: 's3cret' }, { email: 'dir@ac.fr', password: '' }],
    [{ account_email: 'ecole@ac.fr', account_imap_user: ' ce.0123 ', imap_password_in_keychain: '1' }, { email: 'ce.0123', password: '' }],
    [{ mail_nominative_email: 'dir@ac.fr' }, 'Compte non configuré'],
    [{ imap_password_in_keychain: '1' }, 'Compte non configuré'],
  ];
  for (const [settings, expected] of cases) {
    const place = school();
    const bridge = startBridge(place.commands);
    recordLogs();
    try {
      const db = await initDb();
      for (const [k, v] of Object.entries(settings)) await setSetting(db, k, v);
      clearSettingCache();
      if (typeof expected === 'string') await assert.rejects(client._accountCreds(), { message: expected });
      else assert.deepEqual(await client._accountCreds(), expected);
    } finally {
      await finish(bridge, place);
    }
  }
});
