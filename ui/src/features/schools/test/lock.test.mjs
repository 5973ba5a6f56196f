// The lock on a real school file with the real Argon2 commands: the PIN's rules, the legacy
// clear PIN and the hash without a length, the pass of a reload under a changed lock, the
// auto-lock of the focused window, and both recovery paths with their attempt limits.
import { after, afterEach, before, beforeEach, describe, mock, test } from 'node:test';
import assert from 'node:assert/strict';
import { framePage, nativeHome, openSchool, realCommand, rowsOf, until, window } from './support.mjs';

const client = await import('../../../core/db/client.js');
const lock = await import('../lock.js');
const { log } = await import('../../../core/log/index.js');
const { clearServices, provideServices } = await import('../../shell/services.js');
const { bindSecurite, securiteHtml } = await import('../securityPanel.js');

const home = nativeHome();
const real = realCommand(home);
const sent = [];
let backupSecret = null;
let smtpAnswer = { ok: true, error: null };
let school;

const stored = (key) => rowsOf(school.file, `SELECT value FROM settings WHERE key = '${key}'`);
const put = async (key, value) => {
  await client.setSetting(school.db, key, value);
  client.clearSettingCache(key);
};
const overlay = () => document.getElementById('lockScreenOverlay');
const hint = () => overlay()?.querySelector('.lock-hint')?.textContent;
const dots = () => overlay()?.querySelectorAll('.lock-dot').length ?? 0;
const errorLine = () => overlay()?.querySelector('.lock-error')?.textContent ?? '';
const press = (digits) => {
  for (const d of digits) overlay().querySelector(`[data-digit="${d}"]`).click();
};
const clock = { now: Date.now() };

before(async () => {
  school = await openSchool({
    commands: {
      pin_hash: (args) => real('pin_hash', args),
      pin_verify: (args) => real('pin_verify', args),
      cmd_backup_pin_set: (args) => real('cmd_backup_pin_set', args),
      cmd_backup_pin_get: () => real('cmd_backup_pin_get', {}),
      cmd_backup_pin_clear: () => real('cmd_backup_pin_clear', {}),
      cmd_backup_secret_get: () => backupSecret,
      smtp_send_mail: ({ opts }) => {
        sent.push(opts);
        return smtpAnswer;
      },
    },
  });
  lock.configureLock({ now: () => clock.now });
});
after(async () => {
  lock.resetLockState();
  await school.done();
  home.cleanup();
});
beforeEach(async () => {
  lock.resetLockState();
  framePage();
  sessionStorage.clear();
  clearServices();
  backupSecret = null;
  smtpAnswer = { ok: true, error: null };
  sent.length = 0;
  clock.now = Date.now();
  await school.db.execute("DELETE FROM settings WHERE key LIKE 'pin_%' OR key LIKE 'backup_pin_%' OR key IN ('lock_on_launch', 'auto_lock_minutes', 'account_email', 'mail_nominative_email', 'imap_password_in_keychain', 'account_imap_password')", []);
  client.clearSettingCache();
});
afterEach(() => mock.timers.reset());

