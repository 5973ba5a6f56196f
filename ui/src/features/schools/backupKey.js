// The backup code of the installation as the lock needs it: is one set, what is it, and its
// canonical form (twelve characters of the alphabet in three groups of four). The backup
// area extends this module with its own dialogs.
import { invokeCommand } from '../../core/commands.js';
import { log } from '../../core/log/index.js';

export const BACKUP_CODE_ALPHABET = '23456789ABCDEFGHJKMNPQRSTVWXYZ';
const CANONICAL = new RegExp(`^[${BACKUP_CODE_ALPHABET}]{4}-[${BACKUP_CODE_ALPHABET}]{4}-[${BACKUP_CODE_ALPHABET}]{4}$`);
const TWELVE = new RegExp(`^[${BACKUP_CODE_ALPHABET}]{12}$`);

export const isBackupCode = (text) => typeof text === 'string' && CANONICAL.test(text);

/** The canonical form of a typed code, or '' when it is not twelve characters of the alphabet. */
export function canonicalizeBackupCode(text) {
  const bare = String(text ?? '').toUpperCase().replace(/[\s.-]+/g, '');
  if (!TWELVE.test(bare)) return '';
  return `${bare.slice(0, 4)}-${bare.slice(4, 8)}-${bare.slice(8)}`;
}

/** The stored backup code, or '' when none or on failure (logged). */
export async function getBackupSecret() {
  try {
    const value = await invokeCommand('cmd_backup_secret_get', {});
    return typeof value === 'string' ? value : '';
  } catch (err) {
    log.warn('backup.secret', 'code de sauvegarde illisible', { error: String(err?.message ?? err) });
    return '';
  }
}

export async function hasBackupSecret() {
  return (await getBackupSecret()) !== '';
}
