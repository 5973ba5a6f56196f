// The security checks of every start: a mailbox password left in clear by an older version
// moves into the credential store, and the disk's encryption is asked of the system, with a
// banner when it is off (which the user can put off for 7 days).
import { invokeCommand } from '../../core/commands.js';
import { clearSettingCache, initDb, setSetting, setting } from '../../core/db/client.js';
import { log } from '../../core/log/index.js';
import { toast } from '../../shared/kit/index.js';
import { hideDiskEncryptionBanner, showDiskEncryptionBanner, showPlaintextPasswordBanner } from './banners.js';

export const DISK_STATUS_KEY = 'disk_encryption_status';
export const DISK_SNOOZE_KEY = 'disk_encryption_snoozed_until';
export const DISK_SNOOZE_DAYS = 7;
export const KEYCHAIN_RECHECK_MS = 500;
const DAY_MS = 86400000;
export const PLAINTEXT_WARNING = "Le mot de passe de votre messagerie n'a pas pu être mis en sécurité. Ouvrez Réglages › Messagerie › Boîte mail, puis « Modifier la connexion », pour l'enregistrer à nouveau.";

const deps = { now: () => Date.now(), sleep: (ms) => new Promise((resolve) => setTimeout(resolve, ms)) };

/** Replaces the clock and the pause between the two store checks (tests). */
export function configureSecurity({ now, sleep } = {}) {
  if (now !== undefined) deps.now = now;
  if (sleep !== undefined) deps.sleep = sleep;
}

const errorText = (err) => String(err?.message ?? err);
const text = async (key) => String((await setting(key)) ?? '');

/** The user's reason for a failure of the password store, or '' when none applies. */
export function passwordStoreReason(failure) {
  const lower = errorText(failure ?? '').toLowerCase();
  if (lower === 'password vide') return 'Saisissez à nouveau le mot de passe de cette messagerie.';
  if (['no space left', 'os error 28', 'disk full'].some((w) => lower.includes(w))) return 'Le disque de cet ordinateur est plein.';
  if (['read-only', 'os error 30'].some((w) => lower.includes(w))) return "Le dossier où Vantrel range ses données est en lecture seule.";
  if (['permission denied', 'access is denied', 'os error 13', 'os error 5'].some((w) => lower.includes(w))) {
    return "Le dossier où Vantrel range ses données n'est pas accessible en écriture.";
  }
  return '';
}

function warnUnprotected(failure) {
  const reason = failure === undefined ? '' : passwordStoreReason(failure);
  try {
    showPlaintextPasswordBanner({ reason });
  } catch (err) {
    log.warn('security.plaintextPassword', 'bandeau non affiché', { error: errorText(err) });
  }
  toast.warn(PLAINTEXT_WARNING);
}

/**
 * The login the mailbox uses, under which its password is stored and looked up again by the
 * mail commands: the IMAP user name when set, else the nominative address, else the account.
 */
export async function mailboxLogin() {
  for (const key of ['account_imap_user', 'mail_nominative_email', 'account_email']) {
    const value = (await text(key)).trim();
    if (value) return value;
  }
  return '';
}

async function inStore(account) {
  try {
    return (await invokeCommand('cmd_keychain_has', { account })) === true;
  } catch (err) {
    log.warn('security.keychain', 'cmd_keychain_has failed', { error: errorText(err) });
    return false;
  }
}

export async function migrateImapPasswordToKeychain() {
  try {
    if ((await text('imap_password_in_keychain')) === '1') return;
    const password = await text('account_imap_password');
    if (!password) return;
    const email = (await text('account_email')).trim();
    if (!email) return;
    const account = await mailboxLogin();
    try {
      await invokeCommand('cmd_keychain_set', { account, password });
    } catch (err) {
      log.warn('security.migration', 'coffre set failed; password laisse en settings', { error: errorText(err) });
      warnUnprotected(err);
      return;
    }
    if (!(await inStore(account))) {
      await deps.sleep(KEYCHAIN_RECHECK_MS);
      if (!(await inStore(account))) {
        log.warn('security.migration', 'coffre set OK mais has=false — retry au prochain boot');
        warnUnprotected();
        return;
      }
    }
    let db;
    try {
      db = await initDb();
      await db.execute("DELETE FROM settings WHERE key = 'account_imap_password'", []);
      await setSetting(db, 'imap_password_in_keychain', '1');
      clearSettingCache('account_imap_password');
      clearSettingCache('imap_password_in_keychain');
      log.info('security.migration', 'IMAP password migre vers le coffre chiffre', { email });
    } catch (err) {
      log.warn('security.migration', 'purge du mot de passe en clair échouée', { error: errorText(err) });
      warnUnprotected(err);
      return;
    }
    // The deleted row must not linger in free pages, nor in the write-ahead log.
    try {
      await db.execute('VACUUM', []);
      await db.execute('PRAGMA wal_checkpoint(TRUNCATE)', []);
    } catch (err) {
      log.warn('security.migration', 'VACUUM apres purge echoue (benin)', { error: errorText(err) });
    }
  } catch (err) {
    log.warn('security.migration', 'migration interrompue', { error: errorText(err) });
  }
}

const STATUSES = ['on', 'off', 'unknown'];
const asStatus = (value) => (STATUSES.includes(value) ? value : 'unknown');

export async function readDiskEncryptionStatus() {
  let answer;
  try {
    answer = await invokeCommand('cmd_disk_encryption_status', {});
  } catch (err) {
    log.warn('security.diskEncryption', 'statut indisponible', { error: errorText(err) });
    return 'unknown';
  }
  const status = answer === 'on' || answer === 'off' ? answer : 'unknown';
  try {
    await setSetting(await initDb(), DISK_STATUS_KEY, status);
    clearSettingCache(DISK_STATUS_KEY);
  } catch {
    // the stored status is only a reminder
  }
  return status;
}

export async function getStoredDiskEncryptionStatus() {
  try {
    return asStatus(await text(DISK_STATUS_KEY));
  } catch {
    return 'unknown';
  }
}

export async function getDiskAlertSnoozedUntil() {
  try {
    const value = Number((await text(DISK_SNOOZE_KEY)).trim() || NaN);
    return Number.isFinite(value) && value > 0 ? value : 0;
  } catch {
    return 0;
  }
}

export async function snoozeDiskAlert(days = DISK_SNOOZE_DAYS) {
  await setSetting(await initDb(), DISK_SNOOZE_KEY, String(deps.now() + days * DAY_MS));
  clearSettingCache(DISK_SNOOZE_KEY);
}

export async function clearDiskAlertSnooze() {
  try {
    const db = await initDb();
    await db.execute('DELETE FROM settings WHERE key = $1', [DISK_SNOOZE_KEY]);
  } catch {
    // an old put-off runs out by itself
  }
  clearSettingCache(DISK_SNOOZE_KEY);
}

export async function checkDiskEncryption() {
  try {
    const status = await readDiskEncryptionStatus();
    if (status !== 'off') {
      hideDiskEncryptionBanner();
      return;
    }
    const until = await getDiskAlertSnoozedUntil();
    if (until > deps.now()) {
      log.info('security.diskEncryption', 'disque non chiffré — avertissement reporté', { until });
      return;
    }
    showDiskEncryptionBanner({ snoozeDays: DISK_SNOOZE_DAYS, onSnooze: () => snoozeDiskAlert(DISK_SNOOZE_DAYS) });
  } catch (err) {
    log.warn('security.diskEncryption', 'vérification du disque interrompue', { error: errorText(err) });
  }
}
