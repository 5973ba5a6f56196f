// The native commands the opening of a school database relies on: the database's
// incarnation stamps, the setting aside of a corrupt file, and the three one-off
// migrations that SQL alone cannot make.
import { invokeCommand } from '../commands.js';
import { log, errorMessage } from './log.js';

/**
 * A stamp of the database at `address`: without `opening`, the opening stamp asked
 * before the load (ready false); with it, the stamp that confirms the loaded file.
 * Any failure answers null.
 */
export async function queryIncarnation(address, opening) {
  try {
    const args = { expectedDbPath: address };
    if (opening !== undefined) args.opening = opening;
    const stamp = await invokeCommand('appel_db_incarnation', args);
    return stamp && typeof stamp === 'object' ? stamp : null;
  } catch {
    return null;
  }
}

/** Sets the database file aside under the opening stamp; answers its new name ("" when there was none). */
export async function quarantineCorruptDb(address, opening) {
  const name = await invokeCommand('quarantine_corrupt_db', { expectedDbPath: address, opening });
  return typeof name === 'string' ? name : '';
}

export const ONE_OFF_MIGRATIONS = Object.freeze([
  ['migrate_absences_drop_mail_unique', 'migration mail_absences UNIQUE non appliquee'],
  ['migrate_mails_to_identity_key', 'migration mails identity_key non appliquee'],
  ['migrate_mails_state_check', 'migration mails state CHECK non appliquee'],
]);

/** Runs the three one-off migrations in order; a failure is only logged. */
export async function runOneOffMigrations() {
  for (const [command, failure] of ONE_OFF_MIGRATIONS) {
    try {
      await invokeCommand(command, {});
    } catch (err) {
      log.warn('db.init', failure, { error: errorMessage(err) });
    }
  }
}
