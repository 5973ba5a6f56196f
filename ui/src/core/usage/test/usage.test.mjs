// The usage flows on a real school file, against the HTTPS test server: counters, the weekly
// report's period, the size classes, the connection signal and the technical events.
import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Window } from 'happy-dom';
import { openSchool, rowsOf } from '../../db/test/channelBridge.mjs';
import { startHttpsServer } from '../../../../../tests/support/peers/peers.mjs';
import { trustingFetch } from '../../../../test/support/trustingFetch.mjs';

const window = new Window({ url: 'vantrel://localhost/index.html' });
globalThis.window = window;
globalThis.document = window.document;
const { configureProductService } = await import('../../productService.js');
const client = await import('../../db/client.js');
const analytics = await import('../analytics.js');
const timeSaved = await import('../../db/timeSaved.js');
const usage = await import('../usageReport.js');
const presence = await import('../presenceSignal.js');
const { toLocalDateText } = await import('../../localDate.js');

const INSTALL_ID = '0badc0de-1111-4222-8333-444455556666';
let work;
let server;
let routesFile;
let ca;
let school;
const routes = (list) => writeFileSync(routesFile, JSON.stringify(list));
const received = (path) => readFileSync(server.info.log, 'utf8').trim().split('\n').filter(Boolean)
  .map((l) => JSON.parse(l)).filter((r) => r.path === path).map((r) => JSON.parse(r.body));
const ACCEPT_ALL = [
  { method: 'POST', path: '/admin/track-usage.php', status: 204 },
  { method: 'POST', path: '/admin/track-presence.php', status: 204 },
  { method: 'POST', path: '/admin/track-event.php', status: 204 },
];

const daysAgo = (n) => {
  const d = new Date();
  d.setDate(d.getDate() - n);
  return toLocalDateText(d);
};
const put = async (key, value) => {
  await client.setSetting(school.db, key, value);
  client.clearSettingCache(key);
};
const counters = () => rowsOf(school.file, 'SELECT key, value FROM usage_counters ORDER BY key');

before(async () => {
  work = mkdtempSync(join(tmpdir(), 'vantrel-usage-'));
  routesFile = join(work, 'routes.json');
  routes(ACCEPT_ALL);
  server = await startHttpsServer({ work: join(work, 'peer'), routes: routesFile, hosts: ['127.0.0.1'] });
  ca = readFileSync(server.info.ca);
  configureProductService({ origin: `https://127.0.0.1:${server.info.port}`, relayFetch: trustingFetch(ca) });
  school = await openSchool({ commands: { install_id_get: () => INSTALL_ID } });
});
after(async () => {
  await school?.done();
  await server?.stop();
  rmSync(work, { recursive: true, force: true });
});
beforeEach(async () => {
  routes(ACCEPT_ALL);
  usage.resetUsageCounting();
  await school.db.execute('DELETE FROM usage_counters', []);
  for (const key of ['usage_report_enabled', 'analytics_enabled', 'usage_report_pending_token', 'usage_report_last_sent']) await put(key, '');
});

describe('les compteurs', () => {
  test('les clés et les unités hors règle sont ignorées ; une 45e clé est perdue, les autres comptent encore', async () => {
    for (const [key, units] of [['nav_mails', 1], ['Nav_mails', 1], ['do_', 1], ['do_x', 0], ['do_x', -2], ['do_x', Number.NaN], ['st_eleves', 1], ['do_mail_classe', 2.9]]) {
      usage.countUsage(key, units, { action: null });
    }
    await usage.flushUsageCounters();
    assert.equal(counters(), 'do_mail_classe|2\nnav_mails|1');
    for (let i = 0; i < 42; i += 1) usage.countUsage(`do_cle_${i}`, 1, { action: null });
    await usage.flushUsageCounters();
    assert.equal(usage.countUsage('do_quarante_cinq', 1, { action: null }), false);
    usage.countUsage('nav_mails', 3, { action: null });
    await usage.flushUsageCounters();
    assert.equal(rowsOf(school.file, 'SELECT COUNT(*) FROM usage_counters'), '44');
    assert.equal(rowsOf(school.file, "SELECT value FROM usage_counters WHERE key = 'nav_mails'"), '4');
    assert.equal(rowsOf(school.file, "SELECT COUNT(*) FROM usage_counters WHERE key = 'do_quarante_cinq'"), '0');
  });

  test('un compteur d’action crédite aussi le temps gagné de sa clé, jamais pour un mail envoyé', async () => {
    await school.db.execute('DELETE FROM time_saved_actions', []);
    usage.countUsage('do_tache_creee', 2, { receipt: 'tache-1' });
    usage.countUsage('do_mail_envoye', 1, { receipt: 'envoi-1' });
    usage.countUsage('nav_accueil');
    await timeSaved.timeSavedTotals(school.db);
    await usage.flushUsageCounters();
    assert.equal(rowsOf(school.file, 'SELECT receipt, seconds FROM time_saved_actions'), 'do_tache_creee:tache-1|120');
  });
});

