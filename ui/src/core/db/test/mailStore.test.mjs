import test from 'node:test';
import assert from 'node:assert/strict';
import { schema, fts, withDb, withSchemaDb, sqlite3, one, recordLogs, failingOn, tempFile } from './support.mjs';

const { ensureSchema } = schema;

async function insertMail(db, fields = {}) {
  const m = {
    provider: 'zimbra',
    origin_account_email: 'dir@ac-test.fr',
    origin_mailbox: 'INBOX',
    origin_uid: '1',
    identity_key: '<m1@ex>',
    subject: 'Réunion des parents',
    body_text: 'Bonjour à tous',
    ...fields,
  };
  const r = await db.execute(
    'INSERT INTO mails (provider, origin_account_email, origin_mailbox, origin_uid, identity_key, to_json, received_at, subject, body_text) ' +
      "VALUES ($1, $2, $3, $4, $5, '[]', '2026-01-05 08:00:00', $6, $7)",
    [m.provider, m.origin_account_email, m.origin_mailbox, m.origin_uid, m.identity_key, m.subject, m.body_text],
  );
  return r.lastInsertId;
}

const matches = async (db, term) =>
  (await db.select('SELECT rowid AS id FROM mails_fts WHERE mails_fts MATCH $1', [term])).map((r) => r.id);

test('a message identity is unique per provider, account and folder, not per Message-ID', async () => {
  await withSchemaDb(async (db) => {
    await insertMail(db);
    await insertMail(db, { origin_mailbox: 'Archives', origin_uid: '7' });
    await assert.rejects(insertMail(db, { origin_uid: '99' }), /UNIQUE constraint failed/);
    // Reconciliation renumbers UID and UIDVALIDITY with a plain update.
    await db.execute("UPDATE mails SET origin_uid = '500', origin_uidvalidity = 42 WHERE origin_mailbox = 'INBOX'", []);
    assert.equal((await one(db, 'SELECT count(*) AS n FROM mails')).n, 2);
  });
});

test('the updated_at trigger respects an explicit value and stamps any other update', async () => {
  await withSchemaDb(async (db) => {
    const id = await insertMail(db);
    await db.execute("UPDATE mails SET updated_at = '2001-01-01 00:00:00' WHERE internal_id = $1", [id]);
    assert.equal((await one(db, 'SELECT updated_at FROM mails')).updated_at, '2001-01-01 00:00:00');
    await db.execute('UPDATE mails SET is_unread = 0 WHERE internal_id = $1', [id]);
    assert.notEqual((await one(db, 'SELECT updated_at FROM mails')).updated_at, '2001-01-01 00:00:00');
  });
});

test('deleting a mail keeps its absences, clears their link and removes attachments and queued operations', async () => {
  const check = async (deleteMail, db) => {
    const id = await insertMail(db);
    await db.execute("INSERT INTO attachments (mail_id, storage_path) VALUES ($1, '/x')", [id]);
    await db.execute("INSERT INTO imap_outbox (mail_internal_id, action) VALUES ($1, 'move')", [id]);
    await db.execute("INSERT INTO mail_absences (mail_id, student_name) VALUES ($1, 'Léa Martin'), ($1, 'Tom Martin')", [id]);
    await deleteMail(id);
    assert.deepEqual(await db.select('SELECT mail_id, student_name FROM mail_absences ORDER BY id', []), [
      { mail_id: null, student_name: 'Léa Martin' },
      { mail_id: null, student_name: 'Tom Martin' },
    ]);
    assert.equal((await one(db, 'SELECT count(*) AS n FROM attachments')).n, 0);
    assert.equal((await one(db, 'SELECT count(*) AS n FROM imap_outbox')).n, 0);
  };
  // Through the channel (foreign keys on) ...
  await withSchemaDb((db) => check((id) => db.execute('DELETE FROM mails WHERE internal_id = $1', [id]), db));
  // ... and on a maintenance connection where foreign keys are off.
  await withSchemaDb((db, file) => check(async (id) => sqlite3(file, `PRAGMA foreign_keys = OFF; DELETE FROM mails WHERE internal_id = ${id};`), db));
});

