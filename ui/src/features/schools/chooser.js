// "Mes écoles": the schools kept on this computer, to open, rename, delete or add one, or to
// open a backup as a new school. Three modes, fixed when it opens: normal (the menu, the
// start-up request), lock (from the lock screen: opening only) and home (instead of the
// first-run configuration: not closable). Every change goes through the switching module.
import { invokeCommand } from '../../core/commands.js';
import { closeDb } from '../../core/db/client.js';
import { log } from '../../core/log/index.js';
import { confirmModal, createModal, esc, promptText, renderIcon, toast, toastError } from '../../shared/kit/index.js';
import { service } from '../shell/services.js';
import {
  asError, createBlankSchoolAndSwitch, importBackupAsNewSave, IMPORT_FAILED, markSchoolChooserRequested,
  switchSchoolAndReload,
} from './switching.js';

export const SCHOOL_CREATE_ID = 'onbCreateNew';
export const SCHOOL_CREATE_LABEL = 'Configurer une nouvelle école';
export const SCHOOL_IMPORT_ID = 'onbOpenExisting';
export const SCHOOL_IMPORT_LABEL = 'Ouvrir une sauvegarde';
export const NEW_SCHOOL_NAME = 'Nouvelle école';
const SCOPE = 'saves';
const MIB = 1048576;

const trimmed = (v) => (typeof v === 'string' ? v.trim() : '');

export function displayName(space) {
  return trimmed(space?.school_name) || trimmed(space?.name) || 'École sans nom';
}

const registryName = (space) => trimmed(space?.name) || 'École sans nom';

/** The school name proposed for a backup file. */
export function nameFromFile(path) {
  const last = String(path ?? '').split(/[/\\]/).pop() ?? '';
  const name = last.replace(/\.vantrel$/i, '').replace(/^vantrel[-_]?/i, '').trim();
  return name || 'École ouverte depuis un fichier';
}

/** "École vide", "{n} Ko" or "{n} Mo" for a database size in bytes. */
export function sizeLine(bytes) {
  if (typeof bytes !== 'number' || !Number.isFinite(bytes) || !(bytes > 0)) return 'École vide';
  if (bytes >= MIB) {
    const mib = bytes / MIB;
    return `${mib < 10 ? mib.toFixed(1) : Math.round(mib).toString()} Mo`;
  }
  return `${Math.max(1, Math.round(bytes / 1024))} Ko`;
}

export function openingLine(space) {
  if (space?.is_active) return 'Ouverte maintenant';
  const at = space?.last_opened_at;
  if (at === null || at === undefined || at === '') return 'Jamais ouverte';
  const d = new Date(at);
  if (Number.isNaN(d.getTime())) return '—';
  return `Dernière ouverture : ${d.toLocaleDateString('fr-FR', { day: 'numeric', month: 'long', year: 'numeric' })}`;
}

const lastOpened = (s) => (typeof s?.last_opened_at === 'string' ? s.last_opened_at : '');

/** The spaces shown: configured true or unknown, the active one first, then the most recent. */
export function visibleSpaces(list) {
  return list.filter((s) => s?.configured !== false).sort((a, b) => {
    if (Boolean(a.is_active) !== Boolean(b.is_active)) return a.is_active ? -1 : 1;
    const x = lastOpened(a);
    const y = lastOpened(b);
    if (x === y) return 0;
    return x < y ? 1 : -1;
  });
}

export function schoolActionsHtml({ createDesc = '', importDesc = '', primary } = {}) {
  const card = (id, icon, label, desc, isPrimary) => `<button type="button" id="${id}" class="school-action-card${isPrimary ? ' is-primary' : ''}">
      <span class="school-action-card__icon">${renderIcon(icon)}</span>
      <span class="school-action-card__texts"><strong>${esc(label)}</strong><span>${desc}</span></span></button>`;
  return `<div class="school-actions">${card(SCHOOL_CREATE_ID, 'sparkle', SCHOOL_CREATE_LABEL, createDesc, primary === 'create')}${card(SCHOOL_IMPORT_ID, 'folder-open', SCHOOL_IMPORT_LABEL, importDesc, primary === 'import')}</div>`;
}

function cardHtml(space, mode) {
  const home = mode === 'home';
  const lockMode = mode === 'lock';
  const title = lockMode ? registryName(space) : displayName(space);
  const active = Boolean(space.is_active);
  let main;
  if (active && home) main = `<button type="button" class="btn primary" data-action="enter">Continuer</button>`;
  else if (active) main = `<button type="button" class="btn" data-action="open" disabled>Ouvrir</button><span class="badge badge--success">${renderIcon('check')} Ouverte</span>`;
  else main = `<button type="button" class="btn primary" data-action="open">Ouvrir</button>`;
  const tools = lockMode ? '' : `<button type="button" class="btn ghost" data-action="rename">Renommer</button><button type="button" class="btn ghost danger" data-action="delete">Supprimer</button>`;
  return `<li class="school-card${active ? ' is-active' : ''}" data-space-id="${esc(space.id)}">
    <div class="school-card__texts"><strong class="school-card__title">${esc(title)}</strong>
    <span class="school-card__detail">${esc(`${openingLine(space)} · ${sizeLine(space.db_size)}`)}</span></div>
    <div class="school-card__actions">${main}${tools}</div></li>`;
}

