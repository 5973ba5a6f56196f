// At start, a previous backup is loaded back into an empty database (a school whose file was
// lost), never over a database in service: the live data always win.
import { log } from '../../../core/log/index.js';
import { invokeCommand } from '../../../core/commands.js';
import { clearSettingCache, closeDb, initDb, setSetting, setting } from '../../../core/db/client.js';
import { callService } from '../services.js';
import { hideSplash, showSplash } from './splash.js';

const SCOPE = 'boot.autoload';
export const EMPTY_CHECK_TABLES = Object.freeze(['mails', 'mailboxes', 'contacts', 'tasks', 'students', 'classes', 'direction_journal']);

const sessionStore = () => {
  try {
    return globalThis.sessionStorage ?? null;
  } catch {
    return null;
  }
};

export async function isDbEmpty() {
  try {
    if ((await setting('first_run_completed')) === '1') return false;
    const db = await initDb();
    for (const table of EMPTY_CHECK_TABLES) {
      const rows = await db.select(`SELECT COUNT(*) AS n FROM ${table} LIMIT 1`, []);
      if (Number(rows[0]?.n) > 0) return false;
    }
    return true;
  } catch (err) {
    log.warn(SCOPE, 'isDbEmpty check failed', { error: String(err?.message ?? err) });
    return false;
  }
}

export async function forceOnboardingIfEmpty(reason) {
  try {
    if (!(await isDbEmpty())) return false;
    await setSetting(await initDb(), 'first_run_completed', '0');
    clearSettingCache('first_run_completed');
    log.info(SCOPE, 'DB vide → wizard onboarding forcé', { reason });
    return true;
  } catch (err) {
    log.warn(SCOPE, 'reset first_run_completed failed', { error: String(err?.message ?? err) });
    return false;
  }
}

async function photoUpkeep() {
  if (await isDbEmpty()) return;
  try {
    await callService('sweepOrphanPhotos');
    await callService('backfillStudentPhotoBanners');
  } catch (err) {
    log.warn(SCOPE, 'entretien des photos interrompu', { error: String(err?.message ?? err) });
  }
}

function mainEntry(health) {
  const entries = Array.isArray(health) ? health : Array.isArray(health?.entries) ? health.entries : null;
  if (!entries) return undefined;
  return entries.find((e) => e?.role === 'main') ?? null;
}

/** Answers 'skipped', 'no-backup', 'live', 'unreadable', 'cancelled', 'failed' or 'reloading'. */
export async function autoloadBackup({ reload = () => globalThis.location.reload() } = {}) {
  const store = sessionStore();
  if (store?.getItem('backup_autoloaded') === '1') {
    log.info(SCOPE, 'déjà chargé dans cette session, skip');
    await photoUpkeep();
    return 'skipped';
  }
  let main;
  try {
    main = mainEntry(await invokeCommand('backup_health_check', {}));
  } catch {
    main = undefined;
  }
  if (main === undefined) {
    log.warn(SCOPE, 'état de la sauvegarde illisible');
    return 'unreadable';
  }
  if (!main || main.present === false) {
    log.info(SCOPE, 'aucune sauvegarde précédente');
    await forceOnboardingIfEmpty('no_backup_file');
    await photoUpkeep();
    return 'no-backup';
  }
  if (!(await isDbEmpty())) {
    log.info(SCOPE, 'base déjà en service → import backup ignoré (live = source de vérité)');
    await photoUpkeep();
    return 'live';
  }
  log.info(SCOPE, 'chargement automatique de la sauvegarde');
  showSplash();
  // The PIN checked at the lock screen of this session, kept in the lock's memory only.
  let pin = (await callService('takeVerifiedPin')) || null;
  let refused = false;
  const promptCode = async () => {
    if (!refused && pin) {
      const once = pin;
      pin = null;
      refused = true;
      return once;
    }
    hideSplash();
    try {
      return await callService('askBackupCode', { refused });
    } finally {
      refused = true;
      showSplash();
    }
  };
  try {
    const imported = callService('importBackupWithPrompt', main.path, { promptCode });
    if (imported === undefined) throw new Error('import des sauvegardes indisponible');
    await imported;
  } catch (err) {
    hideSplash();
    if (err?.message === 'CANCELLED') {
      log.info(SCOPE, 'déverrouillage de la sauvegarde annulé');
      await forceOnboardingIfEmpty('pin_cancelled');
      return 'cancelled';
    }
    log.error(SCOPE, err, { detail: 'import failed' });
    await forceOnboardingIfEmpty('import_failed');
    return 'failed';
  }
  try {
    await closeDb();
  } catch (err) {
    log.warn(SCOPE, 'fermeture post-import échouée', { error: String(err?.message ?? err) });
  }
  store?.setItem('skip_lock_once', '1');
  store?.setItem('backup_autoloaded', '1');
  reload();
  return 'reloading';
}
