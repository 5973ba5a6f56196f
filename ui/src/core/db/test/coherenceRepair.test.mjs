// The coherence auto-repair on real school files: each pass, the incident state and
// its 24-hour throttle.
import test from 'node:test';
import assert from 'node:assert/strict';
import { sqlite3 } from './support.mjs';
import { rowsOf, withSchool } from './channelBridge.mjs';

const { runCoherenceAutoRepair, COHERENCE_PASSES, isJunkOrTrashFolder } = await import('../coherenceRepair.js');

const label = (id) => COHERENCE_PASSES.find((p) => p.id === id).label;
const infoLines = (school) => school.logs.filter((l) => l.scope === 'coherence.autorepair' && l.level === 'info');

// A start: the school opened again (fresh settings cache), then the repair with a
// recorder; answers the incidents it recorded.
async function repair(school) {
  await school.reopen();
  const incidents = [];
  await runCoherenceAutoRepair({ recordIncident: async (incident) => (incidents.push(incident), incident) });
  return incidents;
}

const daysAgo = (n) => new Date(Date.now() - n * 86400000).toISOString().slice(0, 19).replace('T', ' ');

const BASE = `
  UPDATE settings SET value = '1' WHERE key = 'first_run_completed';
  INSERT INTO documents (id, path) VALUES (1, '/docs/a.pdf');
`;

test('a fresh database: every pass counts 0, nothing logged, reported or written', async () => {
  await withSchool(async (school) => {
    sqlite3(school.file, BASE);
    const incidents = await repair(school);
    assert.deepEqual(incidents, []);
    assert.deepEqual(infoLines(school), []);
    assert.equal(school.logs.filter((l) => l.scope === 'coherence.autorepair').length, 0);
    assert.equal(rowsOf(school.file, "SELECT COUNT(*) FROM settings WHERE key LIKE 'coherence_incident%'"), '0');
    assert.equal(COHERENCE_PASSES.length, 15);
  });
});

test('a dangling link is repaired, logged and reported once; a changed count again after the throttle', async () => {
  await withSchool(async (school) => {
    const { file } = school;
    sqlite3(file, `${BASE} INSERT INTO doc_links (document_id, target_type, target_id) VALUES (1, 'student', 99);`);
    const first = await repair(school);
    assert.equal(rowsOf(file, 'SELECT COUNT(*) FROM doc_links'), '0');
    assert.deepEqual(infoLines(school).map((l) => [l.message, l.data]), [
      ["Documents rattachés à un élève qui n'est plus dans Vantrel : 1 corrigé(s)", { id: 'doc_links_student', count: 1 }],
    ]);
    assert.deepEqual(first, [{
      source: 'coherence', context: 'coherence.doc_links_student', message: label('doc_links_student'), extra: { count: 1 },
    }]);
    const state = JSON.parse(rowsOf(file, "SELECT value FROM settings WHERE key = 'coherence_incident_state'"));
    assert.equal(Object.keys(state).length, 15);
    assert.equal(state.doc_links_student, 1);
    const sentAt = rowsOf(file, "SELECT value FROM settings WHERE key = 'coherence_incident_last_sent_at'");
    assert.ok(Math.abs(Date.parse(sentAt) - Date.now()) < 60000);

    // The same count at the next start: nothing reported.
    sqlite3(file, "INSERT INTO doc_links (document_id, target_type, target_id) VALUES (1, 'student', 98);");
    assert.deepEqual(await repair(school), []);
    // Another count within 24 hours: held back, the state untouched.
    sqlite3(file, "INSERT INTO doc_links (document_id, target_type, target_id) VALUES (1, 'student', 97), (1, 'student', 96);");
    assert.deepEqual(await repair(school), []);
    assert.equal(JSON.parse(rowsOf(file, "SELECT value FROM settings WHERE key = 'coherence_incident_state'")).doc_links_student, 1);
    // After the throttle.
    sqlite3(file, `
      INSERT INTO doc_links (document_id, target_type, target_id) VALUES (1, 'student', 95), (1, 'student', 94);
      UPDATE settings SET value = '${new Date(Date.now() - 25 * 3600000).toISOString()}' WHERE key = 'coherence_incident_last_sent_at';`);
    assert.deepEqual((await repair(school)).map((i) => [i.context, i.extra.count]), [['coherence.doc_links_student', 2]]);
  });
});

