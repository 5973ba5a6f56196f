// The first run on a real school file, against the HTTPS test server as the directory: the
// welcome, the search (its delay, its cache, two letters), a result filling the form, the
// finish and what it writes; the server stopped; the typed form; the start's choice between
// the overlay and the school chooser.
import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { $, openSchool, resetPage, rowsOf, startService, text, type, until, window } from './support.mjs';

const { provideServices, clearServices } = await import('../../shell/services.js');
const client = await import('../../../core/db/client.js');
const onboarding = await import('../onboarding.js');
const { resetDirectorySearch } = await import('../schoolStep.js');
const { configureUsageSlugs } = await import('../usageSlugs.js');
const { ob } = await import('../state.js');
const { preparerBienvenueV2 } = await import('../bienvenueV2.js');

const SEARCH = '/annuaire/recherche/tilleuls.json';
const TILLEULS = {
  uai: '0751234A', nom: 'École des Tilleuls', commune: 'Paris', code_postal: '75005', adresse: '3 rue des Tilleuls',
  telephone: '0143251234', mail: 'ce.0751234a@ac-paris.fr', circonscription: 'Paris 5e', code_circonscription: '0751',
};
const searchAnswer = (list = [TILLEULS]) => JSON.stringify({ ok: true, source: 'live', total: list.length, tronque: false, resultats: list });

let service;
let school;
let chooser;
let events;

const put = async (key, value) => {
  await client.setSetting(school.db, key, value);
  client.clearSettingCache(key);
};
const settingsOf = (keys) => Object.fromEntries(rowsOf(school.file, `SELECT key, value FROM settings WHERE key IN (${keys.map((k) => `'${k}'`).join(',')})`)
  .split('\n').filter(Boolean).map((l) => l.split('|')));

async function openFirstRun(spaces = [{ id: 'a', configured: false }]) {
  school.bridge.commands.spaces_list = () => spaces;
  return onboarding.maybeShowOnboarding();
}
const presented = () => until(() => $('presTitle')?.textContent, 'la présentation');

before(async () => {
  service = await startService();
  school = await openSchool({ commands: { spaces_list: () => [], install_id_get: () => '' } });
});
after(async () => {
  await school?.done();
  await service?.done();
});
beforeEach(async () => {
  resetPage();
  clearServices();
  chooser = [];
  events = [];
  provideServices({ openSaveManager: async (options) => { chooser.push(options); } });
  configureUsageSlugs({ track: async (name, value) => { events.push([name, value]); } });
  onboarding.configureOnboarding({ alert: async (title, message) => { events.push(['alert', title, message]); }, today: () => '2026-12-15', appVersion: async () => '3.0.0' });
  resetDirectorySearch();
  await school.db.execute("DELETE FROM settings WHERE key LIKE 'school_%' OR key IN ('first_run_completed', 'install_date', 'account_academy', 'circo_nom')", []);
  client.clearSettingCache();
});

