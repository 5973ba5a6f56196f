// The action API: apiGet for reads, apiPost for changes, over one table of named
// actions. A call never throws: failures answer {ok: false, error}. Successful changes
// pass the undo observer and the post observers, make cached reads stale, and credit
// the time they saved.
import { closeDb, consumeQuarantineNotice, initDb, setting } from '../db/client.js';
import { classifyTimeSaved, recordTimeSaved } from '../db/timeSaved.js';
import { log } from '../db/log.js';
import { carryReported, isAppError, isReported, isShowcaseOfflineError, textOf } from '../errors.js';
import { actionTable, registerActionMap } from './actionMaps.js';
import { bumpApiCacheGeneration } from './readCache.js';
import { GENERAL_ACTION_HANDLERS } from './generalActions.js';
import { toText } from './kit.js';

export { closeDb, consumeQuarantineNotice, initDb, setting };
export { ACTION_MAP_SLOTS, registerActionMap } from './actionMaps.js';
export { bumpApiCacheGeneration, cachedApiGet, isApiGetCached, readCached, setReadCacheScope } from './readCache.js';

registerActionMap('general', GENERAL_ACTION_HANDLERS);

const observers = { undo: null, post: new Set(), undoSuspended: false, notice: null };

export function setUndoObserver(fn) {
  observers.undo = typeof fn === 'function' ? fn : null;
}

export function suspendUndoObserver(suspended) {
  observers.undoSuspended = Boolean(suspended);
}

export function isUndoSuspended() {
  return observers.undoSuspended;
}

export function onApiPost(fn) {
  observers.post.add(fn);
  return () => observers.post.delete(fn);
}

/** How an application error's user message is shown (the shell's error notice). */
export function setActionErrorNotice(fn) {
  observers.notice = typeof fn === 'function' ? fn : null;
}

function receiptOf(action, args, result) {
  const id = typeof result?.operation_id === 'string' ? result.operation_id : args.operation_id;
  return typeof id === 'string' ? `${action}:${id}` : undefined;
}

function errorText(err) {
  return typeof err?.message === 'string' ? err.message : textOf(err);
}

/** Runs one action of `table` with `args`; answers its result, or {ok: false, error}. */
export async function dispatchAction(table, args) {
  const record = args ?? {};
  const action = toText(record.action) || 'list';
  const handler = Object.hasOwn(table, action) ? table[action] : null;
  if (typeof handler !== 'function') {
    log.warn(`api.${action}`, 'unknown action', { action });
    return { ok: false, error: `Unknown action: ${action}` };
  }
  const phase = { phase: 'init_db' };
  try {
    const db = await initDb();
    phase.phase = 'validation';
    const result = action === 'settings_set' ? await handler(db, record, phase) : await handler(db, record);
    if (!observers.undoSuspended) {
      const kind = classifyTimeSaved(action, record, result);
      if (kind) recordTimeSaved(kind, { db, receipt: receiptOf(action, record, result) });
    }
    return result;
  } catch (err) {
    if (!isShowcaseOfflineError(err) && !isReported(err)) {
      log.error(`api.${action}`, err, action === 'settings_set' ? { phase: phase.phase } : undefined);
    }
    let answer;
    if (isAppError(err)) {
      try {
        observers.notice?.(err.userMessage);
      } catch {
        // the notice is a courtesy
      }
      answer = { ok: false, error: errorText(err), userMessage: err.userMessage, code: err.code };
    } else {
      answer = { ok: false, error: errorText(err) };
    }
    return carryReported(err, answer);
  }
}

// Runs an observer; a throw or a rejection is logged under `scope` and goes no further.
function notify(scope, fn, args, result) {
  try {
    Promise.resolve(fn(args, result)).catch((err) => log.error(scope, err));
  } catch (err) {
    log.error(scope, err);
  }
}

export async function apiGet(_endpoint, args = {}) {
  return dispatchAction(actionTable(), args);
}

export async function apiPost(_endpoint, args = {}) {
  const result = await dispatchAction(actionTable(), args);
  if (!observers.undoSuspended && observers.undo && result?.undo) notify('api.undoObserver', observers.undo, args, result);
  if (result && result.ok !== false) {
    bumpApiCacheGeneration();
    for (const fn of [...observers.post]) notify('api.postObserver', fn, args, result);
  }
  return result;
}