test('the full-text index follows subject and body changes only', async () => {
  await withSchemaDb(async (db) => {
    const id = await insertMail(db);
    assert.deepEqual(await matches(db, 'reunion'), [id]); // accents ignored
    const indexData = () => db.select('SELECT id, block FROM mails_fts_data ORDER BY id', []);
    const before = await indexData();
    await db.execute('UPDATE mails SET is_unread = 0, flagged = 1 WHERE internal_id = $1', [id]);
    assert.deepEqual(await indexData(), before);
    await db.execute("UPDATE mails SET subject = 'Sortie scolaire' WHERE internal_id = $1", [id]);
    assert.deepEqual(await matches(db, 'reunion'), []);
    assert.deepEqual(await matches(db, 'sortie'), [id]);
    await db.execute('DELETE FROM mails WHERE internal_id = $1', [id]);
    assert.deepEqual(await matches(db, 'sortie'), []);
  });
});

test('an empty index over stored mails is rebuilt once; an empty mailbox is left alone', async () => {
  await withSchemaDb(async (db) => {
    assert.equal(await fts.repairMailsFts(db), false);
    const id = await insertMail(db);
    await db.execute("INSERT INTO mails_fts(mails_fts) VALUES('delete-all')", []);
    assert.deepEqual(await matches(db, 'reunion'), []);
    const logs = recordLogs();
    await ensureSchema(db);
    assert.deepEqual(await matches(db, 'reunion'), [id]);
    assert.equal(logs.filter((l) => l.message.startsWith('mails_fts vide alors que mails contient des lignes')).length, 1);
    assert.equal(logs.find((l) => l.message === 'done').data.ftsRepaired, true);
    assert.equal(await fts.repairMailsFts(db), false);
  });
});

test('a corrupt index is repaired; a failed recreation leaves markers that a later success clears', async () => {
  const { file, cleanup } = tempFile();
  // The index's configuration is read when a connection first opens it: damage
  // it from outside, then open the file afresh.
  const corrupt = () => sqlite3(file, "UPDATE mails_fts_config SET v = 99 WHERE k = 'version';");
  const markers = (db) =>
    db.select("SELECT key, value FROM settings WHERE substr(key, 1, 11) = 'fts_repair_' ORDER BY key", []);
  try {
    let id;
    await withDb(async (db) => {
      await ensureSchema(db);
      id = await insertMail(db);
    }, { file });

    corrupt();
    await withDb(async (db) => {
      await assert.rejects(db.select('SELECT 1 FROM mails_fts LIMIT 1', []), /invalid fts5 file format/);
      assert.equal(await fts.repairMailsFts(db), true);
      assert.deepEqual(await matches(db, 'reunion'), [id]);
      const triggers = await db.select("SELECT name FROM sqlite_master WHERE type = 'trigger' AND name IN ('mails_ai','mails_ad','mails_au')", []);
      assert.equal(triggers.length, 3);
    }, { file });

    corrupt();
    await withDb(async (db) => {
      const logs = recordLogs();
      const broken = failingOn(db, /^CREATE VIRTUAL TABLE mails_fts/, 'disk I/O error');
      assert.equal(await fts.repairMailsFts(broken), false);
      assert.ok(logs.some((l) => l.level === 'error' && l.data?.detail?.startsWith('FTS recreation failed')));
      const [failedAt, lastError] = await markers(db);
      assert.equal(failedAt.key, 'fts_repair_failed_at');
      assert.ok(Math.abs(Number(failedAt.value) - Date.now()) < 60_000);
      assert.deepEqual(lastError, { key: 'fts_repair_last_error', value: 'disk I/O error' });
      // Opening still completes; the next start recreates the index from the
      // declarative text and rebuilds it.
      await ensureSchema(db);
      assert.deepEqual(await matches(db, 'reunion'), [id]);
      assert.deepEqual(await markers(db), []);
    }, { file });
  } finally {
    cleanup();
  }
});

test('an unrelated probe failure stops the procedure instead of dropping the index', async () => {
  await withSchemaDb(async (db) => {
    const locked = failingOn(db, /^SELECT 1 FROM mails_fts/, 'error returned from database: (code: 5) database is locked');
    await assert.rejects(fts.repairMailsFts(locked), /database is locked/);
    assert.equal((await one(db, "SELECT count(*) AS n FROM sqlite_master WHERE name = 'mails_fts'")).n, 1);
  });
});

