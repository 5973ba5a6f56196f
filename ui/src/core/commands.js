// The native-command wrappers every screen uses. `invokeCommand` is the page bridge's call;
// `invokeGuarded` keeps the demonstration school offline and drops calls of stale views;
// `invokeResult` never rejects; `isCommandMissing` tells a command the running engine lacks.
import { invoke } from './native/index.js';
import { ShowcaseOfflineError } from './errors.js';

export const NETWORK_OPERATION_CANCELLED = 'network_operation_cancelled';

// Network commands: refused while the demonstration school is loaded.
export const GUARDED_COMMANDS = Object.freeze([
  'bulk_delete_vanished', 'bulk_sync_mails', 'vantrel_diagnostic_reseau', 'imap_archive_sent_checked',
  'imap_cleanup_duplicate_drafts', 'imap_create_folder', 'imap_delete_mails_batch', 'imap_draft_fetch_parsed',
  'imap_draft_save', 'imap_fetch_body', 'imap_fetch_envelopes', 'imap_fetch_envelopes_uid_from',
  'imap_fetch_envelopes_uid_window', 'imap_fetch_flag_changes', 'imap_folder_status', 'imap_idle_start',
  'imap_idle_stop', 'imap_list_status', 'imap_locate_mail', 'imap_move_mails_batch', 'imap_reconcile_orphans',
  'imap_search_all_uids', 'imap_set_unread_batch', 'imap_test_connection', 'imap_vanished_since',
  'quarantine_http_get', 'smtp_send_mail',
]);

// Folder management answers records instead of rejecting.
export const RESULT_COMMANDS = Object.freeze([
  'imap_list_folders', 'imap_create_folder', 'imap_rename_folder', 'imap_delete_folder', 'imap_fetch_envelopes',
]);

// The bridge and the settings reader are replaceable so the wrappers can be tested without
// a web view. `readSetting(key)` is the cached settings read of the open school.
const deps = { invoke, readSetting: null };

export function configureCommands({ invoke: call, readSetting } = {}) {
  if (call !== undefined) deps.invoke = call;
  if (readSetting !== undefined) deps.readSetting = readSetting;
}

export function invokeCommand(command, args) {
  return deps.invoke(command, args === undefined ? {} : args);
}

export async function isShowcaseDatabase() {
  if (typeof deps.readSetting !== 'function') throw new Error('Réglages de l’école indisponibles.');
  const value = await deps.readSetting('showcase_seed');
  return typeof value === 'string' && value.trim() !== '';
}

export async function isShowcaseDatabaseSafe() {
  try {
    return await isShowcaseDatabase();
  } catch {
    return false;
  }
}

export async function assertNotShowcase(target = '') {
  if (await isShowcaseDatabaseSafe()) throw new ShowcaseOfflineError(target);
}

// A network command whose school cannot tell whether it is the demonstration school is
// refused like one that is: nothing leaves on a guess.
async function refuseUnlessRealSchool(command) {
  let showcase;
  try {
    showcase = await isShowcaseDatabase();
  } catch {
    showcase = true;
  }
  if (showcase) throw new ShowcaseOfflineError(command);
}

export async function invokeGuarded(command, args, { isCurrent } = {}) {
  if (command !== 'imap_idle_stop') await refuseUnlessRealSchool(command);
  if (typeof isCurrent === 'function' && !isCurrent()) throw new Error(NETWORK_OPERATION_CANCELLED);
  return invokeCommand(command, args);
}

function failureText(err) {
  if (err && typeof err.message === 'string') return err.message;
  return typeof err === 'string' ? err : String(err);
}

export async function invokeResult(command, args) {
  try {
    return await invokeGuarded(command, args);
  } catch (err) {
    return { ok: false, error: failureText(err) };
  }
}

export function isCommandMissing(err, command) {
  const text = err && typeof err.message === 'string' ? err.message : err;
  if (typeof text !== 'string') return false;
  return text === `Command ${command} not found` || text === `command ${command} not found` || text === `unknown command: ${command}`;
}
