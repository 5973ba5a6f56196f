// One table of actions for the native application menu and the top bar's menu, and the
// opening of a backup file named on the command line.
import { log } from '../../../core/log/index.js';
import { listen } from '../../../core/native/index.js';
import { confirmModal, toastError } from '../../../shared/kit/index.js';
import { callService, service } from '../services.js';
import { openPdfBench } from '../fullFrame/pdfBench.js';

async function run(scope, name, ...args) {
  try {
    const fn = service(name);
    if (!fn) throw new Error('Cette fonction n’est pas encore disponible dans cette version.');
    await fn(...args);
  } catch (err) {
    log.error(scope, err);
  }
}

/** Action id → handler without arguments. */
export const menuActions = {
  'school.config': () => run('menu.school.config', 'openSettingsSection', 'identite'),
  'backup.open': () => run('menu.saves.open', 'openSaveManager', {}),
  'backup.copy': () => run('menu.backup.export', 'exportSchoolCopy'),
  'help.report': () => run('menu.help.report', 'reportProblem'),
  // "À propos" is a block of the settings' help section.
  'help.about': () => run('menu.help.about', 'openSettingsSection', 'aide'),
  dev_pdf_bench: () => openPdfBench(),
};

export async function dispatchMenuAction(id) {
  const handler = Object.hasOwn(menuActions, id) ? menuActions[id] : null;
  if (!handler) {
    log.warn('menu.dispatch', 'aucun handler', { id });
    return false;
  }
  try {
    await handler();
  } catch (err) {
    log.error('menu.dispatch', err, { id });
  }
  return true;
}

/** The last segment of a path, split on "/" or "\". */
export const fileNameOf = (path) => String(path ?? '').split(/[/\\]/).filter(Boolean).pop() ?? '';

/** Asks before adding a backup named on the command line as a new school; the open one is never touched. */
export async function openBackupFile(path) {
  const name = fileNameOf(path);
  const ok = await confirmModal({
    title: 'Ouvrir cette sauvegarde',
    message: `« ${name} » sera ajoutée à vos écoles, sans toucher à celle qui est ouverte.\n\nL'application se rechargera ensuite sur l'école ainsi ouverte.`,
    okLabel: 'Ouvrir',
    cancelLabel: 'Annuler',
  });
  if (!ok) return false;
  try {
    const importer = service('importBackupAsNewSave');
    if (!importer) throw new Error('L’ajout d’une école depuis une sauvegarde n’est pas encore disponible.');
    const schoolName = (await callService('nameFromFile', path)) || name.replace(/\.vantrel$/i, '');
    await importer(path, schoolName);
    return true;
  } catch (err) {
    toastError('L\'ouverture de cette sauvegarde a échoué.', err, { scope: 'menu', toastOpts: { detail: String(err?.message ?? err) } });
    return false;
  }
}

/** Listens to the native "menu" and "open-backup-file" events and to the top bar's "app-menu-action". */
export function installMenuListeners(win = globalThis.window) {
  win.addEventListener('app-menu-action', (event) => dispatchMenuAction(event.detail));
  listen('menu', ({ payload }) => dispatchMenuAction(payload)).catch((err) => log.error('menu.listen', err));
  listen('open-backup-file', ({ payload }) => openBackupFile(payload)).catch((err) => log.error('menu.openBackupFile', err));
}
