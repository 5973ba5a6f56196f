// The start-up security checks on a real school file: the clear mailbox password moved into
// the real credential store (filed under the mailbox's login, gone from the file and its WAL),
// the store's failures and their reasons, the disk probe with a fake lsblk first on PATH,
// the put-off of its banner, the banner stack, and the disk part of the settings.
import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { fakeProgram, framePage, nativeHome, openSchool, realCommand, rowsOf, toasts, until } from './support.mjs';

const client = await import('../../../core/db/client.js');
const security = await import('../security.js');
const { log } = await import('../../../core/log/index.js');
const banners = await import('../banners.js');
const { bindSecurite, securiteHtml } = await import('../securityPanel.js');

const PASSWORD = 'Plante-Verte-7431!';
const home = nativeHome();
const real = realCommand(home);
let failSet = null;
let hasAnswers = null;
let school;

const stored = (key) => rowsOf(school.file, `SELECT value FROM settings WHERE key = '${key}'`);
const count = (key) => rowsOf(school.file, `SELECT count(*) FROM settings WHERE key = '${key}'`);
const put = async (key, value) => {
  await client.setSetting(school.db, key, value);
  client.clearSettingCache(key);
};
const lsblk = (output, status = 0) => fakeProgram(home, 'lsblk', `cat <<'OUT'\n${output}\nOUT\nexit ${status}`);
const stackIds = () => [...(document.getElementById('securityBannerStack')?.children ?? [])].map((b) => b.id);

before(async () => {
  school = await openSchool({
    commands: {
      cmd_keychain_set: (args) => {
        if (failSet) throw failSet;
        return real('cmd_keychain_set', args);
      },
      cmd_keychain_has: (args) => (hasAnswers ? hasAnswers.shift() : real('cmd_keychain_has', args)),
      cmd_disk_encryption_status: () => real('cmd_disk_encryption_status', {}),
    },
  });
  security.configureSecurity({ sleep: async () => {} });
});
after(async () => {
  await school.done();
  home.cleanup();
});
beforeEach(async () => {
  framePage();
  failSet = null;
  hasAnswers = null;
  await school.db.execute("DELETE FROM settings WHERE key IN ('imap_password_in_keychain', 'account_imap_password', 'account_email', 'account_imap_user', 'mail_nominative_email', 'disk_encryption_status', 'disk_encryption_snoozed_until')", []);
  client.clearSettingCache();
  security.configureSecurity({ now: () => Date.now() });
});

