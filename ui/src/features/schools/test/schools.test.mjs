// The chooser and the switch of school on a real school file, with the space commands played
// by a small registry in memory: the cards and their texts in each mode, the deletion of the
// open school, opening another school, and a backup opened as a new school that fails (the
// restore missing, the key prompt given up) or succeeds; every paused activity resumes after
// a failure, and the page is reloaded only when the change went through.
import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { framePage, nativeHome, openSchool, realCommand, rowsOf, toasts, until } from './support.mjs';

const client = await import('../../../core/db/client.js');
const chooser = await import('../chooser.js');
const switching = await import('../switching.js');
const pauses = await import('../pauses.js');
const { clearServices, provideServices } = await import('../../shell/services.js');

const home = nativeHome();
const real = realCommand(home);
let school;
let registry;
let reloads = 0;
let order = [];

// A registry of spaces in memory; `fail[name](args)` may answer an error text for one call.
function makeRegistry(spaces) {
  let n = 0;
  const r = { spaces: spaces.map((s) => ({ configured: true, db_size: 0, school_name: null, last_opened_at: null, ...s })), fail: {}, calls: [] };
  const check = (name, args) => {
    r.calls.push([name, args]);
    order.push(name === 'spaces_switch' ? `switch:${args.id}` : name === 'spaces_delete' ? `delete:${args.id}` : name);
    const problem = r.fail[name]?.(args);
    if (problem) throw problem;
  };
  r.commands = {
    spaces_list: (a) => (check('spaces_list', a), r.spaces.map((s) => ({ ...s }))),
    spaces_create: (a) => {
      check('spaces_create', a);
      n += 1;
      const s = { id: `neuve${n}`, name: a.name, is_active: false, configured: false, db_size: 0, school_name: null, last_opened_at: null };
      r.spaces.push(s);
      return { id: s.id, name: s.name };
    },
    spaces_switch: (a) => {
      check('spaces_switch', a);
      if (!r.spaces.some((s) => s.id === a.id)) throw 'Espace introuvable';
      for (const s of r.spaces) s.is_active = s.id === a.id;
      return { id: a.id };
    },
    spaces_delete: (a) => {
      check('spaces_delete', a);
      if (r.spaces.find((s) => s.id === a.id)?.is_active) throw "Impossible de supprimer l'espace actif";
      r.spaces = r.spaces.filter((s) => s.id !== a.id);
      return null;
    },
    spaces_rename: (a) => {
      check('spaces_rename', a);
      r.spaces.find((s) => s.id === a.id).name = a.name;
      return { id: a.id, name: a.name };
    },
  };
  return r;
}

const active = () => registry.spaces.find((s) => s.is_active)?.id;
const modal = () => document.getElementById('saveManager');
const cards = () => [...modal().querySelectorAll('.school-card')];
const lastDialog = () => [...document.querySelectorAll('.ep-modal-overlay.show')].at(-1);
async function answer(label) {
  const button = await until(() => [...(lastDialog()?.querySelectorAll('button') ?? [])].find((b) => b.textContent.trim() === label));
  assert.ok(button, `bouton « ${label} » attendu`);
  button.click();
}
const cardButton = (id, action) => modal().querySelector(`[data-space-id="${id}"] [data-action="${action}"]`);
const resumed = [];

before(async () => {
  const delegate = (name) => (args) => registry.commands[name](args);
  school = await openSchool({
    commands: {
      ...Object.fromEntries(['spaces_list', 'spaces_create', 'spaces_switch', 'spaces_delete', 'spaces_rename'].map((n) => [n, delegate(n)])),
      cmd_backup_key_derive: (args) => real('cmd_backup_key_derive', args),
      'plugin:dialog|open': () => '/media/cle/vantrel-École des Tilleuls.vantrel',
    },
  });
  switching.configureSwitching({ reload: () => { reloads += 1; order.push('reload'); }, storage: () => sessionStorage });
});
after(async () => {
  clearServices();
  await school.done();
  home.cleanup();
});
beforeEach(() => {
  framePage();
  clearServices();
  pauses.clearBackgroundPauses();
  resumed.length = 0;
  for (const name of ['mail.sync', 'mail.inbox', 'drafts.drain', 'backups.sync', 'appel.sync']) {
    pauses.registerBackgroundPause(name, { pause: () => order.push(`pause:${name}`), resume: () => resumed.push(name) });
  }
  sessionStorage.clear();
  reloads = 0;
  order = [];
  document.querySelectorAll('.ep-modal-overlay, .vantrel-toast').forEach((el) => el.remove());
});

