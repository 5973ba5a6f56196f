import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Window } from 'happy-dom';
import '../scripts/nodeRawImports.mjs';

const window = new Window({ url: 'vantrel://localhost/index.html' });
globalThis.window = window;
globalThis.document = window.document;
const splash = await import('../src/features/shell/boot/splash.js');
const { shouldReclaim } = await import('../src/features/shell/boot/reclaim.js');
const { validAnnouncement, validNotices, parseReadNotices, mergeRead } = await import('../src/features/shell/boot/notices.js');
const { displayNameFrom, windowTitleFor, academyEndpoints } = await import('../src/features/shell/boot/hydrate.js');
const { bootErrorTexts, showBootError } = await import('../src/features/shell/boot/bootError.js');
const { AmbiguousActiveSpaceError } = await import('../src/core/db/client.js');
const { DatabaseTooNewError } = await import('../src/core/db/schemaVersionGuard.js');

test('splash messages never repeat twice in a row, even from a source that insists', () => {
  assert.equal(splash.SPLASH_MESSAGES.length, 22);
  const values = [0.5, 0.5, 0.5, 0.1, 0.1, 0.99];
  const random = () => values.shift() ?? 0.3;
  let last = null;
  for (let i = 0; i < 4; i += 1) {
    const next = splash.nextMessageIndex(last, random);
    assert.notEqual(next, last);
    last = next;
  }
  document.body.innerHTML = '<div id="appSplash"><div id="splashMsg"></div></div>';
  splash.showSplash('Vantrel range vos données, c\'est un peu plus long que d\'habitude.');
  const line = document.getElementById('splashMsg');
  assert.equal(line.children.length, 1);
  assert.equal(line.firstElementChild.className, 'is-in');
  assert.equal(line.dataset.cycling, undefined);
  splash.hideSplash();
  assert.ok(document.getElementById('appSplash').classList.contains('is-hiding'));
});

test('reclaim decision table', () => {
  const MiB = 1024 * 1024;
  const pageSize = 4096;
  const pages = (bytes) => bytes / pageSize;
  const at = (seconds) => Math.floor((seconds * 3 * MiB) / pageSize); // used pages for that estimate
  const cases = [
    ['ratio exactly 0.174, over 10 MiB free, backup', { freePages: 2610, pages: 15000 }, true, true],
    ['ratio just under 0.174', { freePages: 2610, pages: 15001 }, true, false],
    ['just under 10 MiB free', { freePages: pages(10 * MiB) - 1, pages: pages(20 * MiB) }, true, false],
    ['45 s estimate', { freePages: pages(40 * MiB), pages: at(45) + pages(40 * MiB) }, true, true],
    ['45.1 s estimate', { freePages: pages(40 * MiB), pages: at(45.1) + pages(40 * MiB) + 1 }, true, false],
    ['no backup', { freePages: pages(20 * MiB), pages: pages(40 * MiB) }, false, false],
    ['empty file', { freePages: 0, pages: 0 }, true, false],
  ];
  for (const [name, figures, hasBackup, expected] of cases) {
    assert.equal(shouldReclaim({ ...figures, pageSize, hasBackup }), expected, name);
  }
  // Unknown page size counts 4096.
  assert.equal(shouldReclaim({ freePages: 2560, pages: 5000, pageSize: 0, hasBackup: true }), true);
});

test('announcement validation', () => {
  const good = { announcement: { id: 'abcdefgh', revision: 2, message: '  Bonjour  ', published_at: '2026-01-01' } };
  assert.deepEqual(validAnnouncement(good), { id: 'abcdefgh', revision: 2, message: 'Bonjour', published_at: '2026-01-01', key: 'abcdefgh:2' });
  const bad = [
    { announcement: { ...good.announcement, id: 'abcdefg' } },
    { announcement: { ...good.announcement, id: 'x'.repeat(65) } },
    { announcement: { ...good.announcement, id: 'abc_defgh' } },
    { announcement: { ...good.announcement, revision: 0 } },
    { announcement: { ...good.announcement, revision: 1.5 } },
    { announcement: { ...good.announcement, message: 'x'.repeat(1201) } },
    { announcement: { ...good.announcement, message: '   ' } },
    { announcement: [] }, null, 'texte',
  ];
  for (const answer of bad) assert.equal(validAnnouncement(answer), null, JSON.stringify(answer)?.slice(0, 80));
  assert.ok(validAnnouncement({ announcement: { ...good.announcement, message: 'x'.repeat(1200) } }));
});

