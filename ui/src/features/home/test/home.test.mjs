// The home on a real school file: what a configured new school shows, the cards with the
// answers of the actions they read, the time saved, the weather against the HTTPS test server
// and the year review's counters and placement on calendar fixtures.
import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Window } from 'happy-dom';
import { openSchool, rowsOf } from '../../../core/db/test/channelBridge.mjs';
import { startServiceServer } from './serviceServer.mjs';

const window = new Window({ url: 'vantrel://localhost/index.html' });
for (const name of ['window', 'document', 'CustomEvent', 'Event', 'localStorage', 'HTMLElement', 'CSS']) {
  globalThis[name] = name === 'window' ? window : window[name];
}
const { state } = await import('../../../core/state.js');
const client = await import('../../../core/db/client.js');
const { registerActionMap } = await import('../../../core/api/index.js');
const { provideServices, clearServices } = await import('../../shell/services.js');
const { renderHome } = await import('../home.js');
const { createWeatherLoader, isNightAt, weatherHtml, WEATHER_STORAGE_KEY } = await import('../weather.js');
const { computeYearReview, startYearReview, yearReviewCounters } = await import('../yearReview.js');
const { normalizeCalendar } = await import('../calendar.js');
const { isMailConfigured } = await import('../readiness.js');

let school;
let service;
const routes = (list) => service.routes(list);
const received = (path) => service.received(path);