describe('le code PIN', () => {
  test('3 ou 7 chiffres, ou une lettre, sont refusés sans rien écrire', async () => {
    for (const pin of ['123', '1234567', '12a4', '', ' 1234']) {
      await assert.rejects(lock.setupPin(pin, { proposeBackupSecret: false }), { message: 'Le code PIN doit contenir 4 à 6 chiffres.' }, pin);
    }
    assert.equal(stored('pin_hash'), '');
  });

  test('sans code de sauvegarde ni messagerie, le verrou demande un moyen de le retrouver', async () => {
    await assert.rejects(lock.setupPin('2580'), (err) => err instanceof lock.LockRequiresRecoveryPathError
      && err.message.startsWith("Un code de verrouillage a besoin d'un moyen de le retrouver"));
    // The backup dialog, when it sets a code, is enough; so is a connected mailbox.
    provideServices({ promptBackupSecret: async () => true });
    await lock.setupPin('2580');
    assert.equal(stored('pin_enabled'), '1');
    clearServices();
    await put('imap_password_in_keychain', '1');
    await lock.setupPin('258013');
    assert.equal(stored('pin_length'), '6');
  });

  test('poser un PIN garde le hachage et la longueur, jamais le PIN ; le PIN de sauvegarde suit', async () => {
    await lock.setupPin('4821', { proposeBackupSecret: false });
    assert.match(stored('pin_hash'), /^\$argon2id\$v=19\$m=19456,t=2,p=1\$/);
    assert.equal(stored('pin_length'), '4');
    assert.equal(stored('pin_code'), '');
    assert.equal(rowsOf(school.file, "SELECT count(*) FROM settings WHERE value LIKE '%4821%'"), '0');
    assert.equal(real('cmd_backup_pin_get', {}), '4821');
    assert.equal(await lock.verifyPin('4821'), true);
    assert.equal(await lock.verifyPin('4822'), false);
    await lock.removePin();
    assert.equal(stored('pin_enabled'), '0');
    assert.equal(stored('pin_hash'), '');
    assert.equal(real('cmd_backup_pin_get', {}), null);
  });
});

