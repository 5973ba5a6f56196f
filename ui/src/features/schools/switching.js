// Every change of the open school ends in a full reload once the database is closed: the
// page is made inert, the compose window is asked to let go, the background work is paused,
// the action runs, and only a few session-storage requests cross the reload. A failed action
// leaves the page as it was, with every paused activity running again.
import { invokeCommand } from '../../core/commands.js';
import { closeDb, initDb } from '../../core/db/client.js';
import { log } from '../../core/log/index.js';
import { createModal, esc, renderIcon, toast, toastError } from '../../shared/kit/index.js';
import { canLeaveCompose } from '../shell/leaveGuard.js';
import { service } from '../shell/services.js';
import { pauseBackgroundWork, resumeBackgroundWork } from './pauses.js';
import { canonicalizeBackupCode } from './backupKey.js';
import { safeSession } from './pageSupport.js';

export const EXIT_REFUSED = 'La sortie est annulée. Une saisie ou une opération reste en attente.';
export const IMPORT_FAILED = "L'ouverture de cette sauvegarde a échoué.";
export const CREATE_FAILED = "La création de l'école a échoué.";
export const SWITCH_BACK_FAILED = "L'ouverture a échoué et l'école précédente n'a pas pu être rouverte. Redémarrez l'application, puis choisissez-la dans « Changer d'école ».";
export const BACKUPS_UNAVAILABLE = 'La restauration des sauvegardes n’est pas disponible dans cette version.';
export const CHOOSER_REQUEST_KEY = 'school_chooser_requested';
export const SETUP_REQUEST_KEY = 'school_setup_requested';
export const SKIP_LOCK_KEY = 'skip_lock_once';

const deps = {
  reload: () => globalThis.location.reload(),
  storage: () => globalThis.sessionStorage ?? null,
};

/** Replaces the page reload and the session storage (tests). */
export function configureSwitching({ reload, storage } = {}) {
  if (reload !== undefined) deps.reload = reload;
  if (storage !== undefined) deps.storage = storage;
}

export const asError = (err) => (err instanceof Error ? err : new Error(typeof err === 'string' ? err : String(err?.message ?? err)));
const errorText = (err) => String(err?.message ?? err);

const session = safeSession(() => deps.storage());

function mark(key) {
  if (!session.set(key, '1')) log.warn('saves', 'demande non mémorisée', { key });
}

function consume(key) {
  const set = session.get(key) === '1';
  session.remove(key);
  return set;
}

export const markSchoolChooserRequested = () => mark(CHOOSER_REQUEST_KEY);
export const consumeSchoolChooserRequest = () => consume(CHOOSER_REQUEST_KEY);
export const markSchoolSetupRequested = () => mark(SETUP_REQUEST_KEY);
export const consumeSchoolSetupRequest = () => consume(SETUP_REQUEST_KEY);

const body = () => globalThis.document?.body ?? null;

/** Makes the page take input again after an exit that did not happen. */
export function releaseExit() {
  const b = body();
  if (b) b.inert = false;
}

/**
 * Before the page is left for good (a change of school, a restart for an update): the page
 * takes no input, and the compose window saves or keeps what is pending. Resolves with a
 * handle whose `release()` gives the page back when the exit does not happen; a refusal
 * rejects with EXIT_REFUSED and leaves the page responsive.
 */
export async function prepareExit() {
  const b = body();
  if (b) b.inert = true;
  let allowed;
  try {
    allowed = await canLeaveCompose();
  } catch (err) {
    releaseExit();
    throw asError(err);
  }
  if (!allowed) {
    releaseExit();
    log.warn('saves', EXIT_REFUSED);
    throw new Error(EXIT_REFUSED);
  }
  // The caller releases the page through it when the exit is called off.
  return { release: releaseExit };
}

/**
 * Runs `action` and reloads the page. Resolves with {error} only when no reload happened;
 * with `skipLock` the next start keeps the lock screen closed once.
 */
