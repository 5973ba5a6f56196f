// The connection wizard's flow on a real school file, with stand-in steps and verdicts: the
// school box alone, a credential store that refuses twice (and the password nowhere on
// disk), a silent server answering 20 s after the close, and a wrong password that arms
// nothing.
import { after, before, beforeEach, describe, mock, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { $, openSchool, resetPage, rowsOf, until, window } from './support.mjs';

const client = await import('../../../core/db/client.js');
const { provideServices, clearServices } = await import('../../shell/services.js');
const wizard = await import('../connectionWizard.js');
const { ob } = await import('../state.js');
const { configureUsageSlugs } = await import('../usageSlugs.js');

const PASSWORD = 'Planté-Secret-4242';
const ENDPOINT = { imapHost: 'imap.ac-creteil.fr', imapPort: 993, smtpHost: 'smtp.ac-creteil.fr', smtpPort: 465, smtpSecurity: 'ssl' };
let school;
let keychain;
let verdicts;
let events;

const settingsOf = (keys) => Object.fromEntries(rowsOf(school.file, `SELECT key, value FROM settings WHERE key IN (${keys.map((k) => `'${k}'`).join(',')})`)
  .split('\n').filter(Boolean).map((l) => l.split('|')));
const step = () => wizard.onboardingSteps()[ob.step].id;

async function throughAddress(address = 'marie.durand@ac-creteil.fr') {
  await wizard.launchConnectionWizard({ source: 'accueil' });
  assert.equal(step(), 'email');
  ob.email = address;
  assert.equal(await wizard.goForward(), true);
}

before(async () => {
  school = await openSchool({
    commands: {
      cmd_keychain_set: (args) => keychain(args),
      set_account_config: () => true,
      install_id_get: () => '',
    },
  });
});
after(() => school?.done());
beforeEach(async () => {
  resetPage();
  clearServices();
  events = [];
  keychain = () => null;
  verdicts = { personal: [], school: [] };
  provideServices({ isMailConfigured: async () => false });
  configureUsageSlugs({ track: async (name, value) => { events.push(value); } });
  wizard.configureConnectionWizard({
    keychainPause: 0,
    content: {
      academyLayout: async () => 'unifiee',
      personalTest: async () => verdicts.personal.shift() ?? { ok: false, error: 'aucun verdict' },
      schoolTest: async () => verdicts.school.shift() ?? { ok: false, error: 'aucun verdict' },
    },
  });
  await school.db.execute('DELETE FROM settings', []);
  for (const [k, v] of [['school_rne', '0941234A'], ['school_name', 'École des Tilleuls'], ['school_city', 'Créteil'], ['school_postal_code', '94000']]) {
    await client.setSetting(school.db, k, v);
  }
  client.clearSettingCache();
});

describe('assistant de connexion', () => {
  test('la boîte de l’école seule : compte école enregistré et identité d’envoi « school »', async () => {
    await throughAddress();
    assert.equal(step(), 'zimbra');
    await wizard.branches.onlySchoolBox();
    assert.equal(step(), 'schoolCreds');
    assert.equal($('mcwNext').textContent, 'Connecter ma boîte école');
    Object.assign(ob, { schoolAccountEmail: 'ce.0941234a@ac-creteil.fr', schoolAccountPassword: 'code-ecole' });
    verdicts.school.push({ ok: true, login: '0941234a', endpoint: ENDPOINT });
    assert.equal(await wizard.goForward(), true);
    assert.equal(step(), 'school');
    assert.equal($('mcwNext').textContent, 'Ouvrir mes mails →');
    assert.equal(await wizard.goForward(), true);
    assert.deepEqual(settingsOf(['send_identity_default', 'account_academy', 'mailbox_layout', 'school_account_email', 'school_smtp_security',
      'school_smtp_port', 'school_box_path', 'mail_nominative_email']), {
      send_identity_default: 'school', account_academy: 'creteil', mailbox_layout: 'separee', school_account_email: '0941234a',
      school_smtp_security: 'ssl', school_smtp_port: '465', school_box_path: '__ECOLE__/INBOX',
    });
    assert.equal(wizard.isWizardOpen(), false);
    for (const slug of ['mer_messagerie_ouverte', 'assistant_depuis_accueil', 'dispo_unifiee', 'aca_creteil', 'sans_boite_nominative', 'conn_ecole_test_lance', 'conn_ecole_ok']) {
      assert.equal(events.includes(slug), true, slug);
    }
  });

  test('un coffre qui refuse deux fois : écran « Mot de passe non enregistré », rien en clair sur le disque', async () => {
    const tries = [];
    keychain = ({ account, password }) => {
      tries.push(account);
      if (password) throw 'magasin de secrets indisponible : disque plein';
      return null;
    };
    await throughAddress();
    ob.appPassword = PASSWORD;
    verdicts.personal.push({ ok: true, login: 'marie.durand@ac-creteil.fr', endpoint: ENDPOINT, schoolBox: 'Partages/Ecole/INBOX' });
    assert.equal(await wizard.goForward(), true);
    assert.equal(step(), 'school');
    const finished = wizard.goForward();
    await until(() => $('mcwKeychainRetry'), 'l’écran du coffre');
    assert.equal(window.document.querySelector('.mcw-keychain h2').textContent, 'Mot de passe non enregistré');
    assert.equal($('mcwBack').hidden && $('mcwNext').hidden, true);
    assert.deepEqual(tries, ['marie.durand@ac-creteil.fr', 'marie.durand@ac-creteil.fr']);
    $('mcwKeychainRetry').click();
    await until(() => tries.length === 4 && $('mcwKeychainSkip'), 'le second écran');
    $('mcwKeychainSkip').click();
    assert.equal(await finished, true);
    const stored = settingsOf(['imap_host', 'smtp_security', 'mail_nominative_email', 'imap_password_in_keychain', 'school_box_path']);
    assert.deepEqual(stored, { imap_host: 'imap.ac-creteil.fr', smtp_security: 'ssl', school_box_path: 'Partages/Ecole/INBOX' });
    await school.db.execute('PRAGMA wal_checkpoint(PASSIVE)', []).catch(() => {});
    for (const file of [school.file, `${school.file}-wal`]) {
      if (existsSync(file)) assert.equal(readFileSync(file).includes(Buffer.from(PASSWORD)), false, file);
    }
  });

  test('serveur muet à la fermeture : 20 s plus tard il répond et l’assistant revient', async () => {
    await throughAddress();
    ob.appPassword = PASSWORD;
    verdicts.personal.push({ ok: false, error: 'MAIL_SERVER_DOWN: serveur IMAP injoignable' });
    assert.equal(await wizard.goForward(), false);
    assert.equal(ob.testStatus, 'error');
    mock.timers.enable({ apis: ['setTimeout'] });
    try {
      window.document.querySelector(`#${wizard.FRAME_ID} .ep-modal-close`).click();
      assert.equal(wizard.isWizardOpen(), false);
      assert.equal(wizard.isVerdictRetryRunning(), true);
      verdicts.personal.push({ ok: true, login: 'marie.durand@ac-creteil.fr', endpoint: ENDPOINT, schoolBox: 'Partages/Ecole/INBOX' });
      mock.timers.tick(19999);
      await Promise.resolve();
      assert.equal(wizard.isWizardOpen(), false);
      mock.timers.tick(1);
      for (let i = 0; i < 20 && !wizard.isWizardOpen(); i += 1) await Promise.resolve();
    } finally {
      mock.timers.reset();
    }
    assert.equal(wizard.isWizardOpen(), true);
    assert.match(window.document.querySelector('.mcw-retry-notice').textContent, /^Le serveur de messagerie a enfin répondu\u00a0! Vantrel a continué d'essayer/);
    assert.equal(step(), 'school', 'au-delà du code, le test ayant réussi');
    assert.equal(ob.testStatus, 'ok');
    wizard.leaveWizard();
  });

  test('un mauvais mot de passe n’arme aucun réessai', async () => {
    await throughAddress();
    ob.appPassword = 'faux';
    verdicts.personal.push({ ok: false, error: 'AUTH_FAILED: identifiants refusés' });
    assert.equal(await wizard.goForward(), false);
    window.document.querySelector(`#${wizard.FRAME_ID} .ep-modal-close`).click();
    assert.equal(wizard.isVerdictRetryRunning(), false);
    assert.equal(events.includes('echec_motdepasse'), true);
  });
});