function footerHtml(mode) {
  if (mode === 'lock') {
    return `<p class="school-note">${renderIcon('shield')} Vous pouvez <strong>ouvrir</strong> une autre école. Renommer, supprimer ou ajouter une école demande d'abord le code de l'école verrouillée.</p>`;
  }
  const home = mode === 'home';
  const actions = schoolActionsHtml({
    createDesc: esc(home
      ? 'Renseignez son nom et son adresse ; la messagerie et les élèves viendront quand vous serez prêt.'
      : 'Vous repartez d\'une école vierge. Celles ci-dessus ne sont pas touchées.'),
    importDesc: 'Un fichier <code>.vantrel</code> venu d\'un autre poste, d\'une clé USB ou d\'un disque externe.',
    primary: home ? 'create' : undefined,
  });
  const note = home ? `<p class="school-note">${renderIcon('shield')} Les données de votre école restent sur cet ordinateur : rien n'est envoyé ailleurs.</p>` : '';
  return actions + note;
}

async function openSpace(space) {
  const ok = await confirmModal({
    title: 'Ouvrir cette école',
    message: `L'application va se recharger sur « ${space.name} ».\n\nL'école en cours reste intacte : vous pourrez la rouvrir à tout moment depuis ce même écran.`,
    okLabel: 'Ouvrir',
    cancelLabel: 'Annuler',
  });
  if (!ok) return;
  const result = await switchSchoolAndReload(async () => {
    await invokeCommand('spaces_switch', { id: space.id });
    await closeDb().catch(() => {});
  }, { skipLock: false });
  if (result?.error) toastError("Impossible d'ouvrir cette école.", result.error, { scope: SCOPE });
}

async function enterSpace() {
  const result = await switchSchoolAndReload(async () => {}, { skipLock: false });
  if (result?.error) toastError('Impossible de revenir à cette école.', result.error, { scope: SCOPE });
}

async function renameSpace(space) {
  const text = await promptText({
    title: "Renommer l'école",
    label: "Nom de l'école",
    value: space.name ?? '',
    okLabel: 'Renommer',
    validate: (t) => (t.trim().length < 2 ? "Donnez un nom d'au moins deux caractères." : null),
  });
  if (!text) return false;
  try {
    await invokeCommand('spaces_rename', { id: space.id, name: text.trim() });
  } catch (err) {
    toastError('Le renommage a échoué.', err, { scope: SCOPE });
  }
  return true;
}

const deleteMessage = (space) => `« ${displayName(space)} » et toutes ses données — y compris ses sauvegardes automatiques — seront placées dans la corbeille de votre ordinateur.\n\nVous pourrez les récupérer depuis la corbeille tant que vous ne l'aurez pas vidée.`;
const OPEN_DELETE_FAILED = 'La suppression a échoué : votre école est restée ouverte.';

/** The space that takes over from a deleted open school: the most recently opened other one. */
export function successorOf(space, list) {
  let best = null;
  for (const other of list) {
    if (!other || other.id === space.id) continue;
    if (!best || lastOpened(other) > lastOpened(best)) best = other;
  }
  return best;
}

async function deleteSpace(space, list) {
  const ok = await confirmModal({
    title: "Supprimer l'école",
    message: deleteMessage(space),
    okLabel: 'Mettre à la corbeille',
    cancelLabel: 'Annuler',
    danger: true,
  });
  if (!ok) return false;
  if (!space.is_active) {
    try {
      await invokeCommand('spaces_delete', { id: space.id });
      toast.success(`« ${displayName(space)} » mise à la corbeille.`);
    } catch (err) {
      toastError('La suppression a échoué.', err, { scope: SCOPE });
    }
    return true;
  }
  let successor = successorOf(space, list);
  if (!successor) {
    try {
      successor = await invokeCommand('spaces_create', { name: NEW_SCHOOL_NAME });
    } catch (err) {
      toastError(OPEN_DELETE_FAILED, err, { scope: SCOPE });
      return false;
    }
  }
  const result = await switchSchoolAndReload(async () => {
    await invokeCommand('spaces_switch', { id: successor.id });
    await closeDb().catch(() => {});
    try {
      await invokeCommand('spaces_delete', { id: space.id });
    } catch (err) {
      await invokeCommand('spaces_switch', { id: space.id }).catch(() => {});
      throw err;
    }
    markSchoolChooserRequested();
  }, { skipLock: false });
  if (result?.error) toastError(OPEN_DELETE_FAILED, result.error, { scope: SCOPE });
  return true;
}

