// The school overview on a real school file, its reads answered by the records of the
// actions it reads: the banner's dates, the distribution of the pupils, the ids of two
// overviews, the unavailable blocks and a refresh that changes nothing.
import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Window } from 'happy-dom';
import { openSchool, rowsOf } from '../../../core/db/test/channelBridge.mjs';

const window = new Window({ url: 'vantrel://localhost/index.html' });
for (const name of ['window', 'document', 'CustomEvent', 'Event', 'localStorage', 'HTMLElement', 'CSS']) {
  globalThis[name] = name === 'window' ? window : window[name];
}
const { state } = await import('../../../core/state.js');
const client = await import('../../../core/db/client.js');
const { registerActionMap, bumpApiCacheGeneration } = await import('../../../core/api/index.js');
const { clearServices } = await import('../../shell/services.js');
const overview = await import('../overview.js');

let school;
const today = new Date(2026, 8, 15, 10);
const CLASSES = [{ id: 1, name: 'CP', teachers_count: 1 }, { id: 2, name: 'CE1-CE2', teachers_count: 1 }];
const STUDENTS = [
  { id: 10, class_id: 1, level: 'cp', birth_date: '2020-03-02', sex: 'F', photo_file: 'a.jpg' },
  { id: 11, class_id: 2, level: 'CE1', birth_date: '2025-09-15', sex: 'M' },
  { id: 12, class_id: 2, level: 'CE2', birth_date: '', sex: 'F' },
  { id: 13, class_id: 99, level: 'CM1', birth_date: '2017-01-01', sex: 'M' },
];
let answers;
let reads;

function serve() {
  const handler = (name) => async () => {
    reads.push(name);
    return answers[name] ?? { ok: false, error: `Unknown action: ${name}` };
  };
  registerActionMap('classes', { classes_list: handler('classes_list') });
  registerActionMap('pupils', { students_list: handler('students_list'), ebep_overview: handler('ebep_overview'), ebep_collective_load: handler('ebep_collective_load') });
  registerActionMap('rollCall', { appel_dortoir_list: handler('appel_dortoir_list') });
  registerActionMap('supportTimetable', { apc_period_overview: handler('apc_period_overview'), accompagnants_list: handler('accompagnants_list') });
}

before(async () => {
  school = await openSchool();
  state.schoolBoxPath = '/ecoles/tilleuls';
  state.compactTab = 'school';
  state.mode = 'school';
});
after(async () => {
  clearServices();
  await school?.done();
});
beforeEach(async () => {
  answers = { classes_list: { ok: true, items: CLASSES }, students_list: { ok: true, items: STUDENTS } };
  reads = [];
  serve();
  bumpApiCacheGeneration();
  await school.db.execute("DELETE FROM settings WHERE key LIKE 'package_rentree_%'", []);
  client.clearSettingCache();
  document.body.innerHTML = '<div id="a"></div><div id="b"></div><div id="h"></div>';
});