test('each pass repairs what it names and leaves the rest', async () => {
  await withSchool(async (school) => {
    const { file } = school;
    sqlite3(file, `${BASE}
      INSERT INTO classes (id, name, year) VALUES (3, 'CP', '2025-2026');
      INSERT INTO students (id, last_name, class_id) VALUES (1, 'Martin', 3);
      INSERT INTO tasks (id, title) VALUES (1, 'Tâche');
      INSERT INTO contacts (id, email) VALUES (1, 'a@b.fr');
      INSERT INTO doc_tags (id, name) VALUES (1, 'étiquette');
      INSERT INTO doc_links (document_id, target_type, target_id) VALUES
        (1, 'student', 1), (1, 'task', 1), (1, 'task', 50), (1, 'contact', 1), (1, 'contact', 50), (1, 'journal', 50);
      INSERT INTO doc_tag_targets (tag_id, target_type, target_id) VALUES (1, 'task', 50), (1, 'journal', 50), (1, 'task', 1);
      INSERT INTO doc_link_dismissed (document_id, student_id) VALUES (1, 1);
      INSERT INTO doc_link_dismissed (document_id, student_id) VALUES (1, 50);
      INSERT INTO ebep_livrets (id, student_id, title) VALUES (1, 1, 'L');
      INSERT INTO ebep_steps (id, livret_id, kind, title, task_id, event_id) VALUES (1, 1, 'k', 't', 50, 60), (2, 1, 'k', 't', 1, NULL);
      INSERT INTO settings (key, value) VALUES ('class_appel_seq_12', '4'), ('class_appel_seq_3', '9'), ('classXappel_seq_12', 'x');
      INSERT INTO oda_tokens (token, received_at, created_at) VALUES ('old', '${daysAgo(40)}', '${daysAgo(1)}'),
        ('old-created', NULL, '${daysAgo(40)}'), ('recent', '${daysAgo(2)}', '${daysAgo(40)}'), ('iso', '${new Date(Date.now() - 31 * 86400000).toISOString()}', '${daysAgo(1)}');
      INSERT INTO mails (internal_id, provider, origin_mailbox, origin_uid, identity_key, to_json, received_at, folder) VALUES
        (1, 'q', '__QUARANTINE__', '1', 'q1', '[]', '${daysAgo(20)}', 'INBOX'),
        (2, 'q', '__QUARANTINE__', '2', 'q2', '[]', '${daysAgo(20)}', 'Spam'),
        (3, 'q', '__QUARANTINE__', '3', 'q3', '[]', '${daysAgo(20)}', 'Dossiers/Indésirables'),
        (4, 'q', '__QUARANTINE__', '4', 'q4', '[]', '${daysAgo(20)}', 'Corbeille'),
        (5, 'q', '__QUARANTINE__', '5', 'q5', '[]', '${daysAgo(2)}', 'Spam'),
        (6, 'imap', 'INBOX', '6', 'i6', '[]', '${daysAgo(20)}', 'Spam'),
        (7, 'imap', 'INBOX', '7', 'i7', '[]', '${daysAgo(20)}', 'INBOX');
      INSERT INTO attachments (mail_id, filename, size_bytes, storage_path) VALUES (7, 'un.pdf', 120, 'p1'), (7, 'deux.pdf', 10, 'p2'), (7, 'deux.pdf', 20, 'p3');
      INSERT INTO attachment_filings (mail_id, filename, size_bytes, document_path) VALUES (7, 'un.pdf', 0, '/d/un.pdf'), (7, 'deux.pdf', 0, '/d/deux.pdf');
      INSERT INTO mail_absences (id, mail_id, student_id, start_date, end_date, reason) VALUES
        (1, 7, 1, '2025-10-01', '2025-10-01', 'malade'), (2, 7, 1, '2025-10-01', '2025-10-01', 'malade'),
        (3, NULL, 1, '2025-10-02', NULL, NULL), (4, NULL, 1, '2025-10-02', NULL, NULL),
        (5, 7, 1, '2025-10-03', '2025-10-03', 'a'), (6, 7, 1, '2025-10-03', '2025-10-03', 'b');
      INSERT INTO appel_mobile_imports (class_ref, date, period, absence_ids_json) VALUES ('cp', '2025-10-01', 'AM', '[2, 40]'), ('cp', '2025-10-02', 'AM', 'pas du json');
    `);
    await repair(school);
    const counts = Object.fromEntries(infoLines(school).map((l) => [l.data.id, l.data.count]));
    assert.deepEqual(counts, {
      doc_links_task: 1, doc_links_contact: 1, doc_tag_targets_task: 1, doc_tag_targets_journal: 1, ebep_steps_task: 1,
      ebep_steps_event: 1, doc_link_dismissed_student: 1, class_appel_seq_orphan: 1, oda_tokens_old: 3, indesirables_old: 3,
      attachment_filings_zero_size: 1, mail_absence_strict_duplicates: 2, mail_absence_ambiguous_duplicates: 1,
    });
    assert.equal(rowsOf(file, 'SELECT target_type, target_id FROM doc_links ORDER BY id'), 'student|1\ntask|1\ncontact|1\njournal|50');
    assert.equal(rowsOf(file, 'SELECT id, task_id, event_id FROM ebep_steps ORDER BY id'), '1||\n2|1|');
    assert.equal(rowsOf(file, "SELECT key FROM settings WHERE key LIKE 'class%' ORDER BY key"), 'classXappel_seq_12\nclass_appel_seq_3');
    assert.equal(rowsOf(file, 'SELECT token FROM oda_tokens'), 'recent');
    assert.equal(rowsOf(file, 'SELECT internal_id FROM mails ORDER BY internal_id'), '1\n5\n6\n7');
    assert.equal(rowsOf(file, 'SELECT filename, size_bytes FROM attachment_filings ORDER BY filename'), 'deux.pdf|0\nun.pdf|120');
    // The one listed in a roll-call import survives; otherwise the smallest id.
    assert.equal(rowsOf(file, 'SELECT id FROM mail_absences ORDER BY id'), '2\n3\n5\n6');
  });
});