const put = async (items) => {
  for (const [key, value] of Object.entries(items)) await client.setSetting(school.db, key, value);
  client.clearSettingCache();
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

before(async () => {
  service = await startServiceServer();
  school = await openSchool();
  state.schoolBoxPath = '/ecoles/tilleuls';
});
after(async () => {
  clearServices();
  await school?.done();
  await service?.done();
});
beforeEach(async () => {
  clearServices();
  registerActionMap('tasks', {});
  await school.db.execute('DELETE FROM tasks', []);
  await school.db.execute("DELETE FROM settings WHERE key LIKE 'school_%' OR key LIKE 'director_%' OR key LIKE 'delights_%' OR key IN ('year_review_hidden', 'install_date')", []);
  client.clearSettingCache();
  document.body.innerHTML = '<div id="mailBody"></div>';
  localStorage.clear();
});

describe('l’accueil d’une école neuve configurée', () => {
  test('le héros, le temps gagné, les tâches et la journée seulement', async () => {
    await put({ school_name: 'École des Tilleuls', school_city: 'Lyon', director_name: 'DUPONT Marie' });
    const now = new Date(2026, 11, 15, 10, 0);
    await renderHome(undefined, { now });
    const page = document.getElementById('mailBody');
    assert.deepEqual([...page.querySelectorAll('[data-card]')].map((c) => c.dataset.card), ['late', 'journee']);
    assert.equal(page.querySelector('[data-hero-greeting]').textContent, 'Bonjour Marie !');
    assert.equal(page.querySelector('[data-hero-day]').textContent, 'Mardi 15 décembre');
    assert.equal(page.querySelector('[data-hero-school]').textContent, 'École des Tilleuls — Lyon');
    assert.equal(page.querySelector('[data-hero-moment]').hidden, true, 'pas de calendrier scolaire');
    assert.equal(page.querySelector('[data-temps="week"]').textContent, '0 min');
    assert.match(page.querySelector('[data-card="late"]').textContent, /Rien en retard, rien d'ici sept jours\./);
    assert.match(page.querySelector('[data-card="journee"]').textContent, /Rien de prévu aujourd'hui\./);
    assert.ok(!page.querySelector('[data-bilan]'));
  });

  test('les cartes lisent les tâches ; les lignes ouvrent leur tâche sans ouvrir la carte', async () => {
    registerActionMap('tasks', { tasks_list: async (db) => ({ ok: true, items: await db.select('SELECT * FROM tasks', []) }) });
    for (const [title, deadline] of [['Rapport', '2026-11-14'], ['Sortie', '2026-12-10'], ['Cantine', '2026-12-14'], ['Demain', '2026-12-16']]) {
      await school.db.execute("INSERT INTO tasks (title, status, deadline) VALUES ($1, 'todo', $2)", [title, deadline]);
    }
    await renderHome(undefined, { now: new Date(2026, 11, 15, 10, 0) });
    const card = document.querySelector('[data-card="late"]');
    const rows = [...card.querySelectorAll('[data-task]')];
    assert.deepEqual(rows.map((r) => r.querySelector('.chip').textContent), ['31 j', '5 j', '1 j']);
    assert.equal(rows[0].querySelector('.chip').className, 'chip chip--danger');
    assert.equal(card.querySelector('.accueil-card__label').textContent, 'En retard');
    assert.match(card.querySelector('.accueil-card__scope').textContent, /^3 échéances dépassées · 1 d'ici sept jours$/);
    assert.equal(document.querySelector('[data-hero-chip="late"]').textContent, '3 échéances dépassées');
    const seen = [];
    for (const name of ['vantrel:open-task', 'vantrel:open-taches']) window.addEventListener(name, (e) => seen.push([name, e.detail ?? null]));
    rows[1].click();
    card.click();
    assert.deepEqual(seen, [['vantrel:open-task', Number(rows[1].dataset.task)], ['vantrel:open-taches', null]]);
  });

  test('avec les vérifications en échec, les cinq cartes, chacune avec son invitation', async () => {
    const asked = [];
    provideServices({ launchConnectionWizard: (source) => asked.push(source) });
    await renderHome(undefined, { now: new Date(2026, 11, 15, 10, 0), runChecks: async () => { throw new Error('illisible'); } });
    const page = document.getElementById('mailBody');
    assert.deepEqual([...page.querySelectorAll('[data-card]')].map((c) => c.dataset.card), ['mail', 'appel', 'late', 'ebep', 'journee']);
    assert.match(page.querySelector('[data-card="mail"]').textContent, /dès que votre messagerie sera branchée/);
    assert.match(page.querySelector('[data-card="appel"]').textContent, /dès qu'une classe sera renseignée/);
    assert.match(page.querySelector('[data-card="ebep"]').textContent, /Les dispositifs ouverts pour vos élèves apparaîtront ici\./);
    const opened = [];
    window.addEventListener('vantrel:open-mails', () => opened.push('mails'));
    page.querySelector('[data-card="mail"] [data-unavailable-cta]').click();
    assert.deepEqual(asked, ['accueil']);
    assert.deepEqual(opened, [], 'le lien ne rouvre pas la carte');
  });

  test('appel du jour et dispositifs avec les réponses de leurs actions', async () => {
    registerActionMap('pupils', {
      students_has_any: async () => ({ ok: true, any: true }),
      ebep_overview: async () => ({ ok: true, students_count: 3, alerts: [{ kind: 'relance', student_id: 4, student_name: 'Léa Martin', title: 'PAP' }] }),
    });
    registerActionMap('rollCall', {
      absences_list: async () => ({
        ok: true,
        items: [{ id: 1, student_id: 7, student_name: 'Tom Petit', class_name: 'CP', reason: '', start_date: '2026-12-15' },
          { id: 2, student_id: 7, student_name: 'Tom Petit', class_name: 'CP', reason: 'Malade', slots_json: '[{"date":"2026-12-15"}]' }],
      }),
      appel_day_status: async () => ({ ok: true, enabled: true, classes: [{ name: 'CP', teachers_count: 1, done_am: '08:40' }, { name: 'CE1', teachers_count: 1 }, { name: 'Ulis', teachers_count: 0 }] }),
    });
    await renderHome(undefined, { now: new Date(2026, 11, 15, 10, 0) });
    const appel = document.querySelector('[data-card="appel"]');
    assert.equal(appel.querySelector('.accueil-card__title').textContent, '1 élève absent');
    assert.equal(appel.querySelector('.person-row .chip').textContent, 'à motiver');
    assert.match(appel.textContent, /1 classe sur 2 n'a pas fait l'appel du matin/);
    assert.match(appel.textContent, /1 classe sans enseignant affecté n'est pas comptée ici\./);
    assert.equal(document.querySelector('[data-hero-chip="absences"]').textContent, '1 élève absent');
    const ebep = document.querySelector('[data-card="ebep"]');
    assert.match(ebep.textContent, /3 élèves suivis/);
    assert.equal(ebep.querySelector('[data-student="4"] .chip').textContent, 'à relancer');
    registerActionMap('pupils', {});
    registerActionMap('rollCall', {});
  });

  test('isMailConfigured selon l’identité', async () => {
    const cases = [
      [{}, [false, false, false]],
      [{ imap_password_in_keychain: '1' }, [true, true, true]],
      [{ mailbox_layout: 'separee', school_account_email: 'ce.0751234a@ac-paris.fr' }, [true, false, true]],
      [{ mailbox_layout: 'commune', school_account_email: 'ce.0751234a@ac-paris.fr' }, [false, false, false]],
    ];
    for (const [settings, expected] of cases) {
      await school.db.execute("DELETE FROM settings WHERE key IN ('imap_password_in_keychain', 'account_imap_password', 'mailbox_layout', 'school_account_email')", []);
      await put(settings);
      assert.deepEqual([await isMailConfigured(), await isMailConfigured('nominative'), await isMailConfigured('school')], expected, JSON.stringify(settings));
    }
  });
});

describe('la météo contre le serveur', () => {
  const METEO = '/admin/meteo.php';
  const place = { city: 'Saint-Étienne', postalCode: '42000' };
  const answer = (fields) => JSON.stringify({ ok: true, temp: 7.6, label: 'ciel dégagé', icon: '01d', ville: 'Saint-Étienne', lat: 45.43, lon: 4.39, ...fields });

  test('une mesure, rien de renvoyé dans l’heure, la nuit après le coucher au lieu mesuré', async () => {
    routes([{ method: 'POST', path: METEO, body: answer({}) }]);
    const loader = createWeatherLoader();
    const noon = new Date('2026-12-15T15:20:00Z');
    const before = received(METEO).length;
    const first = await loader.load(place, noon);
    assert.equal(first.nom, 'mesure');
    assert.deepEqual([first.mesure.temp, first.mesure.label, first.mesure.icon], [8, 'Ciel dégagé', 'sun']);
    assert.deepEqual(JSON.parse(received(METEO).at(-1).body), { ville: 'Saint-Étienne', cp: '42000' });
    assert.equal(JSON.parse(localStorage.getItem(WEATHER_STORAGE_KEY)).key, '42000|saint-etienne');
    const evening = await loader.load(place, new Date('2026-12-15T16:10:00Z'));
    assert.equal(evening.mesure.icon, 'moon');
    assert.equal(received(METEO).length, before + 1);
    // A second loader (the next page) finds the stored measure.
    assert.equal((await createWeatherLoader().load(place, new Date('2026-12-15T15:50:00Z'))).nom, 'mesure');
    assert.equal(received(METEO).length, before + 1);
    assert.match(weatherHtml(first), /8°.*Ciel dégagé/);
  });

  test('refus du service : codes et statuts', async () => {
    const cases = [
      [{ status: 429, body: '{"ok":false}' }, 'quota', /Météo.*en attente/],
      [{ status: 200, body: '{"ok":false,"code":"commune_introuvable"}' }, 'commune-inconnue', /Commune.*non reconnue/],
      [{ status: 404, body: 'introuvable' }, 'commune-inconnue', /Commune/],
      [{ status: 200, body: '{"ok":false,"code":"non_configuree"}' }, 'non-configuree', /Météo non.*configurée/],
      [{ status: 503, body: '{"ok":false,"code":"fournisseur_muet"}' }, 'service-indisponible', /indisponible/],
      [{ status: 200, body: '{"ok":true,"temp":"7"}' }, 'service-indisponible', /indisponible/],
    ];
    for (const [route, nom, html] of cases) {
      routes([{ method: 'POST', path: METEO, ...route }]);
      const result = await createWeatherLoader({ store: { read: () => null, write() {} } }).load(place, new Date());
      assert.equal(result.nom, nom, JSON.stringify(route));
      assert.match(weatherHtml(result), html);
    }
  });

  test('deux appels pour la même commune partagent la requête', async () => {
    routes([{ method: 'POST', path: METEO, body: answer({ ville: 'Lyon' }), delay_ms: 300 }]);
    const before = received(METEO).length;
    const loader = createWeatherLoader({ store: { read: () => null, write() {} } });
    const both = await Promise.all([loader.load({ city: 'Lyon', postalCode: '69001' }), loader.load({ city: ' lyon ', postalCode: '69001' })]);
    assert.deepEqual(both.map((b) => b.nom), ['mesure', 'mesure']);
    assert.equal(received(METEO).length, before + 1);
  });

  test('nuit polaire et jour polaire', () => {
    assert.equal(isNightAt(78.2, 15.6, new Date('2026-12-21T12:00:00Z')), true);
    assert.equal(isNightAt(78.2, 15.6, new Date('2026-06-21T00:00:00Z')), false);
    assert.equal(isNightAt(48.85, 2.35, new Date('2026-06-21T12:00:00Z')), false);
    assert.equal(isNightAt(48.85, 2.35, new Date('2026-06-21T22:30:00Z')), true);
  });
});

describe('le bilan de l’année', () => {
  const calendar = normalizeCalendar({
    zone: 'C', schoolDays: [1, 2, 4, 5],
    years: [2025, 2026, 2027].map((y) => ({ start: `${y}-09-01`, start_year: y, holidays: [{ label: 'été', from: `${y + 1}-07-04`, to: `${y + 1}-08-31` }] })),
  });

  test('les compteurs par mois, hors corbeille et dossiers exclus', async () => {
    await school.db.execute('DELETE FROM mails', []);
    const mail = (uid, folder, at) => school.db.execute(
      "INSERT INTO mails (provider, origin_mailbox, origin_uid, identity_key, folder, to_json, received_at) VALUES ('imap', 'INBOX', $1, $1, $2, '[]', $3)",
      [String(uid), folder, at],
    );
    await mail(1, 'INBOX', '2026-09-02 08:00:00');
    await mail(2, 'INBOX', '2026-10-05 08:00:00');
    await mail(3, 'INBOX', '2026-10-06 08:00:00');
    await mail(4, '__TRASH__', '2026-10-06 08:00:00');
    await mail(5, 'Sent', '2026-10-06 08:00:00');
    await mail(6, 'INBOX', '2026-08-20 08:00:00');
    await school.db.execute("INSERT INTO events (title, event_date, category) VALUES ('Conseil d''école', '2026-11-05', NULL), ('Autre', '2026-11-06', 'conseil_ecole'), ('Fête', '2026-11-07', NULL)", []);
    await school.db.execute("INSERT INTO mail_campaigns (kind, label, status, sent_count, finished_at) VALUES ('x', 'a', 'done', 12, '2026-10-01 10:00:00'), ('x', 'b', 'cancelled', 9, '2026-11-01 10:00:00'), ('x', 'c', 'running', 40, '2026-11-01 10:00:00')", []);
    const counters = await yearReviewCounters(school.db, { from: new Date(2026, 8, 1), to: new Date(2026, 11, 15), excludedFolders: ['__TRASH__', 'Sent'] });
    assert.deepEqual(counters.months, [8, 9, 10, 11]);
    assert.deepEqual(counters.mails, [1, 2, 0, 0]);
    assert.deepEqual(counters.councils, [0, 0, 2, 0]);
    assert.deepEqual([counters.campaigns, counters.familyMails], [[0, 1, 1, 0], [0, 12, 9, 0]]);
    await school.db.execute('DELETE FROM mails', []);
    await school.db.execute('DELETE FROM events', []);
    await school.db.execute('DELETE FROM mail_campaigns', []);
  });

  test('sous trois lignes pas de bilan ; le mois le plus chargé ; septembre en tête', () => {
    const months = [8, 9, 10, 11, 0, 1, 2, 3, 4, 5];
    const series = (total, at = 1) => months.map((_, i) => (i === at ? total : 0));
    const base = { months, mails: series(60), tasks: series(0), absences: series(0), councils: series(0), reports: series(0), campaigns: series(0), familyMails: series(0), timeSavedSeconds: 0 };
    assert.equal(computeYearReview(base, { startYear: 2026 }), null, 'une seule ligne');
    assert.equal(computeYearReview({ ...base, councils: series(1) }, { startYear: 2026 }), null, 'deux lignes');
    const three = computeYearReview({ ...base, councils: series(1), timeSavedSeconds: 7200 }, { startYear: 2026 });
    assert.equal(three.title, 'Votre année 2026-2027');
    assert.deepEqual([three.main.text, three.secondary.map((f) => f.text), three.timeLine], ['60 mails reçus', ["1 conseil d'école"], "Temps gagné avec Vantrel sur l'année : ≈ 2 h"]);
    assert.equal(three.main.busiest, undefined);
    const busy = computeYearReview({ ...base, mails: [30, 12, 30, 0, 0, 0, 0, 0, 0, 0], tasks: series(10), reports: series(2) }, { startYear: 2026 });
    assert.equal(busy.main.busiest, 'Dont 30 en septembre, le mois le plus chargé.');
    assert.equal(busy.closing, 'Septembre en tête, sans surprise. Bel été.');
    assert.deepEqual(busy.secondary.map((f) => f.key), ['reports', 'tasks']);
    assert.equal(computeYearReview({ ...base, mails: series(10), tasks: series(12), absences: series(11), reports: series(2) }, { startYear: 2026 }).main.text, '12 tâches faites');
  });

  test('masqué une année, il revient en carte l’année suivante', async () => {
    await school.db.execute('DELETE FROM tasks', []);
    for (let i = 0; i < 12; i += 1) {
      await school.db.execute("INSERT INTO tasks (title, status, completed_at) VALUES ('t', 'done', $1)", [`2027-0${1 + (i % 3)}-10 10:00:00`]);
      await school.db.execute("INSERT INTO tasks (title, status, completed_at) VALUES ('t', 'done', $1)", [`2028-0${1 + (i % 3)}-10 10:00:00`]);
    }
    await school.db.execute("INSERT INTO direction_journal (entry_date, title, kind, created_at) VALUES ('2027-01-01', 'cr', 'cr', '2027-01-05 10:00:00'), ('2027-01-01', 'cr', 'cr', '2027-02-05 10:00:00'), ('2028-01-01', 'cr', 'cr', '2028-01-05 10:00:00'), ('2028-01-01', 'cr', 'cr', '2028-02-05 10:00:00')", []);
    await school.db.execute("INSERT INTO events (title, event_date, category) VALUES ('c', '2027-03-02', 'conseil_ecole'), ('c', '2028-03-02', 'conseil_ecole')", []);
    await put({ year_review_hidden: '2026', delights_enabled: '0' });
    const page = () => {
      document.body.innerHTML = '<div class="accueil"><div class="accueil-inner"><header data-accueil-hero></header></div></div>';
      return document.querySelector('.accueil');
    };
    const calendarLoader = async () => calendar;
    const hiddenYear = page();
    await startYearReview(hiddenYear, new Date(2027, 6, 5, 10), { calendarLoader });
    assert.equal(hiddenYear.querySelector('[data-bilan]'), null);
    assert.equal(hiddenYear.querySelector('[data-bilan-link]').textContent, 'Revoir votre année 2026-2027');
    hiddenYear.querySelector('[data-bilan-link]').click();
    assert.ok(hiddenYear.querySelector('[data-bilan]'));
    assert.equal(hiddenYear.querySelector('[data-bilan-link]'), null);
    const nextYear = page();
    await startYearReview(nextYear, new Date(2028, 6, 3, 10), { calendarLoader });
    assert.equal(nextYear.querySelector('[data-bilan] h2').textContent, 'Votre année 2027-2028');
    assert.equal(nextYear.querySelector('[data-bilan]').previousElementSibling.hasAttribute('data-accueil-hero'), true);
    nextYear.querySelector('[data-bilan-hide]').click();
    await sleep(300);
    assert.equal(rowsOf(school.file, "SELECT value FROM settings WHERE key = 'year_review_hidden'"), '2027');
    const outside = page();
    await startYearReview(outside, new Date(2028, 5, 20, 10), { calendarLoader });
    assert.equal(outside.querySelector('[data-bilan], [data-bilan-link]'), null, 'avant la dernière sonnerie');
    await school.db.execute('DELETE FROM tasks', []);
    await school.db.execute('DELETE FROM direction_journal', []);
    await school.db.execute('DELETE FROM events', []);
  });
});

// Last: it stops the server.
describe('la météo, serveur arrêté', () => {
  test('« Dernière mesure connue » dans les 18 h, puis « Hors ligne »', async () => {
    routes([{ method: 'POST', path: '/admin/meteo.php', body: JSON.stringify({ ok: true, temp: 3, label: 'brume', icon: '50d', ville: 'Lyon' }) }]);
    const loader = createWeatherLoader();
    const t0 = new Date('2026-12-15T09:00:00Z');
    const place = { city: 'Lyon', postalCode: '69001' };
    assert.equal((await loader.load(place, t0)).nom, 'mesure');
    await service.stop();
    const later = await loader.load(place, new Date(t0.getTime() + 2 * 3600000));
    assert.deepEqual([later.nom, later.mesure.temp, later.mesure.stale], ['mesure-datee', 3, true]);
    assert.match(weatherHtml(later), /3°.*Dernière mesure connue/);
    const gone = await loader.load(place, new Date(t0.getTime() + 19 * 3600000));
    assert.deepEqual([gone.nom, gone.mesure], ['hors-ligne', null]);
    assert.match(weatherHtml(gone), /Hors ligne/);
  });
});