describe('l’écran de verrouillage', () => {
  test('un pin_code hérité « 4821 » montre 4 points et déverrouille en pin_hash', async () => {
    await put('pin_enabled', '1');
    await put('pin_code', '4821');
    await put('lock_on_launch', '1');
    const started = lock.initLockScreen();
    await until(() => overlay());
    assert.equal(hint(), 'Saisissez votre code PIN');
    assert.equal(dots(), 4);
    assert.equal(document.getElementById('topbarLockBtn').hidden, false);
    press('4821');
    await started;
    assert.equal(overlay(), null);
    assert.equal(stored('pin_code'), '');
    assert.match(stored('pin_hash'), /^\$argon2id\$/);
    assert.equal(stored('pin_length'), '4');
    // The PIN stays in memory only, handed once to the backup loading.
    assert.equal(sessionStorage.getItem('verified_pin'), null);
    assert.equal(lock.takeVerifiedPin(), '4821');
    assert.equal(lock.takeVerifiedPin(), null);
    assert.equal(lock.getCachedPin(), '4821');
  });

  test('un hachage sans longueur montre 6 points ; 5 bons chiffres ouvrent et posent « 5 »', async () => {
    await put('pin_enabled', '1');
    await put('pin_hash', real('pin_hash', { pin: '13579' }));
    await put('lock_on_launch', '1');
    const started = lock.initLockScreen();
    await until(() => overlay());
    assert.equal(dots(), 6);
    press('13579');
    await started;
    assert.equal(errorLine(), '');
    assert.equal(stored('pin_length'), '5');
  });

  test('un mauvais PIN dit « Code incorrect » puis efface la saisie ; un verified_pin laissé en session est retiré', async () => {
    sessionStorage.setItem('verified_pin', '9999');
    await lock.setupPin('2468', { proposeBackupSecret: false });
    await put('lock_on_launch', '1');
    lock.resetLockState();
    const started = lock.initLockScreen();
    assert.equal(sessionStorage.getItem('verified_pin'), null);
    await until(() => overlay());
    press('1111');
    assert.equal(await until(() => errorLine() === 'Code incorrect'), true);
    await until(() => overlay().querySelectorAll('.lock-dot.is-filled').length === 0);
    // Keys reach the lock, never the page.
    const seen = [];
    document.addEventListener('keydown', (e) => seen.push(e.key));
    const field = document.getElementById('pageField');
    for (const key of ['2', '4', 'x', '6', '8']) field.dispatchEvent(new window.KeyboardEvent('keydown', { key, bubbles: true }));
    await started;
    assert.deepEqual(seen, []);
    assert.equal(lock.isScreenLocked(), false);
  });

  test('le laissez-passer d’un rechargement ne vaut que pour le verrou qui l’a posé', async () => {
    await lock.setupPin('1357', { proposeBackupSecret: false });
    await put('lock_on_launch', '1');
    const cases = [
      ['même verrou', () => stored('pin_hash'), false],
      ['pas de verrou noté', () => null, false],
      ['verrou changé depuis', () => 'un-autre-hachage', true],
      ['ancien verrou en clair', () => 'legacy', true],
    ];
    for (const [label, previous, locks] of cases) {
      lock.resetLockState();
      sessionStorage.clear();
      const guard = previous();
      if (guard !== null) sessionStorage.setItem('lock_guard', guard);
      sessionStorage.setItem('skip_lock_once', '1');
      const started = lock.initLockScreen();
      if (locks) await until(() => overlay());
      else await started;
      assert.equal(lock.isScreenLocked(), locks, label);
      assert.equal(sessionStorage.getItem('skip_lock_once'), null, label);
      assert.equal(sessionStorage.getItem('lock_guard'), stored('pin_hash'), label);
      if (locks) {
        press('1357');
        await started;
      }
    }
  });

  test('verrouillage auto après 5 minutes dans la fenêtre active, jamais en arrière-plan', async () => {
    await lock.setupPin('9876', { proposeBackupSecret: false });
    await put('auto_lock_minutes', '5');
    lock.resetLockState();
    mock.timers.enable({ apis: ['setTimeout'] });
    await lock.initLockScreen();
    window.dispatchEvent(new window.Event('focus'));
    mock.timers.tick(4 * 60000);
    document.dispatchEvent(new window.Event('mousedown', { bubbles: true }));
    mock.timers.tick(4 * 60000 + 59000);
    assert.equal(lock.isScreenLocked(), false, 'l’activité repousse le verrou');
    mock.timers.tick(1000);
    assert.equal(lock.isScreenLocked(), true);
    assert.ok(overlay());
    lock.unlock();
    window.dispatchEvent(new window.Event('blur'));
    mock.timers.tick(60 * 60000);
    assert.equal(lock.isScreenLocked(), false, 'en arrière-plan rien ne verrouille');
    window.dispatchEvent(new window.Event('focus'));
    mock.timers.tick(5 * 60000);
    assert.equal(lock.isScreenLocked(), true);
  });

  test('retirer le PIN pendant le verrou déverrouille et cache le cadenas', async () => {
    await lock.setupPin('1122', { proposeBackupSecret: false });
    lock.renderLockButton();
    assert.equal(document.getElementById('topbarLockBtn').hidden, false);
    document.getElementById('topbarLockBtn').click();
    assert.equal(lock.isScreenLocked(), true);
    const waiting = lock.waitForUnlock();
    await lock.removePin();
    await waiting;
    lock.renderLockButton();
    assert.equal(overlay(), null);
    assert.equal(document.getElementById('topbarLockBtn').hidden, true);
  });
});