describe('les tranches de taille', () => {
  test('bornes et sentinelle', () => {
    const cases = [[49, [50, 150, 300], undefined, 0], [50, [50, 150, 300], undefined, 1], [300, [50, 150, 300], undefined, 3],
      [-1, [1, 3, 7, 30], -1, 0], [0, [1, 3, 7, 30], -1, 1], [3, [1, 3, 7, 30], -1, 3], [30, [1, 3, 7, 30], -1, 5], [400, [1, 3, 7, 30], -1, 5]];
    for (const [value, bounds, sentinel, want] of cases) assert.equal(usage.bucketIndex(value, bounds, sentinel), want, `${value}`);
  });

  test('élèves actifs et âge de la sauvegarde lus dans la base', async () => {
    const classOf = async () => (await usage.sizeClasses(school.db)).st_eleves;
    const addPupils = async (n) => {
      for (let i = 0; i < n; i += 1) await school.db.execute("INSERT INTO students (first_name, last_name, status) VALUES ('A', $1, 'active')", [`N${i}`]);
    };
    await school.db.execute('DELETE FROM students', []);
    await addPupils(49);
    await school.db.execute("INSERT INTO students (first_name, last_name, status) VALUES ('Parti', 'X', 'left')", []);
    assert.equal(await classOf(), 0);
    await addPupils(1);
    assert.equal(await classOf(), 1);
    await addPupils(250);
    assert.equal(await classOf(), 3);
    const age = async (value) => {
      await put('last_backup_at', value);
      return (await usage.sizeClasses(school.db)).st_sauvegarde_age_j;
    };
    const ago = (n) => new Date(Date.now() - n * 86400000).toISOString();
    assert.deepEqual([await age(''), await age(ago(0)), await age(ago(3)), await age(ago(30))], [0, 1, 3, 5]);
    await school.db.execute('DELETE FROM students', []);
  });
});