async function configureNewSchool() {
  const ok = await confirmModal({
    title: SCHOOL_CREATE_LABEL,
    message: "L'application va relancer la configuration, comme au premier lancement.\n\nVos écoles actuelles ne sont pas effacées : elles restent dans cette liste, et vous pourrez y revenir à tout moment.",
    okLabel: SCHOOL_CREATE_LABEL,
    cancelLabel: 'Annuler',
  });
  if (!ok) return;
  const result = await createBlankSchoolAndSwitch(NEW_SCHOOL_NAME);
  if (result?.error) toastError("L'opération a échoué. Réessayez.", result.error, { scope: SCOPE });
}

async function openBackupAsNewSchool() {
  const path = await invokeCommand('plugin:dialog|open', {
    title: 'Ouvrir une sauvegarde Vantrel',
    multiple: false,
    filters: [{ name: 'Sauvegarde Vantrel', extensions: ['vantrel'] }],
  });
  if (typeof path !== 'string' || !path) return false;
  const name = await promptText({
    title: 'Ouvrir une sauvegarde',
    label: "Nom de l'école ainsi ouverte",
    value: nameFromFile(path),
    hint: 'Elle s\'ajoutera à votre liste sans toucher aux autres.',
    okLabel: 'Ouvrir',
    validate: (t) => {
      const n = t.trim().length;
      if (n < 2) return "Donnez un nom d'au moins deux caractères.";
      if (n > 60) return 'Le nom ne peut pas dépasser 60 caractères.';
      return null;
    },
  });
  if (!name) return false;
  await importBackupAsNewSave(path, name.trim());
  return true;
}

/**
 * Opens the chooser; resolves with the modal once its list is drawn. `fromLock`: lock mode;
 * `home`: home mode; `onClose` runs when a closable chooser closes.
 */
export async function openSaveManager({ fromLock = false, home = false, onClose } = {}) {
  const mode = home ? 'home' : fromLock ? 'lock' : 'normal';
  let leaving = false;
  const modal = createModal({
    id: 'saveManager',
    title: 'Mes écoles',
    subtitle: home ? 'Ouvrez une école, ou configurez-en une nouvelle.' : 'Chaque école a ses élèves, ses mails, ses documents et ses réglages.',
    icon: 'school',
    width: '680px',
    backdrop: home ? 'inert' : 'close',
    onClose: () => {
      modal.overlay.remove();
      if (home) {
        if (!leaving) openSaveManager({ home: true }).catch((err) => log.error('saves', err));
        return;
      }
      try {
        onClose?.();
      } catch (err) {
        log.error('saves', err);
      }
    },
  });
  modal.overlay.dataset.mode = mode;
  if (home) modal.head.querySelector('.ep-modal-close')?.remove();
  modal.body.classList.add('save-manager');

  let list = [];
  const draw = async () => {
    try {
      const answer = await invokeCommand('spaces_list', {});
      list = Array.isArray(answer) ? answer : [];
    } catch (err) {
      log.error('saves.list', asError(err));
      modal.body.innerHTML = `<p class="save-manager__error">${esc("La liste de vos écoles n'a pas pu être chargée.")}</p>`;
      return;
    }
    const shown = visibleSpaces(list);
    modal.body.innerHTML = `<ul class="school-list">${shown.map((s) => cardHtml(s, mode)).join('')}</ul>${footerHtml(mode)}`;
  };

  modal.body.addEventListener('click', async (event) => {
    const target = event.target.closest?.('button');
    if (!target || !modal.body.contains(target) || target.disabled) return;
    const action = target.dataset.action;
    const space = list.find((s) => s.id === target.closest('[data-space-id]')?.dataset.spaceId);
    if (mode === 'lock' && action !== 'open') return;
    try {
      if (action === 'open' && space) await openSpace(space);
      else if (action === 'enter' && space) await enterSpace();
      else if (action === 'rename' && space) {
        if (await renameSpace(space)) await draw();
      } else if (action === 'delete' && space) {
        if (await deleteSpace(space, list)) await draw();
      } else if (target.id === SCHOOL_CREATE_ID) {
        if (home) {
          leaving = true;
          try {
            modal.close();
            const start = service('showOnboardingWizard');
            if (!start) throw new Error('configuration indisponible');
            await start({ welcome: true });
          } catch (err) {
            toastError("La configuration n'a pas pu s'ouvrir.", err, { scope: SCOPE });
          }
        } else await configureNewSchool();
      } else if (target.id === SCHOOL_IMPORT_ID) {
        try {
          if (home) {
            const restore = service('openExistingBackup');
            if (!restore) throw new Error('restauration indisponible');
            await restore();
          } else if (await openBackupAsNewSchool()) await draw();
        } catch (err) {
          toastError(IMPORT_FAILED, err, { scope: SCOPE });
        }
      }
    } catch (err) {
      log.error(SCOPE, asError(err), { action: action ?? target.id });
    }
  });

  await draw();
  return modal;
}
