// The settings on a real school file: the sections and their paths, the workspace's autosave
// (a pause, a checkbox, an edit back), the identity's validation with a partial save, the
// normalised values, the academy field with a catalogue, and the modal form.
import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Window } from 'happy-dom';
import { openSchool, rowsOf } from '../../../core/db/test/channelBridge.mjs';

const window = new Window({ url: 'vantrel://localhost/index.html' });
for (const name of ['window', 'document', 'CustomEvent', 'Event', 'localStorage', 'HTMLElement']) {
  globalThis[name] = name === 'window' ? window : window[name];
}
globalThis.requestAnimationFrame = (fn) => setTimeout(fn, 0);
const { state } = await import('../../../core/state.js');
const client = await import('../../../core/db/client.js');
const { provideServices, clearServices } = await import('../../shell/services.js');
const sections = await import('../sections.js');
const settings = await import('../settings.js');
const { openSettingsWorkspace } = await import('../workspace.js');
const identite = await import('../sections/identite.js');
const { normalizeMairieDomain } = await import('../sections/messagerie.js');
const { createModal } = await import('../../../shared/kit/index.js');

const SCHOOL = '/ecoles/tilleuls';
let school;
let ws;
let view;
let host;

const writes = () => school.bridge.named('plugin:sql|execute').filter((c) => c.args.query.startsWith('INSERT INTO settings (key, value) VALUES'));
const stored = (key) => rowsOf(school.file, `SELECT value FROM settings WHERE key = '${key}'`);
const $ = (id) => host.querySelector(`#${id}`);
const status = () => host.querySelector('.settings-workspace-footer [role="status"]').textContent;
const type = (id, value) => {
  $(id).value = value;
  $(id).dispatchEvent(new window.Event('input', { bubbles: true }));
};
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(fn, ms = 10000) {
  const end = Date.now() + ms;
  while (!fn() && Date.now() < end) await sleep(20);
  return fn();
}

async function mount(section = 'identite') {
  if (ws) await ws.dispose();
  document.body.innerHTML = '<div id="mailBody"><section id="settingsOverlay" class="settings-workspace nav-rail-layout"></section></div>';
  host = document.getElementById('settingsOverlay');
  state.settingsSection = section;
  ws = openSettingsWorkspace(host, {});
  view = await ws.ready;
  await view.binders.identite.ready;
}

before(async () => {
  school = await openSchool();
  state.schoolBoxPath = SCHOOL;
});
after(async () => {
  await ws?.dispose();
  clearServices();
  await school?.done();
});
beforeEach(async () => {
  await school.db.execute("DELETE FROM settings WHERE key LIKE 'school_%' OR key LIKE 'director_%' OR key LIKE 'circo_%' OR key IN ('account_academy', 'task_default_deadline_days', 'mairie_domain', 'mail_sound_enabled', 'mail_quarantine_enabled', 'mail_quarantine_mailcleaner_enabled', 'account_email', 'mail_nominative_email')", []);
  client.clearSettingCache();
  clearServices();
});

describe('les rubriques', () => {
  test('chemins, anciens noms et rubrique inconnue', async () => {
    assert.equal(sections.settingsPath('compte'), 'Réglages › Messagerie › Boîte mail');
    assert.equal(sections.settingsPath('donnees'), 'Réglages › Application › Vos données');
    assert.equal(sections.resolveSettingsSectionId('taches'), 'general');
    assert.equal(sections.resolveSettingsSectionId('documents'), 'general');
    assert.throws(() => sections.settingsPath('taches'), { message: 'Rubrique des Réglages inconnue : taches' });
    await assert.rejects(sections.openSettingsSection('inexistante'), { message: 'Rubrique des Réglages inconnue : inexistante' });
    assert.deepEqual([...new Set(sections.SETTINGS_SECTIONS.map((s) => s.group))], ['Messagerie', 'École', 'Application']);
    assert.equal(sections.SETTINGS_SECTIONS.length, 15);
  });

  test('« taches » ouvre Préférences dans le centre ; une rubrique inconnue n’ouvre rien', async () => {
    const asked = [];
    const listener = (e) => {
      asked.push(e.detail.section);
      e.detail.navigation = Promise.resolve(true);
    };
    window.addEventListener('vantrel:open-settings', listener);
    document.body.innerHTML = '';
    assert.equal(await sections.openSettingsSection('taches'), true);
    await assert.rejects(sections.openSettingsSection('nulle-part'));
    window.removeEventListener('vantrel:open-settings', listener);
    assert.deepEqual(asked, ['taches']);
    await mount('taches');
    assert.equal(host.querySelector('#settingsSectionTitle').textContent, 'Préférences');
    assert.equal($('settings-section-general').hidden, false);
    assert.equal(host.querySelector('[aria-current="page"]').dataset.settingsSection, 'general');
    assert.equal(state.settingsSection, 'general');
  });
});