test('departmental notices: shapes kept, read list trimmed and merged', () => {
  const hex = (c, n) => c.repeat(n);
  const ok = { id: hex('a', 32), department: '2A', kind: 'ip', min_app_version: '2.0.0', template_sha256: hex('b', 64), message: 'Formulaire prêt' };
  const list = [ok, { ...ok, id: hex('A', 32) }, { ...ok, department: '1' }, { ...ok, kind: 'autre' }, { ...ok, min_app_version: '2.0' },
    { ...ok, template_sha256: hex('b', 63) }, { ...ok, message: '' }, { ...ok, id: hex('c', 32), department: '974' }];
  assert.deepEqual(validNotices({ notifications: list }).map((n) => n.id), [hex('a', 32), hex('c', 32)]);
  const many = Array.from({ length: 25 }, (_, i) => ({ ...ok, id: i.toString(16).padStart(32, '0') }));
  assert.equal(validNotices({ notifications: many }).length, 20);
  const stored = JSON.stringify(['bad', ...Array.from({ length: 105 }, (_, i) => i.toString(16).padStart(32, '0'))]);
  const read = parseReadNotices(stored);
  assert.equal(read.length, 100);
  assert.equal(read[0], (5).toString(16).padStart(32, '0'));
  assert.deepEqual(parseReadNotices('{pas du json'), []);
  const merged = mergeRead(read, [read[0], hex('f', 32)]);
  assert.equal(merged.length, 100);
  assert.equal(merged.at(-1), hex('f', 32));
});

test('identity: display name, window title, endpoints', () => {
  assert.equal(displayNameFrom('marie-claire.durand2@ac-exemple.fr'), 'Marie Claire Durand');
  assert.equal(displayNameFrom('', 'M. Martin'), 'M. Martin');
  assert.equal(displayNameFrom('', ''), 'Sans titre');
  assert.equal(windowTitleFor('École des Tilleuls'), 'École des Tilleuls — Vantrel');
  assert.equal(windowTitleFor('  '), 'Vantrel');
  const defaults = { imapHost: 'imap.defaut', smtpHost: 'smtp.defaut' };
  assert.deepEqual(academyEndpoints({}, defaults), { imapHost: 'imap.defaut', imapPort: 993, smtpHost: 'smtp.defaut', smtpPort: 587, smtpSecurity: 'starttls' });
  assert.deepEqual(academyEndpoints({ imapHost: 'imap.x', imapPort: '-4', smtpHost: 'smtp.x', smtpPort: 'abc', smtpSecurity: 'tls' }, defaults),
    { imapHost: 'imap.x', imapPort: 993, smtpHost: 'smtp.x', smtpPort: 587, smtpSecurity: 'starttls' });
  assert.equal(academyEndpoints({ smtpHost: 'smtp.x', smtpPort: '465', smtpSecurity: 'ssl' }, defaults).smtpSecurity, 'ssl');
});

test('boot error screen: texts by error, retry only where allowed, shown once', () => {
  document.body.innerHTML = '';
  const tooNew = new DatabaseTooNewError(40, 39);
  showBootError(tooNew, bootErrorTexts(tooNew));
  const screen = document.getElementById('bootDbError');
  assert.equal(screen.getAttribute('role'), 'alert');
  assert.equal(screen.querySelector('.boot-error-title').textContent, 'Vantrel est trop ancien pour ouvrir vos données');
  assert.equal(screen.querySelector('.boot-error-retry'), null);
  assert.match(screen.querySelector('.boot-error-pre').textContent, /40/);
  showBootError(new Error('autre'));
  assert.equal(document.querySelectorAll('#bootDbError').length, 1);
  document.body.innerHTML = '';
  const ambiguous = new AmbiguousActiveSpaceError('plusieurs_ecoles');
  showBootError(ambiguous, bootErrorTexts(ambiguous));
  assert.equal(document.querySelector('.boot-error-title').textContent, "Vantrel n'a pas retrouvé quelle école ouvrir");
  assert.equal(document.querySelector('.boot-error-retry').textContent, 'Réessayer');
  document.body.innerHTML = '';
  showBootError(undefined);
  assert.equal(document.querySelector('.boot-error-title').textContent, "Vantrel n'a pas pu ouvrir sa base de données");
  assert.equal(document.querySelector('.boot-error-pre').textContent, 'Erreur inconnue');
});