describe('les textes du sélecteur', () => {
  test('taille, nom proposé pour un fichier, nom affiché', () => {
    const sizes = [[0, 'École vide'], [undefined, 'École vide'], ['12', 'École vide'], [-4, 'École vide'], [1, '1 Ko'], [1536, '2 Ko'],
      [1048575, '1024 Ko'], [1048576, '1.0 Mo'], [2621440, '2.5 Mo'], [12582912, '12 Mo']];
    for (const [bytes, line] of sizes) assert.equal(chooser.sizeLine(bytes), line, String(bytes));
    const files = [['C:\\x\\vantrel-École A.vantrel', 'École A'], ['/media/cle/VANTREL_Tilleuls.VANTREL', 'Tilleuls'],
      ['.vantrel', 'École ouverte depuis un fichier'], ['/a/vantrel.vantrel', 'École ouverte depuis un fichier'],
      ['/a/Mon école.vantrel', 'Mon école'], ['/a/vantrelle.vantrel', 'le']];
    for (const [file, name] of files) assert.equal(chooser.nameFromFile(file), name, file);
    assert.equal(chooser.displayName({ school_name: '  ', name: ' Reg ' }), 'Reg');
    assert.equal(chooser.displayName({ school_name: 'École Jaurès', name: 'Reg' }), 'École Jaurès');
    assert.equal(chooser.displayName({}), 'École sans nom');
  });
});