describe('premier lancement', () => {
  test('bienvenue, recherche dans l’annuaire, fiche remplie, fin et présentation', async () => {
    service.routes([{ path: SEARCH, body: searchAnswer() }]);
    await put('install_date', '2025-09-01');
    assert.equal(await openFirstRun(), true);
    assert.equal($('onboardingOverlay').classList.contains('is-open'), true);
    assert.equal(window.document.querySelector('.app').getAttribute('aria-hidden'), 'true');
    assert.equal(text('onbWelcomeTitle'), 'Bienvenue dans Vantrel');
    assert.equal($('onbNext').textContent, 'Commencer →');
    assert.equal($('onbBack').hidden, true);
    assert.equal($('onbLeave').hidden, true, 'une seule école : pas de retour aux écoles');
    $('onbNext').click();
    await until(() => $('onbSchoolTitle'));
    assert.equal(text('onbSchoolTitle'), 'Quelle école dirigez-vous ?');
    assert.equal($('onbNext').disabled, true);

    // Two letters send nothing; the query sends one request, and once more within 5 min none.
    type('onbSchoolSearch', 'ti');
    type('onbSchoolSearch', 'tilleuls');
    assert.equal(ob.schoolSearchStatus, 'loading');
    await until(() => ob.schoolSearchStatus === 'done', 'les résultats');
    assert.equal(text('onbSearchStatus'), '1 école trouvée');
    type('onbSchoolSearch', 'til');
    type('onbSchoolSearch', 'Tilleuls');
    assert.equal(ob.schoolSearchStatus, 'done', 'la même recherche sort du cache');
    await new Promise((r) => setTimeout(r, 300));
    const searches = service.requests().filter((r) => r.path.startsWith('/annuaire/recherche/'));
    assert.deepEqual(searches.map((r) => r.path), [SEARCH], 'deux lettres, une frappe remplacée et le cache : une seule requête');

    window.document.querySelector('#onbSchoolResults [data-index="0"]').click();
    assert.equal(text('onbSchoolCard').includes('École des Tilleuls'), true);
    assert.deepEqual({ rne: ob.schoolRne, city: ob.schoolCity, phone: ob.schoolPhone, email: ob.schoolEmail },
      { rne: '0751234A', city: 'Paris', phone: '01 43 25 12 34', email: 'ce.0751234a@ac-paris.fr' });
    assert.equal($('onbNext').textContent, 'D’accord, c’est parti');
    assert.equal($('onbNext').disabled, false);

    $('onbNext').click();
    assert.equal(await presented(), 'Bienvenue à l’École des Tilleuls');
    assert.deepEqual(settingsOf(['school_rne', 'school_name', 'school_city', 'school_postal_code', 'school_department', 'school_email',
      'first_run_completed', 'install_date', 'account_academy', 'sender_name_school', 'visite_decouverte_active']), {
      school_rne: '0751234A', school_name: 'École des Tilleuls', school_city: 'Paris', school_postal_code: '75005',
      school_department: '75', school_email: 'ce.0751234a@ac-paris.fr', first_run_completed: '1', install_date: '2025-09-01',
      account_academy: 'paris', sender_name_school: 'École des Tilleuls', visite_decouverte_active: '1',
    });
    $('presSkip').click();
    await until(() => !$('onboardingOverlay').classList.contains('is-open'), 'la fermeture');
    assert.equal(window.document.querySelector('.app').hasAttribute('aria-hidden'), false);
    assert.deepEqual(events.filter(([n]) => n === 'app_onboard_step').map(([, v]) => v), ['bienvenue', 'aca_paris', 'mail_compte']);
    assert.deepEqual(events.find(([n]) => n === 'app_school_uai'), ['app_school_uai', '0751234A']);
  });

  test('serveur arrêté : l’annuaire injoignable, la fiche saisie à la main suffit', async () => {
    const down = await startService();
    await down.stop();
    try {
      assert.equal(await openFirstRun(), true);
      $('onbNext').click();
      type('onbSchoolSearch', 'tilleuls');
      await until(() => ob.schoolSearchStatus === 'failed', 'l’échec de la recherche');
      assert.equal(text('onbSearchStatus'), "L'annuaire est momentanément injoignable. Vous pouvez saisir votre école à la main juste en dessous.");
      window.document.querySelector('#onbSearchBlock > [data-onb="manual"]').click();
      assert.equal(window.document.activeElement?.id, 'onbSchoolRne');
      type('onbSchoolRne', '9741234b');
      await until(() => ob.annuaireStatus === 'failed', 'l’échec de la fiche');
      assert.match(text('onbAnnuaireHint'), /^La recherche dans l'annuaire n'a pas abouti : /);
      assert.equal($('onbNext').disabled, true, 'sans nom ni commune');
      type('onbSchoolName', 'École Les Filaos');
      type('onbSchoolCity', 'Saint-Pierre');
      type('onbSchoolPostal', '97411');
      assert.equal($('onbNext').disabled, false);
      $('onbNext').click();
      await presented();
      const stored = settingsOf(['school_rne', 'school_name', 'school_city', 'school_department', 'first_run_completed', 'install_date']);
      assert.deepEqual(stored, { school_rne: '9741234B', school_name: 'École Les Filaos', school_city: 'Saint-Pierre', school_department: '974', first_run_completed: '1', install_date: '2026-12-15' });
      $('presSkip').click();
    } finally {
      await down.done();
      await startServiceAgain();
    }
  });

  test('choix au démarrage : école configurée ailleurs, demande de nouvelle école, première fois déjà faite', async () => {
    const two = [{ id: 'a', configured: true }, { id: 'b', configured: false }];
    assert.equal(await openFirstRun(two), false);
    assert.deepEqual(chooser, [{ home: true }]);
    assert.equal($('onboardingOverlay').classList.contains('is-open'), false);
    window.sessionStorage.setItem('school_setup_requested', '1');
    assert.equal(await openFirstRun(two), true);
    assert.equal(window.sessionStorage.getItem('school_setup_requested'), null);
    assert.equal($('onbLeave').hidden, false, 'deux écoles : retour aux écoles');
    $('onbLeave').click();
    await until(() => chooser.length === 2, 'le choix des écoles');
    assert.equal($('onboardingOverlay').classList.contains('is-open'), false);
    await put('first_run_completed', '1');
    assert.equal(await openFirstRun(), false);
    assert.equal(chooser.length, 2);
  });

  test('une sauvegarde existante : rien de choisi, puis restauration encore indisponible', async () => {
    let picked = null;
    school.bridge.commands['plugin:dialog|open'] = (args) => { events.push(['dialog', args.title]); return picked; };
    assert.equal(await onboarding.openExistingBackup(), false);
    assert.equal(events.some(([n]) => n === 'alert'), false);
    picked = '/tmp/ecole.vantrel';
    assert.equal(await onboarding.openExistingBackup(), false);
    assert.deepEqual(events.filter(([n]) => n !== 'dialog'), [['alert', 'Erreur', 'Échec de la restauration : la restauration des sauvegardes n’est pas encore disponible']]);
  });
});

describe('ce qui change dans la V2', () => {
  test('la marque d’une école déjà utilisée, d’une nouvelle, et une valeur déjà là gardée', async () => {
    const mark = () => rowsOf(school.file, "SELECT value FROM settings WHERE key = 'bienvenue_v2'");
    const cases = [[[], 'nouvelle'], [[['app_version', '2.9.0']], 'a_montrer'], [[['first_run_completed', '1']], 'a_montrer'],
      [[['bienvenue_v2', 'faite'], ['app_version', '2.9.0']], 'faite']];
    for (const [rows, expected] of cases) {
      await school.db.execute("DELETE FROM settings WHERE key IN ('bienvenue_v2', 'app_version', 'first_run_completed')", []);
      for (const [k, v] of rows) await put(k, v);
      assert.equal(await preparerBienvenueV2(school.db), expected, JSON.stringify(rows));
      assert.equal(mark(), expected);
    }
  });
});

// The search's cache lives for the page: the stopped-server test ends with a fresh service.
async function startServiceAgain() {
  const fresh = await startService();
  const old = service;
  service = fresh;
  await old.done();
}