describe('la vue d’ensemble', () => {
  test('le bandeau du package : du 20 août au 30 septembre, jamais après fermeture ou usage', () => {
    const cases = [[[7, 19], false], [[7, 20], true], [[8, 30], true], [[9, 1], false]];
    for (const [[m, d], shown] of cases) assert.equal(overview.showPackageBanner({}, new Date(2026, m, d)), shown, `${d}/${m + 1}`);
    assert.equal(overview.showPackageBanner({ dismissed: '1' }, new Date(2026, 7, 25)), false);
    assert.equal(overview.showPackageBanner({ usedAt: '2026-08-21' }, new Date(2026, 7, 25)), false);
  });

  test('fermer le bandeau l’enregistre ; il ne revient pas', async () => {
    const host = document.getElementById('a');
    await overview.renderSchoolOverview(host, null, 'summary', { today });
    const banner = host.querySelector('[data-package-banner]');
    assert.ok(banner);
    host.querySelector('[data-act="dismiss-package-banner"]').click();
    assert.equal(host.querySelector('[data-package-banner]'), null);
    await new Promise((r) => setTimeout(r, 300));
    assert.equal(rowsOf(school.file, "SELECT value FROM settings WHERE key = 'package_rentree_banner_dismissed'"), '1');
    bumpApiCacheGeneration();
    await overview.renderSchoolOverview(host, null, 'summary', { today });
    assert.equal(host.querySelector('[data-package-banner]'), null);
  });

  test('répartition : élève sans classe hors des graphiques mais compté filles/garçons ; 1 an ; sans date en dernier', async () => {
    const f = overview.summaryFigures(CLASSES, STUDENTS, today);
    assert.deepEqual(f.levels, ['CP', 'CE1', 'CE2']);
    assert.deepEqual(f.byClass.map((c) => [c.name, c.count]), [['CP', 1], ['CE1-CE2', 2]]);
    assert.deepEqual(f.ages, [[1, 1], [6, 1]]);
    assert.equal(f.noBirth, 1);
    assert.deepEqual([f.girls, f.boys, f.notDistributed], [2, 2, 1]);
    const host = document.getElementById('a');
    await overview.renderSchoolOverview(host, null, 'summary', { today });
    assert.equal(host.querySelector('.school-overview__head h2').textContent, '4 élèves');
    const text = host.textContent;
    assert.match(text, /1 élève non réparti dans les classes, niveaux et âges\./);
    assert.match(text, /1 an/);
    assert.match(text, /CE1 : 1 · CE2 : 1/);
    const ages = [...host.querySelectorAll('.overview-panel')].find((p) => p.querySelector('h4')?.textContent === 'Âges');
    assert.equal([...ages.querySelectorAll('.qz-dist__name span')].at(-1).textContent, 'Sans date de naissance');
  });

  test('deux vues d’ensemble ne partagent aucun id ; chaque référence suit son id', async () => {
    await overview.renderSchoolOverview(document.getElementById('a'), null, undefined, { today });
    await overview.renderSchoolOverview(document.getElementById('b'), null, 'documents', { today });
    const ids = [...document.querySelectorAll('#a [id], #b [id]')].map((e) => e.id);
    assert.ok(ids.length > 8);
    assert.equal(new Set(ids).size, ids.length);
    for (const el of document.querySelectorAll('[aria-controls], [aria-labelledby]')) {
      for (const ref of `${el.getAttribute('aria-controls') ?? ''} ${el.getAttribute('aria-labelledby') ?? ''}`.split(/\s+/).filter(Boolean)) {
        assert.ok(document.getElementById(ref), ref);
      }
    }
    assert.equal(document.querySelector('#b [role="tab"][aria-selected="true"]').dataset.qzV2Tab, 'documents');
    const tab = document.querySelector('#a [data-qz-v2-tab="organization"]');
    tab.click();
    await new Promise((r) => setTimeout(r, 10));
    assert.equal(document.getElementById(tab.getAttribute('aria-controls')).hidden, false);
    // The tab is remembered for this target and school.
    await overview.renderSchoolOverview(document.getElementById('a'), null, undefined, { today });
    assert.equal(document.querySelector('#a [role="tab"][aria-selected="true"]').dataset.qzV2Tab, 'organization');
  });

  test('lectures absentes : les textes d’indisponibilité ; sans classes, l’état d’erreur', async () => {
    const host = document.getElementById('a');
    await overview.renderSchoolOverview(host, null, 'support', { today });
    assert.match(host.textContent, /Dispositifs indisponibles/);
    assert.match(host.textContent, /Évaluations indisponibles/);
    answers.appel_dortoir_list = { ok: true, items: [{ name: 'Bleu', students: [1, 2] }, { name: 'Vert', students: [] }] };
    answers.apc_period_overview = { ok: true, zone_known: false };
    bumpApiCacheGeneration();
    await overview.renderSchoolOverview(host, null, 'organization', { today });
    const org = host.textContent;
    assert.match(org, /2 dortoirs · 2 enfants · 1 sans enfant/);
    assert.match(org, /1 \/ 4 élèves ont une photo/);
    assert.match(org, /Zone de vacances à renseigner/);
    assert.match(org, /Emplois du temps des AESH/);
    assert.equal(host.querySelector('[data-act="dortoirs"]').getAttribute('aria-label'), 'Répartir · Dortoirs');
    answers.classes_list = { ok: false, error: 'x' };
    await assert.rejects(overview.loadSchoolOverview(() => true, { force: true, today }), { message: 'school_overview_unavailable' });
    await overview.renderSchoolOverview(host, null, 'summary', { today, loader: () => overview.loadSchoolOverview(() => true, { force: true, today }) });
    assert.match(host.textContent, /Le tableau de bord n’a pas chargé/);
  });

  test('une relecture aux mêmes réponses ne redessine pas', async () => {
    const host = document.getElementById('a');
    await overview.renderSchoolOverview(host, null, 'summary', { today });
    bumpApiCacheGeneration();
    const first = host.firstElementChild;
    reads = [];
    await overview.renderSchoolOverview(host, null, 'summary', { today });
    assert.ok(reads.includes('classes_list'), 'relu en arrière-plan');
    assert.equal(host.firstElementChild.isConnected, true);
    assert.notEqual(host.firstElementChild, first, 'le rendu de la copie en cache');
    const drawn = host.firstElementChild;
    await new Promise((r) => setTimeout(r, 50));
    assert.equal(host.firstElementChild, drawn, 'pas de second dessin');
    answers.students_list = { ok: true, items: STUDENTS.slice(0, 2) };
    bumpApiCacheGeneration();
    await overview.renderSchoolOverview(host, null, 'summary', { today });
    assert.equal(host.querySelector('.school-overview__head h2').textContent, '2 élèves');
  });
});