describe('PIN oublié', () => {
  test('code par mail : l’envoi, le 5e faux, le 6e et le 7e essai, puis un bon code', async () => {
    await lock.setupPin('1111', { proposeBackupSecret: false });
    await put('account_email', 'direction.0750001x@ac-paris.fr');
    await put('imap_password_in_keychain', '1');
    let next = 4242;
    lock.configureLock({ random32: () => 1000000 * 7 + next });
    assert.equal(await lock.sendPinResetCode(), 'direction.0750001x@ac-paris.fr');
    assert.equal(sent.length, 1);
    assert.equal(sent[0].to, 'direction.0750001x@ac-paris.fr');
    assert.equal(sent[0].password, '');
    assert.equal(sent[0].subject, 'Vantrel — Code de réinitialisation de votre PIN');
    assert.equal(sent[0].bodyText, 'Code de réinitialisation Vantrel : 004242 (valide 15 minutes).');
    assert.equal(stored('pin_reset_attempts'), '0');
    assert.equal(stored('pin_reset_expires_at'), String(clock.now + 900000));
    assert.equal(rowsOf(school.file, "SELECT count(*) FROM settings WHERE value LIKE '%004242%'"), '0');

    await assert.rejects(lock.resetPinWithEmailCode('42', '2222'), { message: 'Code invalide (6 chiffres attendus).' });
    await assert.rejects(lock.resetPinWithEmailCode('004242', '22'), { message: 'Le nouveau PIN doit contenir 4 à 6 chiffres.' });
    for (let i = 1; i <= 5; i += 1) {
      await assert.rejects(lock.resetPinWithEmailCode('000000', '2222'), { message: `Code incorrect. Tentatives restantes : ${5 - i}.` });
    }
    await assert.rejects(lock.resetPinWithEmailCode('004242', '2222'), { message: 'Trop de tentatives. Demandez un nouveau code.' });
    await assert.rejects(lock.resetPinWithEmailCode('004242', '2222'), { message: 'Le code a expiré. Demandez-en un nouveau.' });

    next = 31;
    await lock.sendPinResetCode();
    clock.now += 899000;
    await lock.resetPinWithEmailCode('000031', '2222');
    assert.equal(await lock.verifyPin('2222'), true);
    assert.equal(stored('pin_reset_hash'), '');
    assert.equal(stored('pin_reset_attempts'), '0');
    await lock.sendPinResetCode();
    clock.now += 900001;
    await assert.rejects(lock.resetPinWithEmailCode('000031', '3333'), { message: 'Le code a expiré. Demandez-en un nouveau.' });
  });

  test('un envoi refusé annule le code et le dit ; sans adresse rien ne part', async () => {
    await assert.rejects(lock.sendPinResetCode(), { message: 'Adresse de connexion Vantrel non configurée.' });
    await put('account_email', 'direction.0750001x@ac-paris.fr');
    await assert.rejects(lock.sendPinResetCode(), { message: 'Compte non configuré' });
    await put('imap_password_in_keychain', '1');
    smtpAnswer = { ok: false, error: 'Serveur SMTP injoignable' };
    await assert.rejects(lock.sendPinResetCode(), { message: 'Serveur SMTP injoignable' });
    assert.equal(stored('pin_reset_hash'), '');
    assert.equal(stored('pin_reset_expires_at'), '');
    smtpAnswer = { ok: false };
    await assert.rejects(lock.sendPinResetCode(), { message: "Échec de l'envoi SMTP" });
    assert.equal(sent.length, 2);
  });

  test('code de sauvegarde : minuscules et espaces acceptés ; 4e faux au singulier, 5e bloque 15 minutes', async () => {
    await lock.setupPin('1111', { proposeBackupSecret: false });
    await assert.rejects(lock.resetPinWithBackupCode('ABCD', '2222'), { message: "Aucun code de sauvegarde n'est posé sur cette installation." });
    backupSecret = 'K7M2-QX9P-4RTZ';
    const wrong = [
      'Code de sauvegarde incorrect. Tentatives restantes : 4.',
      'Code de sauvegarde incorrect. Tentatives restantes : 3.',
      'Code de sauvegarde incorrect. Tentatives restantes : 2.',
      'Code de sauvegarde incorrect. Tentative restante : 1.',
      'Trop de tentatives. Réessayez dans 15 minutes.',
    ];
    for (const message of wrong) await assert.rejects(lock.resetPinWithBackupCode('K7M2-QX9P-4RTA', '2222'), { message });
    clock.now += 20000;
    await assert.rejects(lock.resetPinWithBackupCode('k7m2 qx9p 4rtz', '2222'), { message: 'Trop de tentatives. Réessayez dans 15 minutes.' });
    clock.now += 14 * 60000;
    await assert.rejects(lock.resetPinWithBackupCode('k7m2 qx9p 4rtz', '2222'), { message: 'Trop de tentatives. Réessayez dans 1 minute.' });
    clock.now += 41000;
    await lock.resetPinWithBackupCode('k7m2 qx9p 4rtz', '2222');
    assert.equal(await lock.verifyPin('2222'), true);
    assert.equal(stored('backup_pin_reset_attempts'), '0');
    assert.equal(stored('backup_pin_reset_locked_until'), '');
    // A code that is not canonical is compared as typed, trimmed.
    backupSecret = 'ma phrase de secours';
    await lock.resetPinWithBackupCode('  ma phrase de secours ', '3333');
    await assert.rejects(lock.resetPinWithBackupCode('MA PHRASE DE SECOURS', '4444'), { message: /Tentatives restantes : 4/ });
  });

  test('aucune ligne du journal ne porte un PIN ni un code planté', () => {
    const journal = JSON.stringify(log.tail(500).map(({ ts: _ts, ...entry }) => entry));
    for (const secret of ['4821', '13579', '2468', '9876', '004242', '000031', 'K7M2', 'k7m2', 'ma phrase de secours']) {
      assert.equal(journal.includes(secret), false, secret);
    }
  });
});