export async function switchSchoolAndReload(action, { skipLock = true } = {}) {
  try {
    await prepareExit();
  } catch (err) {
    return { error: asError(err) };
  }
  const paused = await pauseBackgroundWork();
  try {
    if (typeof action === 'function') await action();
  } catch (err) {
    releaseExit();
    await resumeBackgroundWork(paused);
    return { error: asError(err) };
  }
  if (skipLock) mark(SKIP_LOCK_KEY);
  try {
    await deps.reload();
  } catch (err) {
    releaseExit();
    throw asError(err);
  }
  return new Promise(() => {});
}

async function closeQuietly() {
  try {
    await closeDb();
  } catch {
    // the next start opens it again
  }
}

async function activeSpaceId() {
  try {
    const list = await invokeCommand('spaces_list', {});
    return (Array.isArray(list) ? list.find((s) => s?.is_active)?.id : null) ?? 'default';
  } catch {
    return 'default';
  }
}

// The restore of the backups area into the active space, asking for the key when needed.
async function restoreInto(path) {
  const restore = service('importBackupWithPrompt');
  if (!restore) throw new Error(BACKUPS_UNAVAILABLE);
  await restore(path, { promptCode: ({ refused = false } = {}) => promptBackupKey({ retry: refused }) });
}

/** Adds a school, restores the backup into it and reloads; resolves with {error} on failure. */
export async function importBackupAsNewSave(path, name, { skipLock = true } = {}) {
  const previous = await activeSpaceId();
  let created;
  try {
    created = await invokeCommand('spaces_create', { name: String(name ?? '').trim(), nameCustom: true });
  } catch (err) {
    toastError(CREATE_FAILED, err, { scope: 'saves' });
    return { error: asError(err) };
  }
  let switchBackFailed = false;
  const result = await switchSchoolAndReload(async () => {
    try {
      await invokeCommand('spaces_switch', { id: created.id });
      await restoreInto(path);
    } catch (err) {
      try {
        await invokeCommand('spaces_switch', { id: previous });
      } catch {
        switchBackFailed = true;
      }
      try {
        await invokeCommand('spaces_delete', { id: created.id });
      } catch (deleteErr) {
        log.warn('saves.import', 'école vide non supprimée après un échec', { id: created.id, error: errorText(deleteErr) });
      }
      throw err;
    }
    toast.success(`École « ${created.name} » ouverte.`);
    await closeQuietly();
    try {
      const db = await initDb();
      await db.execute("UPDATE settings SET value = '' WHERE key = 'current_backup_path'", []);
    } catch (err) {
      log.warn('saves.import', 'chemin de sauvegarde hérité non réinitialisé', { error: errorText(err) });
    }
    await closeQuietly();
  }, { skipLock });
  if (result?.error) {
    if (switchBackFailed) toastError(SWITCH_BACK_FAILED, result.error, { scope: 'saves' });
    else if (result.error.message !== 'CANCELLED') toastError(IMPORT_FAILED, result.error, { scope: 'saves' });
  }
  return result;
}

/** Adds an empty school, makes it active, asks for the first-run configuration and reloads. */
export function createBlankSchoolAndSwitch(name, { skipLock = true } = {}) {
  return switchSchoolAndReload(async () => {
    const created = await invokeCommand('spaces_create', { name });
    await invokeCommand('spaces_switch', { id: created.id });
    await closeQuietly();
    markSchoolSetupRequested();
  }, { skipLock });
}

/** Warns, without blocking, when a connected address is already used by another school. */
export async function warnMailAccountConflict(email) {
  const address = String(email ?? '').trim();
  if (!address) return;
  try {
    const name = await invokeCommand('spaces_mail_account_conflict', { email: address });
    if (name) toast.warn(`Cette adresse est déjà connectée à une autre école dans Vantrel (« ${name} »). Si ce n'est pas volontaire, retirez le doublon depuis « Mes écoles ».`);
  } catch (err) {
    log.warn('onboarding.mail', 'spaces_mail_account_conflict failed', { error: errorText(err) });
  }
}