describe('le sélecteur « Mes écoles »', () => {
  beforeEach(() => {
    registry = makeRegistry([
      { id: 'a', name: 'Registre A', school_name: 'École Jaurès', is_active: true, last_opened_at: '2026-12-01T08:00:00Z', db_size: 2621440 },
      { id: 'b', name: 'Registre B', school_name: 'École Curie', is_active: false, last_opened_at: '2026-11-03T08:00:00Z', db_size: 1 },
      { id: 'c', name: 'Registre C', is_active: false, last_opened_at: '2026-12-10T08:00:00Z', configured: null },
      { id: 'vide', name: 'Nouvelle école', is_active: false, configured: false },
      { id: 'd', name: 'Registre D', is_active: false, last_opened_at: null },
    ]);
  });

  test('mode normal : l’école ouverte d’abord, puis la plus récente ; les non configurées cachées', async () => {
    await chooser.openSaveManager();
    assert.equal(modal().querySelector('.ep-modal-title').textContent, 'Mes écoles');
    assert.deepEqual(cards().map((c) => c.dataset.spaceId), ['a', 'c', 'b', 'd']);
    assert.deepEqual(cards().map((c) => c.querySelector('.school-card__title').textContent), ['École Jaurès', 'Registre C', 'École Curie', 'Registre D']);
    assert.equal(cards()[0].querySelector('.school-card__detail').textContent, 'Ouverte maintenant · 2.5 Mo');
    assert.equal(cards()[2].querySelector('.school-card__detail').textContent, 'Dernière ouverture : 3 novembre 2026 · 1 Ko');
    assert.equal(cards()[3].querySelector('.school-card__detail').textContent, 'Jamais ouverte · École vide');
    assert.equal(cardButton('a', 'open').disabled, true);
    assert.match(cards()[0].textContent, /Ouverte/);
    assert.ok(cardButton('b', 'rename') && cardButton('b', 'delete'));
    assert.ok(modal().querySelector('#onbCreateNew') && modal().querySelector('#onbOpenExisting'));
  });

  test('mode verrou : noms du registre, ni renommer ni supprimer, la note à la place des cartes', async () => {
    await chooser.openSaveManager({ fromLock: true });
    assert.deepEqual(cards().map((c) => c.querySelector('.school-card__title').textContent), ['Registre A', 'Registre C', 'Registre B', 'Registre D']);
    assert.equal(modal().querySelectorAll('[data-action="rename"], [data-action="delete"], #onbCreateNew, #onbOpenExisting').length, 0);
    assert.match(modal().textContent, /Renommer, supprimer ou ajouter une école demande d'abord le code de l'école verrouillée\./);
  });

  test('une liste illisible le dit', async () => {
    registry.fail.spaces_list = () => 'registre verrouillé';
    await chooser.openSaveManager();
    assert.equal(modal().querySelector('.ep-modal-body, .save-manager').textContent.trim(), "La liste de vos écoles n'a pas pu être chargée.");
  });

  test('ouvrir une autre école : confirmation, bascule, base fermée, rechargement sans laissez-passer', async () => {
    await chooser.openSaveManager();
    cardButton('b', 'open').click();
    assert.match(lastDialog().textContent, /L'application va se recharger sur « Registre B »\./);
    await answer('Ouvrir');
    await until(() => reloads === 1);
    assert.equal(active(), 'b');
    assert.equal(sessionStorage.getItem('skip_lock_once'), null);
    assert.equal(document.body.inert, true);
    assert.deepEqual(order.filter((o) => !o.startsWith('pause:')), ['spaces_list', 'switch:b', 'reload']);
    assert.equal(order.filter((o) => o.startsWith('pause:')).length, 5);
  });

  test('renommer : moins de deux caractères refusé, puis le nouveau nom affiché', async () => {
    await chooser.openSaveManager();
    cardButton('b', 'rename').click();
    const input = await until(() => lastDialog()?.querySelector('input'));
    input.value = ' x ';
    await answer('Renommer');
    assert.equal(await until(() => lastDialog()?.querySelector('.field__error:not([hidden])')?.textContent), "Donnez un nom d'au moins deux caractères.");
    input.value = '  Curie bis ';
    await answer('Renommer');
    await until(() => cards().some((c) => c.textContent.includes('École Curie')) && registry.spaces.find((s) => s.id === 'b').name === 'Curie bis');
    assert.deepEqual(registry.calls.find((c) => c[0] === 'spaces_rename')[1], { id: 'b', name: 'Curie bis' });
  });
});

describe('supprimer l’école ouverte', () => {
  test('la seule école : « Nouvelle école » créée, bascule, corbeille, puis la configuration', async () => {
    registry = makeRegistry([{ id: 'seule', name: 'Ma seule école', is_active: true, last_opened_at: '2026-12-01T08:00:00Z' }]);
    await chooser.openSaveManager();
    cardButton('seule', 'delete').click();
    assert.match(lastDialog().textContent, /« Ma seule école » et toutes ses données/);
    await answer('Mettre à la corbeille');
    await until(() => reloads === 1);
    assert.deepEqual(order.filter((o) => !o.startsWith('pause:')), ['spaces_list', 'spaces_create', 'switch:neuve1', 'delete:seule', 'reload']);
    assert.deepEqual(registry.calls.find((c) => c[0] === 'spaces_create')[1], { name: 'Nouvelle école' });
    assert.deepEqual(registry.spaces.map((s) => s.id), ['neuve1']);
    assert.equal(sessionStorage.getItem('school_chooser_requested'), '1');
    assert.equal(switching.consumeSchoolChooserRequest(), true);
    assert.equal(switching.consumeSchoolChooserRequest(), false);
  });

  test('une corbeille refusée rouvre l’ancienne école et relance tout ce qui était en pause', async () => {
    registry = makeRegistry([
      { id: 'a', name: 'A', is_active: true, last_opened_at: '2026-12-01' },
      { id: 'b', name: 'B', last_opened_at: '2026-11-01' },
      { id: 'c', name: 'C', last_opened_at: '2026-11-20', configured: false },
    ]);
    registry.fail.spaces_delete = () => 'corbeille indisponible';
    await chooser.openSaveManager();
    cardButton('a', 'delete').click();
    await answer('Mettre à la corbeille');
    await until(() => toasts().some((t) => t.includes('La suppression a échoué : votre école est restée ouverte.')));
    assert.equal(reloads, 0);
    assert.equal(active(), 'a');
    assert.ok(order.includes('switch:c'), 'le successeur est la plus récente, même non configurée');
    assert.deepEqual(resumed.sort(), ['appel.sync', 'backups.sync', 'drafts.drain', 'mail.inbox', 'mail.sync']);
    assert.equal(document.body.inert, false);
    assert.equal(sessionStorage.getItem('school_chooser_requested'), null);
  });
});

describe('une sauvegarde ouverte comme nouvelle école', () => {
  beforeEach(() => {
    registry = makeRegistry([{ id: 'avant', name: 'Avant', is_active: true, last_opened_at: '2026-12-01' }]);
  });

  test('sans restauration disponible : l’école précédente reste active, pas d’école vide, le message', async () => {
    const result = await switching.importBackupAsNewSave('/m/vantrel-Tilleuls.vantrel', ' Tilleuls ');
    assert.ok(result.error);
    assert.equal(active(), 'avant');
    assert.deepEqual(registry.spaces.map((s) => s.id), ['avant']);
    assert.deepEqual(registry.calls.find((c) => c[0] === 'spaces_create')[1], { name: 'Tilleuls', nameCustom: true });
    assert.ok(toasts().some((t) => t.includes("L'ouverture de cette sauvegarde a échoué.")));
    assert.deepEqual(resumed.sort(), ['appel.sync', 'backups.sync', 'drafts.drain', 'mail.inbox', 'mail.sync']);
    assert.equal(reloads, 0);
  });

  test('la clé demandée puis abandonnée : rien d’affiché, tout est défait ; l’invite et ses clés', async () => {
    let asked = [];
    provideServices({
      importBackupWithPrompt: async (path, { promptCode }) => {
        for (const refused of [false, true]) {
          const keys = await promptCode({ refused });
          asked.push(keys);
          if (!keys) throw new Error('CANCELLED');
        }
        throw new Error('Trop de tentatives — abandon.');
      },
    });
    const running = switching.importBackupAsNewSave('/m/b.vantrel', 'Bis');
    const prompt = await until(() => document.getElementById('backupKeyModal'));
    assert.equal(prompt.querySelector('#bkKeyErr').hidden, true);
    prompt.querySelector('.btn.primary').click();
    assert.equal(prompt.querySelector('#bkKeyErr').textContent, 'Indiquez votre adresse et votre code de sauvegarde.');
    prompt.querySelector('#bkKeyEmail').value = ' Prenom.Nom@ac-paris.fr ';
    prompt.querySelector('#bkKeySecret').value = 'k7m2 qx9p 4rtz';
    prompt.querySelector('.btn.primary').click();
    await until(() => asked.length === 1);
    const retry = await until(() => document.getElementById('backupKeyModal'));
    assert.equal(retry.querySelector('#bkKeyErr').textContent, "Cette sauvegarde ne s'ouvre pas avec ces informations. Vérifiez l'adresse, puis le code.");
    [...retry.querySelectorAll('button')].find((b) => b.textContent === 'Annuler').click();
    const result = await running;
    assert.equal(result.error.message, 'CANCELLED');
    const [keys, cancelled] = asked;
    assert.equal(cancelled, null);
    assert.equal(keys.length, 3);
    assert.equal(keys[0], real('cmd_backup_key_derive', { email: 'Prenom.Nom@ac-paris.fr', secret: 'k7m2 qx9p 4rtz' }));
    assert.equal(keys[1], real('cmd_backup_key_derive', { email: 'prenom.nom@ac-paris.fr', secret: 'K7M2-QX9P-4RTZ' }));
    assert.equal(keys[2], 'k7m2 qx9p 4rtz');
    assert.equal(active(), 'avant');
    assert.deepEqual(registry.spaces.map((s) => s.id), ['avant']);
    assert.equal(toasts().some((t) => t.includes('échoué')), false);
    assert.equal(resumed.length, 5);
    asked = [];
  });

  test('quand l’école précédente ne se rouvre pas, le message de redémarrage', async () => {
    registry.fail.spaces_switch = (a) => (a.id === 'avant' ? 'registre verrouillé' : null);
    await switching.importBackupAsNewSave('/m/b.vantrel', 'Bis');
    assert.ok(toasts().some((t) => t.includes("L'ouverture a échoué et l'école précédente n'a pas pu être rouverte.")));
  });

  test('réussie : le toast, current_backup_path vidé, le laissez-passer et le rechargement', async () => {
    await client.setSetting(await client.initDb(), 'current_backup_path', '/ancien/chemin.vantrel');
    provideServices({ importBackupWithPrompt: async () => {} });
    switching.importBackupAsNewSave('/m/b.vantrel', 'Tilleuls');
    await until(() => reloads === 1);
    assert.equal(active(), 'neuve1');
    assert.ok(toasts().some((t) => t.includes('École « Tilleuls » ouverte.')));
    assert.equal(rowsOf(school.file, "SELECT value FROM settings WHERE key = 'current_backup_path'"), '');
    assert.equal(sessionStorage.getItem('skip_lock_once'), '1');
    assert.equal(resumed.length, 0);
  });

  test('la création refusée le dit et ne bascule pas', async () => {
    registry.fail.spaces_create = () => 'disque plein';
    const result = await switching.importBackupAsNewSave('/m/b.vantrel', 'Bis');
    assert.equal(result.error.message, 'disque plein');
    assert.ok(toasts().some((t) => t.includes("La création de l'école a échoué.")));
    assert.equal(order.some((o) => o.startsWith('pause:')), false);
  });
});

describe('la sortie de la page', () => {
  test('une saisie qui ne peut être gardée annule la sortie et rend la page', async () => {
    provideServices({ isComposeOpen: () => true, preserveCompose: async () => false });
    await assert.rejects(switching.prepareExit(), { message: 'La sortie est annulée. Une saisie ou une opération reste en attente.' });
    assert.equal(document.body.inert, false);
    registry = makeRegistry([{ id: 'a', name: 'A', is_active: true }]);
    const result = await switching.createBlankSchoolAndSwitch('Nouvelle école');
    assert.equal(result.error.message, 'La sortie est annulée. Une saisie ou une opération reste en attente.');
    assert.deepEqual(registry.calls, []);
    assert.equal(order.length, 0);
  });

  test('une sortie accordée rend la page inerte jusqu’à ce que sa poignée la relâche', async () => {
    provideServices({ isComposeOpen: () => false });
    const handle = await switching.prepareExit();
    assert.equal(document.body.inert, true);
    handle.release();
    assert.equal(document.body.inert, false);
  });

  test('une école vierge : créée sans nom choisi, active, configuration demandée, laissez-passer', async () => {
    registry = makeRegistry([{ id: 'a', name: 'A', is_active: true }]);
    switching.createBlankSchoolAndSwitch('Nouvelle école');
    await until(() => reloads === 1);
    assert.deepEqual(registry.calls.find((c) => c[0] === 'spaces_create')[1], { name: 'Nouvelle école' });
    assert.equal(active(), 'neuve1');
    assert.equal(switching.consumeSchoolSetupRequest(), true);
    assert.equal(sessionStorage.getItem('skip_lock_once'), '1');
  });
});