describe('la rubrique Sécurité, partie PIN', () => {
  test('les contrôles de l’éditeur, l’activation, la modification et les réglages du verrou', async () => {
    const panel = document.createElement('section');
    document.body.append(panel);
    panel.innerHTML = securiteHtml();
    const cmds = school.bridge.commands;
    cmds.cmd_disk_encryption_status = () => 'on';
    await bindSecurite(panel).ready;
    const $ = (id) => panel.querySelector(`#${id}`);
    const type = (id, value) => {
      $(id).value = value;
      $(id).dispatchEvent(new window.Event('input', { bubbles: true }));
    };
    const hintOf = (id) => panel.querySelector(`[data-hint-for="${id}"]`).textContent;
    const error = () => panel.querySelector('[data-pin-error]').textContent;
    const click = (what) => panel.querySelector(`[data-pin="${what}"]`).click();
    assert.equal(panel.querySelector('[data-pin-status]').textContent, 'Aucun code PIN configuré');
    assert.equal(panel.querySelector('[data-pin="remove"]'), null);
    click('edit');
    type('pinNew', '12a');
    assert.equal($('pinNew').value, '12');
    assert.equal(hintOf('pinNew'), 'Le code doit contenir 4 à 6 chiffres.');
    type('pinNew', '2580');
    type('pinConfirm', '2581');
    assert.equal(hintOf('pinConfirm'), 'Les deux codes ne correspondent pas.');
    type('pinConfirm', '2580');
    assert.equal(hintOf('pinConfirm'), '✓ Les deux codes correspondent.');
    click('save');
    assert.ok(await until(() => error().startsWith("Un code de verrouillage a besoin d'un moyen de le retrouver")));
    await put('imap_password_in_keychain', '1');
    click('save');
    await until(() => panel.querySelector('[data-pin-status]')?.textContent === '✓ Code PIN configuré');
    assert.equal(await lock.verifyPin('2580'), true);
    click('edit');
    click('save');
    assert.equal(await until(() => error()), 'Saisissez votre code actuel.');
    type('pinCurrent', '0000');
    click('save');
    assert.equal(await until(() => error() === 'Code actuel incorrect.' && error()), 'Code actuel incorrect.');
    type('pinCurrent', '2580');
    type('pinNew', '123');
    click('save');
    assert.equal(await until(() => error() === 'Le code doit contenir 4 à 6 chiffres.' && error()), 'Le code doit contenir 4 à 6 chiffres.');
    $('pinLockOnLaunch').checked = true;
    $('pinLockOnLaunch').dispatchEvent(new window.Event('change'));
    $('pinAutoLock').value = '15';
    $('pinAutoLock').dispatchEvent(new window.Event('change'));
    assert.ok(await until(() => stored('lock_on_launch') === '1' && stored('auto_lock_minutes') === '15'));
    assert.deepEqual([...$('pinAutoLock').options].map((o) => o.textContent), ['Désactivé', '1 minute', '5 minutes', '15 minutes', '30 minutes', '1 heure']);
  });
});