test('mailsFtsDdl takes the four definitions from the declarative text, and only one of each', () => {
  const { vtable, triggers } = fts.mailsFtsDdl();
  assert.match(vtable, /^CREATE VIRTUAL TABLE mails_fts USING fts5\(/);
  assert.deepEqual(triggers.map((t) => /^CREATE TRIGGER (\w+)/.exec(t)[1]), ['mails_ai', 'mails_ad', 'mails_au']);
  const text = `${vtable};\n${triggers.join(';\n')};`;
  assert.throws(() => fts.mailsFtsDdlFrom(`${text}\n${triggers[1]};`), /exactement une fois "mails_ad" \(trouvé 2\)/);
  assert.throws(() => fts.mailsFtsDdlFrom(text.replace('mails_fts USING', 'mails_search USING')), /"mails_fts" \(trouvé 0\)/);
});

test('archive campaigns purge their snapshots on confirmation only when every row is finished', async () => {
  await withSchemaDb(async (db) => {
    const cases = [
      ['done', ['moved', 'moved'], [null, null], 0],
      ['done', ['moved', 'pending'], [null, null], 2],
      ['done', ['moved', 'error'], [null, 'later-op'], 0],
      ['rolled_back', ['reverted', 'moved'], [null, null], 2],
      ['rolled_back', ['reverted', 'reverted'], [null, null], 0],
    ];
    for (const [status, rows, superseded, kept] of cases) {
      const { lastInsertId: c } = await db.execute("INSERT INTO archive_campaign (current_label, status) VALUES ('2025', $1)", [status]);
      for (let i = 0; i < rows.length; i += 1) {
        await db.execute(
          "INSERT INTO archive_snapshot (campaign_id, from_folder, to_folder, bucket, status, superseded_by) VALUES ($1, 'INBOX', 'Archives', 'b', $2, $3)",
          [c, rows[i], superseded[i]],
        );
      }
      await db.execute("UPDATE archive_campaign SET confirmed_at = datetime('now') WHERE id = $1", [c]);
      const n = (await one(db, 'SELECT count(*) AS n FROM archive_snapshot WHERE campaign_id = $1', [c])).n;
      assert.equal(n, kept, `${status} ${rows} ${superseded}`);
    }
  });
});

test('outgoing mail tables refuse what their constraints forbid', async () => {
  await withSchemaDb(async (db) => {
    await db.execute("INSERT INTO smtp_outbox (client_msg_id, payload) VALUES ('c1', '{}')", []);
    await assert.rejects(db.execute("INSERT INTO smtp_outbox (client_msg_id, payload) VALUES ('c1', '{}')", []), /UNIQUE/);
    const receipt = (smtp, archive) =>
      db.execute(
        'INSERT INTO smtp_attempt_receipts (token, outbox_id, client_msg_id, school_id, account, request_hash, message_id, school_account, sent_payload, started_at, smtp_outcome, archive_outcome, proof_hash) ' +
          "VALUES (lower(hex(randomblob(8))), 1, 'c1', 's', 'a', 'h', 'm', 0, '{}', 'now', $1, $2, 'p')",
        [smtp, archive],
      );
    await receipt('accepted', 'accepted');
    await assert.rejects(receipt('rejected', 'accepted'), /CHECK constraint failed/);
    await db.execute("INSERT OR IGNORE INTO send_bounces (original_message_id, recipient) VALUES ('<x>', 'a@b.fr'), ('<x>', 'a@b.fr')", []);
    assert.equal((await one(db, 'SELECT count(*) AS n FROM send_bounces')).n, 1);
    await db.execute("INSERT INTO mail_address_failures (recipient) VALUES ('A@B.FR')", []);
    await assert.rejects(db.execute("INSERT INTO mail_address_failures (recipient) VALUES ('a@b.fr')", []), /UNIQUE/);
    const { lastInsertId: c } = await db.execute("INSERT INTO mail_campaigns (kind, label) VALUES ('certificats', 'Juin')", []);
    await db.execute("INSERT INTO mail_campaign_sends (campaign_id, client_msg_id) VALUES ($1, 'c1')", [c]);
    await db.execute('INSERT INTO mail_campaign_throttle (campaign_id) VALUES ($1)', [c]);
    await db.execute('DELETE FROM mail_campaigns WHERE id = $1', [c]);
    assert.equal((await one(db, 'SELECT (SELECT count(*) FROM mail_campaign_sends) + (SELECT count(*) FROM mail_campaign_throttle) AS n')).n, 0);
    assert.equal((await one(db, 'SELECT count(*) AS n FROM smtp_outbox')).n, 1);
    await db.execute("INSERT INTO mail_unsubscribe_scan (id, parser_version, scanned_since) VALUES (1, 1, '')", []);
    await assert.rejects(db.execute("INSERT INTO mail_unsubscribe_scan (id, parser_version, scanned_since) VALUES (2, 1, '')", []), /CHECK/);
  });
});