test('the pupil mirror realigns the open year; without one it counts 0', async () => {
  await withSchool(async (school) => {
    const { file } = school;
    sqlite3(file, `${BASE}
      INSERT INTO classes (id, name, year) VALUES (3, 'CP', '2025-2026');
      INSERT INTO students (id, last_name, class_id, level) VALUES (1, 'Martin', 3, 'CP'), (2, 'Durand', 3, 'CP');`);
    await repair(school);
    assert.ok(!infoLines(school).some((l) => l.data.id === 'student_years_mirror'));
    sqlite3(file, "INSERT INTO school_years (year, status) VALUES ('2025-2026', 'open');");
    await repair(school);
    assert.equal(infoLines(school).find((l) => l.data.id === 'student_years_mirror').data.count, 2);
    assert.equal(rowsOf(file, 'SELECT student_id, year, class_id FROM student_years ORDER BY student_id'), '1|2025-2026|3\n2|2025-2026|3');
    school.logs.length = 0;
    await repair(school);
    assert.ok(!infoLines(school).some((l) => l.data.id === 'student_years_mirror'));
  });
});

test('an unreadable incident state records nothing and writes nothing; a failing pass keeps its old entry', async () => {
  await withSchool(async (school) => {
    const { file } = school;
    sqlite3(file, `${BASE}
      INSERT INTO settings (key, value) VALUES ('coherence_incident_state', '{pas du json');
      INSERT INTO doc_links (document_id, target_type, target_id) VALUES (1, 'task', 99);`);
    assert.deepEqual(await repair(school), []);
    assert.ok(school.logs.some((l) => l.level === 'warn' && l.message === "émission d'incident échouée"));
    assert.equal(rowsOf(file, "SELECT value FROM settings WHERE key = 'coherence_incident_state'"), '{pas du json');

    sqlite3(file, `
      UPDATE settings SET value = '{"oda_tokens_old": 4}' WHERE key = 'coherence_incident_state';
      INSERT INTO oda_tokens (token, received_at) VALUES ('vieux', '${daysAgo(40)}');
      CREATE TRIGGER keep_tokens BEFORE DELETE ON oda_tokens BEGIN SELECT RAISE(ABORT, 'jetons verrouillés'); END;
      INSERT INTO doc_links (document_id, target_type, target_id) VALUES (1, 'task', 98);`);
    const incidents = await repair(school);
    assert.deepEqual(incidents.map((i) => i.context), ['coherence.doc_links_task']);
    assert.deepEqual(school.logs.find((l) => l.message === 'passage échoué, retenté au prochain démarrage').data.id, 'oda_tokens_old');
    const state = JSON.parse(rowsOf(file, "SELECT value FROM settings WHERE key = 'coherence_incident_state'"));
    assert.equal(state.oda_tokens_old, 4);
    assert.equal(state.doc_links_task, 1);
  });
});

test('junk and trash folders by name', () => {
  const cases = [
    ['Spam', true], ['Junk', true], ['Indésirables', true], ['Indesirables', true], ['Trash', true], ['Corbeille', true],
    ['INBOX/Spam', true], ['INBOX/spams', true], ['Dossiers/JUNK', true], ['a/indésirable', true], ['a/Corbeilles', false],
    ['spam', false], ['INBOX', false], ['Spam/Archives', false], ['a/trash', true], ['Ecole/Indesirable', true], ['SpamFilter', false],
  ];
  for (const [name, expected] of cases) assert.equal(isJunkOrTrashFolder(name), expected, name);
});