describe('l’enregistrement automatique', () => {
  test('une frappe puis une pause écrit une fois ; une case écrit aussitôt ; un retour à la valeur stockée n’écrit rien', async () => {
    await mount('identite');
    assert.equal(status(), 'Vos modifications s’enregistrent automatiquement.');
    const start = writes().length;
    type('cfgName', 'École des Ti');
    await sleep(300);
    type('cfgName', 'École des Tilleuls');
    await sleep(600);
    assert.equal(writes().length, start, 'rien avant la pause');
    assert.ok(await until(() => writes().length > start));
    await view.autosave.vider();
    await sleep(1500);
    assert.equal(writes().length, start + 1);
    assert.equal(stored('school_name'), 'École des Tilleuls');
    assert.match(status(), /^Enregistré à \d\d:\d\d$/);

    ws.switchTab('messagerie');
    const box = $('setMailSoundEnabled');
    box.checked = false;
    box.dispatchEvent(new window.Event('change', { bubbles: true }));
    await view.autosave.vider();
    assert.equal(writes().length, start + 2);
    assert.equal(stored('mail_sound_enabled'), '0');

    ws.switchTab('identite');
    type('cfgName', 'École des Tilleul');
    type('cfgName', 'École des Tilleuls');
    await sleep(1500);
    await view.autosave.vider();
    assert.equal(writes().length, start + 2);
  });

  test('une saisie d’identité invalide n’écrit que les autres rubriques et le dit', async () => {
    await client.setSetting(school.db, 'school_rne', '0751234A');
    client.clearSettingCache();
    await mount('identite');
    type('cfgRne', '075123A');
    type('cfgPostal', '7500');
    $('setDirectorName').value = 'Claire Martin';
    $('setDirectorName').dispatchEvent(new window.Event('change', { bubbles: true }));
    await view.autosave.vider();
    assert.equal($('cfgIdentityError').textContent, `${identite.IDENTITY_MESSAGES.rne} ${identite.IDENTITY_MESSAGES.postal}`);
    assert.match(status(), /^Enregistré à \d\d:\d\d, sauf Identité : une saisie est à corriger\.$/);
    assert.equal(stored('school_rne'), '0751234A');
    assert.equal(stored('school_postal_code'), '');
    assert.equal(stored('director_name'), 'Claire Martin');
    // Corrected, the identity is written in its normalised form.
    type('cfgRne', ' 0751234a ');
    type('cfgPostal', '77 300');
    await view.autosave.vider();
    assert.equal(stored('school_rne'), '0751234A');
    assert.equal(stored('school_postal_code'), '77300');
    assert.equal(stored('school_department'), '77');
    assert.equal($('cfgIdentityError').hidden, true);
  });

  test('domaine de la mairie, anti-spam et département déjà stocké', async () => {
    await client.setSetting(school.db, 'school_department', '2A');
    client.clearSettingCache();
    await mount('general');
    type('setMairieDomain', 'HTTPS://Mairie.Example.fr/contact');
    $('setQuarantineMailcleanerEnabled').checked = true;
    type('cfgPostal', '20000');
    await view.autosave.vider();
    assert.equal(stored('mairie_domain'), 'mairie.example.fr');
    assert.equal(state.mairieDomain, 'mairie.example.fr');
    assert.equal(stored('mail_quarantine_mailcleaner_enabled'), '1');
    assert.equal(stored('mail_quarantine_enabled'), '1');
    assert.equal(stored('school_department'), '2A');
  });

  test('une école changée pendant l’enregistrement n’écrit rien', async () => {
    await mount('identite');
    const start = writes().length;
    type('cfgName', 'Autre école');
    state.schoolBoxPath = '/ecoles/autre';
    try {
      assert.deepEqual(await settings.saveSettings(view), { ok: false, toFix: [] });
    } finally {
      state.schoolBoxPath = SCHOOL;
    }
    assert.equal(writes().length, start);
  });
});

