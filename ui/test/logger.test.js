import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createLogger } from '../src/core/log/logger.js';
import { createJournal, JOURNAL_RESTART_BYTES } from '../src/core/log/journal.js';

// A home folder held in memory, answering like the desktop shell's file commands.
function fakeFs({ failExists = false, failStat = false, refuse = null } = {}) {
  const files = new Map();
  const calls = [];
  async function invoke(cmd, args) {
    calls.push([cmd, args]);
    if (refuse) throw refuse;
    assert.equal(args.options.baseDir, 'Home');
    const body = files.get(args.path);
    if (cmd === 'plugin:fs|exists') {
      if (failExists) throw 'exists a échoué';
      return body !== undefined;
    }
    if (cmd === 'plugin:fs|stat') {
      if (failStat) throw 'stat a échoué';
      if (body === undefined) throw 'introuvable';
      return { size: Buffer.byteLength(body), isFile: true };
    }
    if (cmd === 'plugin:fs|write_text_file') {
      files.set(args.path, args.options.append ? (body ?? '') + args.data : args.data);
      return null;
    }
    throw `Command ${cmd} not found`;
  }
  return { files, calls, invoke };
}

const quietConsole = () => {
  const lines = [];
  const push = (method) => (...args) => lines.push([method, ...args]);
  return { lines, log: push('log'), info: push('info'), warn: push('warn'), error: push('error') };
};

function setup(fsOptions) {
  const fs = fakeFs(fsOptions);
  const out = quietConsole();
  const journal = createJournal({ invoke: fs.invoke, console: out });
  const logger = createLogger({ journal, console: out, now: () => new Date('2025-03-05T09:15:30.123Z') });
  return { fs, out, journal, logger };
}

test('the ring buffer keeps the last 500 records and tail answers copies', () => {
  const { logger } = setup();
  for (let i = 0; i < 501; i += 1) logger.debug('t', `m${i}`);
  assert.equal(logger.tail(1000).length, 500);
  assert.equal(logger.tail(1000)[0].message, 'm1');
  assert.deepEqual(logger.tail(0), []);
  assert.deepEqual(logger.tail(-3), []);
  assert.deepEqual(logger.tail(2).map((r) => r.message), ['m499', 'm500']);
  assert.equal(logger.tail().length, 100);
});

test('levels: console above the threshold, journal for warnings and errors only, listener for all', async (t) => {
  const { logger, out, fs, journal } = setup();
  const seen = [];
  logger.setLogListener((r) => {
    seen.push(r.level);
    throw new Error('listener fault is swallowed');
  });
  t.after(() => delete globalThis.__vantrelLogLevel);
  logger.debug('boot', 'detail');
  logger.info('boot', 'started');
  globalThis.__vantrelLogLevel = 'debug';
  logger.info('boot', 'info with debug threshold');
  delete globalThis.__vantrelLogLevel;
  logger.warn('mail.sync', 'lent', { essai: 2 });
  logger.error('mail.send', new TypeError('refus'));
  await journal.idle();
  assert.deepEqual(seen, ['debug', 'info', 'info', 'warn', 'error']);
  assert.deepEqual(out.lines.map((l) => l[0]), ['info', 'warn', 'error']);
  assert.equal(out.lines[1][1], '%cWARN%c mail.sync — lent');
  assert.match(out.lines[1][2], /background:#d97706/);
  assert.equal(out.lines[1][3], 'color:inherit;font-weight:normal');
  assert.deepEqual(out.lines[1][4], { essai: 2 });
  const lines = fs.files.get('.vantrel.log').split('\n');
  assert.equal(lines.length, 3);
  assert.equal(lines[0], '2025-03-05T09:15:30.123Z [WARN] mail.sync — lent essai: 2');
  assert.match(lines[1], /^2025-03-05T09:15:30\.123Z \[ERROR\] mail\.send — refus err name: TypeError; message: refus stack /);
  assert.equal(lines[2], '');
  assert.equal(logger.tail(1)[0].err.name, 'TypeError');
});

test('the journal appends, restarts past 5 MiB, and never truncates after a failed existence test', async () => {
  const { logger, fs, journal } = setup();
  fs.files.set('.vantrel.log', 'ancienne ligne\n');
  logger.warn('a', 'un');
  await journal.idle();
  assert.equal(fs.files.get('.vantrel.log'), 'ancienne ligne\n2025-03-05T09:15:30.123Z [WARN] a — un\n');

  fs.files.set('.vantrel.log', 'x'.repeat(JOURNAL_RESTART_BYTES - 1));
  logger.warn('a', 'deux');
  await journal.idle();
  const grown = fs.files.get('.vantrel.log');
  assert.equal(grown.length, JOURNAL_RESTART_BYTES - 1 + '2025-03-05T09:15:30.123Z [WARN] a — deux\n'.length);
  assert.ok(grown.endsWith('x2025-03-05T09:15:30.123Z [WARN] a — deux\n'));

  fs.files.set('.vantrel.log', 'x'.repeat(JOURNAL_RESTART_BYTES));
  logger.warn('a', 'trois');
  await journal.idle();
  assert.equal(fs.files.get('.vantrel.log'), '2025-03-05T09:15:30.123Z [WARN] a — trois\n');

  const broken = setup({ failExists: true });
  broken.fs.files.set('.vantrel.log', 'garde\n');
  broken.logger.error('a', 'quatre');
  await broken.journal.idle();
  assert.equal(broken.fs.files.get('.vantrel.log'), 'garde\n2025-03-05T09:15:30.123Z [ERROR] a — quatre err name: UnknownError; message: quatre\n');

  const unreadable = setup({ failStat: true });
  unreadable.fs.files.set('.vantrel.log', 'garde\n');
  unreadable.logger.warn('a', 'abandon');
  await unreadable.journal.idle();
  assert.equal(unreadable.fs.files.get('.vantrel.log'), 'garde\n');
});

test('journal lines are redacted and kept in call order', async () => {
  const { logger, fs, journal } = setup();
  logger.warn('mail.send', 'envoi à jean.dupont@ecole.fr', { nom: 'Dupont', folder: 'Perso Vacances' });
  logger.warn('mail.send', 'second');
  await journal.idle();
  const [first, second] = fs.files.get('.vantrel.log').trim().split('\n');
  assert.equal(first, '2025-03-05T09:15:30.123Z [WARN] mail.send — envoi à [email] nom: [masqué]; folder: [dossier]');
  assert.match(second, /mail\.send — second$/);
});

test('a refused journal explains itself once on the console and never throws', async () => {
  const { logger, out, journal } = setup({ refuse: 'Command plugin:fs|exists not allowed by ACL' });
  assert.doesNotThrow(() => {
    logger.warn('a', 'un');
    logger.error('a', new Error('deux'));
  });
  await journal.idle();
  const explanations = out.lines.filter((l) => l[0] === 'error' && String(l[1]).startsWith('Journal de fichier désactivé'));
  assert.equal(explanations.length, 1);
  assert.match(explanations[0][1], /permission/);
});