describe('le bilan hebdomadaire', () => {
  test('à 6 jours rien ne part ; à 7 jours le bilan part avec ses seules clés ; à 29 jours tout est jeté sans envoi', async () => {
    const sent = () => received('/admin/track-usage.php').length;
    const before = sent();
    await put('usage_report_last_sent', daysAgo(6));
    usage.countUsage('nav_journal', 2, { action: null });
    assert.equal(await usage.sendUsageReportIfDue(), 'early');
    assert.equal(sent(), before);

    await put('usage_report_last_sent', daysAgo(7));
    await put('app_version', '2.0.13');
    assert.equal(await usage.sendUsageReportIfDue(), 'sent');
    const report = received('/admin/track-usage.php').at(-1);
    assert.deepEqual(Object.keys(report), ['report_token', 'app_version', 'period_days', 'counters']);
    assert.match(report.report_token, /^[0-9a-f]{32}$/);
    assert.equal(report.app_version, '2.0');
    assert.equal(report.period_days, 7);
    assert.equal(report.counters.nav_journal, 2);
    assert.ok(Object.keys(report.counters).every((k) => /^(nav|do|st)_/.test(k)));
    assert.equal(report.counters.st_eleves, 0);
    assert.equal(rowsOf(school.file, "SELECT value FROM settings WHERE key = 'usage_report_last_sent'"), daysAgo(0));
    assert.equal(rowsOf(school.file, "SELECT value FROM usage_counters WHERE key = 'nav_journal'"), '0');
    assert.equal(rowsOf(school.file, "SELECT value FROM settings WHERE key = 'usage_report_pending_token'"), '');

    usage.countUsage('do_tache_creee', 1, { action: null });
    await usage.flushUsageCounters();
    await put('usage_report_last_sent', daysAgo(29));
    const count = sent();
    assert.equal(await usage.sendUsageReportIfDue(), 'stale');
    assert.equal(sent(), count);
    assert.equal(rowsOf(school.file, 'SELECT COUNT(*) FROM usage_counters'), '0');
    assert.equal(rowsOf(school.file, "SELECT value FROM settings WHERE key = 'usage_report_last_sent'"), daysAgo(0));
  });

  test('sans date, la première vérification ouvre la période sans rien envoyer', async () => {
    const count = received('/admin/track-usage.php').length;
    assert.equal(await usage.sendUsageReportIfDue(), 'started');
    assert.equal(received('/admin/track-usage.php').length, count);
    assert.equal(rowsOf(school.file, "SELECT value FROM settings WHERE key = 'usage_report_last_sent'"), daysAgo(0));
  });

  test('un compte fait pendant l’envoi survit à la soustraction', async () => {
    routes([{ method: 'POST', path: '/admin/track-usage.php', status: 200, delay_ms: 800 }]);
    usage.countUsage('nav_mails', 5, { action: null });
    await usage.flushUsageCounters();
    await put('usage_report_last_sent', daysAgo(8));
    const check = usage.sendUsageReportIfDue();
    await new Promise((r) => setTimeout(r, 300));
    usage.countUsage('nav_mails', 2, { action: null });
    await usage.flushUsageCounters();
    assert.equal(await check, 'sent');
    assert.equal(received('/admin/track-usage.php').at(-1).counters.nav_mails, 5);
    assert.equal(rowsOf(school.file, "SELECT value FROM usage_counters WHERE key = 'nav_mails'"), '2');
  });

  test('un bilan refusé repart ensuite avec le même jeton', async () => {
    routes([{ method: 'POST', path: '/admin/track-usage.php', status: 500 }]);
    usage.countUsage('do_journal_entree', 1, { action: null });
    await put('usage_report_last_sent', daysAgo(10));
    assert.equal(await usage.sendUsageReportIfDue(), 'failed');
    const first = received('/admin/track-usage.php').at(-1);
    assert.equal(rowsOf(school.file, "SELECT value FROM settings WHERE key = 'usage_report_last_sent'"), daysAgo(10));
    routes(ACCEPT_ALL);
    assert.equal(await usage.sendUsageReportIfDue(), 'sent');
    const second = received('/admin/track-usage.php').at(-1);
    assert.equal(second.report_token, first.report_token);
    assert.equal(second.counters.do_journal_entree, 1);
  });

  test('l’aperçu montre ce que le serveur reçoit ensuite', async () => {
    usage.countUsage('nav_school', 3, { action: null });
    await put('usage_report_last_sent', daysAgo(9));
    const preview = await usage.previewUsageReport();
    assert.equal(await usage.sendUsageReportIfDue(), 'sent');
    assert.deepEqual(received('/admin/track-usage.php').at(-1), preview);
  });
});