describe('les règles de l’identité', () => {
  test('normalisation et messages', () => {
    const errors = (fields) => identite.identityErrors(identite.normalizeIdentity(fields));
    assert.deepEqual(errors({ school_rne: ' 0751234a ', school_postal_code: '75 001' }), []);
    assert.deepEqual(errors({ school_rne: '075123A' }), [identite.IDENTITY_MESSAGES.rne]);
    assert.deepEqual(errors({ school_city: 'Saint-Jean-d’Angély' }), []);
    assert.deepEqual(errors({ school_city: "L'Haÿ-les-Roses St. Ouen 2" }), []);
    assert.deepEqual(errors({ school_city: 'a'.repeat(80) }), []);
    assert.deepEqual(errors({ school_city: 'a'.repeat(81) }), ['Commune trop longue (80 caractères maximum).']);
    assert.deepEqual(errors({ school_city: 'Paris (5e)' }), [identite.IDENTITY_MESSAGES.townChars]);
  });

  test('départements, type d’école, domaine de mairie', () => {
    assert.deepEqual(['20000', '97411', '77300', '7500', ''].map(identite.departmentFromPostalCode), ['', '974', '77', '', '']);
    const types = ['E.E.PU Jules Ferry', 'EMPU Les Lilas', 'e.p.pu du Centre', 'École élémentaire Pasteur', 'MATERNELLE du Parc', 'École primaire', 'Groupe scolaire', 'Élémentaires'];
    assert.deepEqual(types.map(identite.guessSchoolType), ['elem', 'mater', 'primaire', 'elem', 'mater', 'primaire', null, null]);
    assert.deepEqual(['HTTPS://Mairie.Example.fr/contact', 'accueil@ville-exemple.fr', ' http://a.fr ', 'x.fr y'].map(normalizeMairieDomain),
      ['mairie.example.fr', 'ville-exemple.fr', 'a.fr', 'x.fr']);
  });
});

describe('l’académie', () => {
  const CATALOGUE = [
    { slug: 'paris', label: 'Paris', emailDomain: 'ac-paris.fr' },
    { slug: 'creteil', label: 'Créteil', emailDomain: 'ac-creteil.fr' },
    { slug: 'amiens', label: 'Amiens', emailDomain: 'ac-amiens.fr' },
  ];

  test('sans catalogue : « À choisir » et l’académie stockée', async () => {
    await client.setSetting(school.db, 'account_academy', 'lyon');
    client.clearSettingCache();
    await mount('identite');
    assert.deepEqual([...$('cfgAcademy').options].map((o) => [o.value, o.textContent]), [['', 'À choisir'], ['lyon', 'lyon']]);
    assert.equal($('cfgAcademy').value, 'lyon');
  });

  test('avec le catalogue : liste triée en français, ou académie déduite de l’adresse et écrite', async () => {
    provideServices({ academyCatalog: () => CATALOGUE });
    await mount('identite');
    assert.deepEqual([...$('cfgAcademy').options].map((o) => o.textContent), ['À choisir', 'Amiens', 'Créteil', 'Paris']);
    await client.setSetting(school.db, 'account_email', 'prenom.nom@ac-creteil.fr');
    client.clearSettingCache();
    await mount('identite');
    assert.equal($('cfgAcademy'), null);
    assert.equal($('cfgAcademyDeduced').value, 'Créteil');
    let detail = null;
    document.addEventListener('settings:updated', (e) => { detail = e.detail; }, { once: true });
    type('cfgCity', 'Vincennes');
    await view.autosave.vider();
    assert.equal(stored('account_academy'), 'creteil');
    assert.deepEqual(detail, { academyChanged: true, schoolDaysChanged: false, schoolHoursChanged: false });
  });
});

describe('la modale', () => {
  test('au-dessus d’une autre fenêtre, les réglages s’ouvrent en modale ; une saisie à corriger se dit en message', async () => {
    if (ws) await ws.dispose();
    ws = null;
    document.body.innerHTML = '';
    const other = createModal({ id: 'autreFenetre', title: 'Autre' });
    assert.equal(await settings.openSettings('identite'), true);
    const overlay = document.querySelector('#settingsOverlay.ep-modal-overlay');
    assert.ok(overlay.querySelector('.ep-modal.settings-modal'));
    assert.equal(overlay.querySelector('.ep-modal-tab.is-active').dataset.tab, 'identite');
    assert.deepEqual([...overlay.querySelectorAll('.ep-modal-tabs__group')].map((g) => g.textContent), ['Messagerie', 'École', 'Application']);
    assert.equal(overlay.querySelector('.ep-modal-foot').hidden, true);
    const rne = overlay.querySelector('#cfgRne');
    rne.value = '12';
    rne.dispatchEvent(new window.Event('change', { bubbles: true }));
    const toastText = () => [...document.querySelectorAll('.vantrel-toast__message')].map((t) => t.textContent).find((t) => t.includes('sauf'));
    assert.ok(await until(() => toastText()));
    assert.match(toastText(), /^Enregistré à \d\d:\d\d, sauf Identité : une saisie est à corriger\.$/);
    assert.equal(stored('school_rne'), '');
    overlay.querySelector('.ep-modal-close').click();
    assert.ok(await until(() => !overlay.classList.contains('show')));
    other.close();
  });
});