describe('le mot de passe en clair', () => {
  test('il passe au coffre sous l’identifiant de la boîte et ne reste ni dans la base ni dans son WAL', async () => {
    await put('account_email', 'prenom.nom@ac-paris.fr');
    await put('account_imap_user', ' ce.0750001x ');
    await put('account_imap_password', PASSWORD);
    await security.migrateImapPasswordToKeychain();
    assert.equal(real('cmd_keychain_has', { account: 'ce.0750001x' }), true);
    assert.equal(real('cmd_keychain_has', { account: 'prenom.nom@ac-paris.fr' }), false);
    assert.equal(count('account_imap_password'), '0');
    assert.equal(stored('imap_password_in_keychain'), '1');
    assert.equal(await client.setting('account_imap_password'), null);
    for (const file of [school.file, `${school.file}-wal`]) {
      let bytes = Buffer.alloc(0);
      try {
        bytes = readFileSync(file);
      } catch {
        // no WAL left at all
      }
      assert.equal(bytes.includes(Buffer.from(PASSWORD)), false, file);
    }
    assert.equal(document.getElementById(banners.PLAINTEXT_PWD_BANNER_ID), null);
  });

  test('l’identifiant suit l’adresse nominative, puis le compte', async () => {
    const cases = [
      [{ account_email: 'a.compte@ac-lyon.fr', mail_nominative_email: 'b.nominatif@ac-lyon.fr' }, 'b.nominatif@ac-lyon.fr'],
      [{ account_email: ' c.seul@ac-lyon.fr ' }, 'c.seul@ac-lyon.fr'],
    ];
    for (const [values, login] of cases) {
      await school.db.execute("DELETE FROM settings WHERE key IN ('imap_password_in_keychain', 'account_imap_password', 'account_email', 'account_imap_user', 'mail_nominative_email')", []);
      client.clearSettingCache();
      for (const [k, v] of Object.entries(values)) await put(k, v);
      await put('account_imap_password', PASSWORD);
      await security.migrateImapPasswordToKeychain();
      assert.equal(real('cmd_keychain_has', { account: login }), true, login);
    }
  });

  test('rien ne bouge quand le coffre l’a déjà, ou sans adresse', async () => {
    await put('imap_password_in_keychain', '1');
    await put('account_email', 'x@ac-paris.fr');
    await put('account_imap_password', PASSWORD);
    await security.migrateImapPasswordToKeychain();
    assert.equal(stored('account_imap_password'), PASSWORD);
    await school.db.execute("DELETE FROM settings WHERE key IN ('imap_password_in_keychain', 'account_email')", []);
    client.clearSettingCache();
    await security.migrateImapPasswordToKeychain();
    assert.equal(stored('account_imap_password'), PASSWORD);
    assert.deepEqual(stackIds(), []);
  });

  test('un coffre en échec garde la copie en clair et le dit, avec la raison', async () => {
    await put('account_email', 'x@ac-paris.fr');
    await put('account_imap_password', PASSWORD);
    failSet = 'keychain write: No space left on device (os error 28)';
    await security.migrateImapPasswordToKeychain();
    assert.equal(stored('account_imap_password'), PASSWORD);
    const banner = document.getElementById('plaintextPasswordBanner');
    assert.ok(banner);
    assert.match(banner.textContent, /à l'abri\. Le disque de cet ordinateur est plein\. En attendant/);
    assert.match(banner.textContent, /Réglages › Messagerie › Boîte mail/);
    assert.ok(toasts().some((t) => t.includes("Le mot de passe de votre messagerie n'a pas pu être mis en sécurité.")));

    // Accepted but reported absent twice: no reason, the clear copy stays for the next start.
    framePage();
    failSet = null;
    hasAnswers = [false, false];
    await security.migrateImapPasswordToKeychain();
    assert.equal(stored('account_imap_password'), PASSWORD);
    assert.equal(stored('imap_password_in_keychain'), '');
    assert.match(document.getElementById('plaintextPasswordBanner').textContent, /à l'abri\. En attendant/);
    assert.deepEqual(hasAnswers, []);
  });

  test('le journal ne porte jamais le mot de passe', () => {
    assert.ok(log.tail(500).some((e) => e.message === 'IMAP password migre vers le coffre chiffre'));
    assert.equal(JSON.stringify(log.tail(500)).includes(PASSWORD), false);
  });

  test('les raisons d’un échec du coffre', () => {
    const cases = [
      ['password vide', 'Saisissez à nouveau le mot de passe de cette messagerie.'],
      ['Disk full', 'Le disque de cet ordinateur est plein.'],
      ['Read-only file system (os error 30)', 'Le dossier où Vantrel range ses données est en lecture seule.'],
      ['Permission denied (os error 13)', "Le dossier où Vantrel range ses données n'est pas accessible en écriture."],
      ['access is denied', "Le dossier où Vantrel range ses données n'est pas accessible en écriture."],
      ['autre chose', ''],
      [new Error('password vide '), ''],
    ];
    for (const [failure, reason] of cases) assert.equal(security.passwordStoreReason(failure), reason, String(failure));
  });
});

describe('le chiffrement du disque', () => {
  const OFF = 'disk\npart ext4\nloop squashfs';
  test('les réponses de lsblk, le statut gardé et le bandeau', async () => {
    const cases = [
      [OFF, 0, 'off', true],
      ['disk\npart ext4\ncrypt ext4', 0, 'on', false],
      ['disk\npart crypto_LUKS', 0, 'on', false],
      ['disk\npart encrypted', 0, 'off', true],
      ['', 0, 'unknown', false],
      [OFF, 1, 'unknown', false],
    ];
    for (const [output, status, answer, banner] of cases) {
      lsblk(output, status);
      await security.checkDiskEncryption();
      assert.equal(stored('disk_encryption_status'), answer, output);
      assert.equal(Boolean(document.getElementById('diskEncryptionBanner')), banner, output);
    }
  });

  test('un report à venir cache le bandeau ; un report passé ou illisible non', async () => {
    lsblk(OFF);
    const cases = [[String(Date.now() + 3600000), false], [String(Date.now() - 1000), true], ['bientôt', true], ['-5', true]];
    for (const [until, shown] of cases) {
      framePage();
      await put('disk_encryption_snoozed_until', until);
      await security.checkDiskEncryption();
      assert.equal(Boolean(document.getElementById('diskEncryptionBanner')), shown, until);
    }
  });

  test('« Plus tard » demande, puis reporte de 7 jours et retire le bandeau', async () => {
    lsblk(OFF);
    const now = Date.UTC(2026, 11, 15, 9);
    security.configureSecurity({ now: () => now });
    await security.checkDiskEncryption();
    const banner = document.getElementById('diskEncryptionBanner');
    assert.match(banner.textContent, /Le disque de cet ordinateur n'est pas chiffré\./);
    assert.match(banner.textContent, /Cet avertissement reste consultable dans Réglages › Application › Sécurité\./);
    banner.querySelector('[data-banner="later"]').click();
    assert.match(banner.textContent, /Masquer pendant 7 jours \?/);
    banner.querySelector('[data-banner="snooze-no"]').click();
    assert.ok(banner.querySelector('[data-banner="later"]'));
    banner.querySelector('[data-banner="later"]').click();
    banner.querySelector('[data-banner="snooze-yes"]').click();
    await until(() => !document.getElementById('securityBannerStack'));
    assert.equal(stored('disk_encryption_snoozed_until'), String(now + 7 * 86400000));
    assert.equal(document.getElementById('securityBannerStack'), null);
  });

  test('la rubrique Sécurité : « non vérifiable », puis « non chiffré » avec son report', async () => {
    lsblk('', 1);
    const panel = document.createElement('section');
    document.body.append(panel);
    panel.innerHTML = securiteHtml();
    await bindSecurite(panel).ready;
    assert.equal(panel.querySelector('[data-disk-host]').hidden, false);
    assert.match(panel.querySelector('[data-disk-state="unknown"]').textContent, /Chiffrement non vérifiable/);
    lsblk(OFF);
    await put('disk_encryption_snoozed_until', String(Date.now() + 86400000));
    panel.querySelector('[data-disk="recheck"]').click();
    const box = await until(() => panel.querySelector('[data-disk-state="off"]'));
    assert.match(box.textContent, /Disque non chiffré/);
    assert.match(box.textContent, /Le bandeau d'avertissement est reporté jusqu'au/);
    box.querySelector('[data-disk="unsnooze"]').click();
    assert.ok(await until(() => document.getElementById('diskEncryptionBanner')));
    assert.equal(count('disk_encryption_snoozed_until'), '0');
    assert.ok(await until(() => toasts().some((t) => t.includes("Avertissement réaffiché en haut de l'application."))));
    await until(() => panel.querySelector('[data-disk-state="off"]') !== box);
    assert.equal(panel.querySelector('[data-disk-snoozed]'), null);
    lsblk('crypt');
    panel.querySelector('[data-disk="recheck"]').click();
    assert.equal(await until(() => panel.querySelector('[data-disk-host]').hidden), true);
  });
});

describe('la pile des bandeaux', () => {
  test('juste après appTopBar, dans l’ordre d’affichage, une seule copie, retirée quand vide', () => {
    banners.showBackupSecretBanner({});
    banners.showDiskEncryptionBanner({ platform: 'linux' });
    banners.showBackupSecretBanner({});
    const stack = document.getElementById('securityBannerStack');
    assert.equal(document.getElementById('appTopBar').nextElementSibling, stack);
    assert.deepEqual(stackIds(), ['diskEncryptionBanner', 'backupSecretBanner']);
    assert.equal(document.querySelectorAll('#security-alert-styles').length, 1);
    assert.match(stack.textContent, /Activez le chiffrement du disque \(LUKS\)/);
    banners.hideBackupSecretBanner();
    banners.hideDiskEncryptionBanner();
    assert.equal(document.getElementById('securityBannerStack'), null);
    document.getElementById('appTopBar').remove();
    banners.showBackupDegradedBanner({ since: '2026-03-02T10:00:00' });
    assert.equal(document.body.firstElementChild.id, 'securityBannerStack');
    assert.match(document.body.textContent, /moins souvent que d'habitude depuis le 2 mars 2026/);
  });

  test('textes de la sauvegarde en retard et relance', async () => {
    const cases = [
      ['attachments', '2026-01-05', 'Votre école est enregistrée, mais pas les pièces jointes de vos messages depuis le 5 janvier 2026.'],
      ['attachments', null, 'Votre école est enregistrée, mais les pièces jointes de vos messages ne le sont pas encore.'],
      ['all', '2026-01-05', "Votre école n'a pas été enregistrée depuis le 5 janvier 2026."],
      ['all', null, "Votre école n'a encore jamais été enregistrée."],
    ];
    for (const [kind, since, title] of cases) assert.equal(banners.staleBackupTexts(kind, since)[0], title);
    let release;
    const banner = banners.showBackupStaleBanner({ kind: 'all', onRetry: () => new Promise((_, reject) => { release = reject; }) });
    const button = banner.querySelector('[data-banner="retry"]');
    button.click();
    assert.equal(button.textContent, 'Enregistrement en cours…');
    assert.equal(button.disabled, true);
    release(new Error('occupé'));
    assert.ok(await until(() => button.textContent === 'Enregistrer maintenant'));
    assert.ok(toasts().some((t) => t.includes("Vantrel n'a pas pu lancer l'enregistrement.")));
  });

  test('plateformes, noms et marches à suivre', () => {
    const cases = [
      ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', 'macos', 'FileVault', 4],
      ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'windows', 'BitLocker', 4],
      ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit', 'linux', 'le chiffrement du disque (LUKS)', 2],
      ['Mozilla/5.0 (FreeBSD)', 'unknown', 'le chiffrement du disque', 1],
    ];
    for (const [ua, kind, name, steps] of cases) {
      assert.equal(banners.platformKind(ua), kind);
      assert.equal(banners.encryptionFeatureName(kind), name);
      assert.equal(banners.howToEnable(kind).length, steps);
    }
  });
});