describe('le signal de connexion et les repères techniques', () => {
  test('bilan coupé : aucun repère ni bilan ne part, le signal part avec usage_stats false', async () => {
    await put('usage_report_enabled', '0');
    await put('account_email', 'ce.0751234A@ac-exemple.fr');
    await put('usage_report_last_sent', daysAgo(10));
    await put(presence.PRESENCE_LAST_KEY, '');
    const events = received('/admin/track-event.php').length;
    const reports = received('/admin/track-usage.php').length;
    assert.equal(await analytics.trackAppEvent('app_onboard_step', 'ecole'), false);
    assert.equal(await usage.sendUsageReportIfDue(), 'disabled');
    const preview = await presence.previewPresenceSignal();
    assert.equal(await presence.sendPresenceSignal('launch'), 'sent');
    assert.equal(received('/admin/track-event.php').length, events);
    assert.equal(received('/admin/track-usage.php').length, reports);
    const signal = received('/admin/track-presence.php').at(-1);
    assert.deepEqual(signal, preview);
    assert.equal(signal.usage_stats, false);
    assert.equal(signal.install_id, INSTALL_ID);
    assert.equal(signal.email_hash, await analytics.sha256Hex('ce.0751234A@ac-exemple.fr'));
    assert.deepEqual(signal.days, [daysAgo(0)]);
    assert.equal(signal.appel_days_per_4_30d, null);
    assert.deepEqual(Object.keys(signal.time_saved_min), ['week', 'month', 'year']);
    assert.equal(rowsOf(school.file, "SELECT value FROM settings WHERE key = 'presence_pending_days'"), '[]');
  });

  test('repères actifs : le corps de l’évènement ; un nom invalide est refusé', async () => {
    assert.equal(await analytics.trackAppEvent('Mauvais-Nom'), false);
    assert.equal(await analytics.trackAppEvent('app_school_uai', 'x'.repeat(250), { email: 'a@b.fr', uai: '0751234A' }), true);
    const body = received('/admin/track-event.php').at(-1);
    assert.deepEqual(Object.keys(body), ['name', 'value', 'page', 'referrer', 'duration_ms', 'install_id', 'email_hash', 'uai']);
    assert.equal(body.value.length, 200);
    assert.equal(body.uai, '0751234A');
    await analytics.trackAppEvent('app_school_uai', 'y', { uai: '075123A' });
    assert.equal(received('/admin/track-event.php').at(-1).uai, undefined);
  });

  test('un signal refusé garde ses dates ; un retour dans l’heure n’envoie rien ; le suivant emporte les deux jours', async () => {
    routes([{ method: 'POST', path: '/admin/track-presence.php', status: 503 }]);
    await put('presence_pending_days', JSON.stringify([daysAgo(1)]));
    await put(presence.PRESENCE_LAST_KEY, '');
    assert.equal(await presence.sendPresenceSignal('launch'), 'failed');
    assert.equal(rowsOf(school.file, "SELECT value FROM settings WHERE key = 'presence_pending_days'"), JSON.stringify([daysAgo(1), daysAgo(0)]));
    routes(ACCEPT_ALL);
    assert.equal(await presence.sendPresenceSignal('resume'), 'not-due');
    presence.resetPresence({ lastInput: null });
    await put(presence.PRESENCE_LAST_KEY, new Date(Date.now() - 2 * 3600 * 1000 - 86400000).toISOString());
    assert.equal(await presence.sendPresenceSignal('periodic'), 'not-due');
    assert.equal(await presence.sendPresenceSignal('resume'), 'sent');
    assert.deepEqual(received('/admin/track-presence.php').at(-1).days, [daysAgo(1), daysAgo(0)]);
  });

  test('le premier lancement est retenté cinq fois au plus, puis abandonné', async () => {
    routes([{ method: 'POST', path: '/admin/track-event.php', status: 500 }]);
    await put('app_first_launch_sent', 'pending');
    await put('app_first_launch_tries', '4');
    analytics.resetAnalytics();
    assert.equal(await analytics.pingFirstLaunchOnce('2.0.0'), false);
    assert.equal(rowsOf(school.file, "SELECT value FROM settings WHERE key = 'app_first_launch_tries'"), '5');
    analytics.resetAnalytics();
    const count = received('/admin/track-event.php').length;
    assert.equal(await analytics.pingFirstLaunchOnce('2.0.0'), false);
    assert.equal(received('/admin/track-event.php').length, count);
    assert.equal(rowsOf(school.file, "SELECT value FROM settings WHERE key = 'app_first_launch_sent'"), '1');
  });
});