const BAD_KEY = "Cette sauvegarde ne s'ouvre pas avec ces informations. Vérifiez l'adresse, puis le code.";

async function deriveKey(email, secret) {
  try {
    return await invokeCommand('cmd_backup_key_derive', { email, secret });
  } catch (err) {
    log.warn('backup.import', 'dérivation de la clé impossible', { error: errorText(err) });
    return null;
  }
}

/** The candidate keys of a typed address and code, in the order they are tried. */
export async function backupKeyCandidates(email, code) {
  const candidates = [];
  const typed = await deriveKey(email, code);
  if (typed) candidates.push(typed);
  const canonical = canonicalizeBackupCode(code);
  if (canonical && canonical !== code) {
    const normalised = await deriveKey(email, canonical);
    if (normalised) candidates.push(normalised);
  }
  candidates.push(code);
  return candidates;
}

/**
 * The backup-key prompt of a backup opened as a new school: answers the candidate keys, or
 * null when the user gave up.
 */
export function promptBackupKey({ retry = false } = {}) {
  return new Promise((resolve) => {
    let settled = false;
    const finish = (value) => {
      if (settled) return;
      settled = true;
      resolve(value);
    };
    const modal = createModal({
      id: 'backupKeyModal',
      title: 'Ouvrir cette sauvegarde',
      icon: 'shield',
      subtitle: 'Indiquez votre adresse académique et votre code de sauvegarde.',
      width: '480px',
      backdrop: 'inert',
      onClose: () => finish(null),
    });
    modal.body.innerHTML = `
      <label class="field"><span class="field__label">Votre adresse académique</span>
        <input class="input" id="bkKeyEmail" type="email" autocomplete="off" placeholder="prenom.nom@ac-academie.fr">
        <span class="field__hint">Celle que vous utilisiez quand cette sauvegarde a été faite.</span></label>
      <label class="field"><span class="field__label">Code de sauvegarde</span>
        <input class="input" id="bkKeySecret" type="password" autocomplete="off" placeholder="XXXX-XXXX-XXXX">
        <span class="field__hint">${esc("Le code que Vantrel vous a donné. Si cette sauvegarde est plus ancienne, entrez la phrase de secours que vous aviez choisie — ou, plus ancienne encore, votre code à quatre chiffres.")}</span></label>
      <p class="field__error" id="bkKeyErr" role="alert"${retry ? '' : ' hidden'}>${retry ? esc(BAD_KEY) : ''}</p>`;
    const $ = (id) => modal.body.querySelector(`#${id}`);
    const cancel = modal.card.ownerDocument.createElement('button');
    cancel.type = 'button';
    cancel.className = 'btn ghost';
    cancel.textContent = 'Annuler';
    const ok = modal.card.ownerDocument.createElement('button');
    ok.type = 'button';
    ok.className = 'btn primary';
    ok.innerHTML = `${renderIcon('shield')}<span>Ouvrir</span>`;
    modal.foot.append(cancel, ok);
    cancel.addEventListener('click', () => {
      finish(null);
      modal.close();
    });
    let busy = false;
    const submit = async () => {
      if (busy) return;
      const email = $('bkKeyEmail').value.trim();
      const code = $('bkKeySecret').value;
      if (!email || !code) {
        $('bkKeyErr').textContent = 'Indiquez votre adresse et votre code de sauvegarde.';
        $('bkKeyErr').hidden = false;
        (email ? $('bkKeySecret') : $('bkKeyEmail')).focus();
        return;
      }
      busy = true;
      const candidates = await backupKeyCandidates(email, code);
      finish(candidates);
      modal.close();
    };
    ok.addEventListener('click', submit);
    modal.body.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && !e.isComposing) {
        e.preventDefault();
        submit();
      }
    });
  });
}
