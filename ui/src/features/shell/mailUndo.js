// Undo and redo of mail actions: every write of the action API whose answer carries its
// inverse request is stacked (50 at most each way).
import { apiPost, setUndoObserver, suspendUndoObserver } from '../../core/api/index.js';
import { toast } from '../../shared/kit/index.js';
import { log } from '../../core/log/index.js';
import { callService } from './services.js';

export const UNDO_LIMIT = 50;
const MOVE_TOASTS = Object.freeze({ move: 'Déplacé', trash_mail: 'Déplacé dans la corbeille', restore_mail: 'Restauré' });

const stacks = { undo: [], redo: [], running: false };

const push = (list, entry) => {
  list.push(entry);
  if (list.length > UNDO_LIMIT) list.splice(0, list.length - UNDO_LIMIT);
};

/** Stacks a write whose answer carries `undo`; the redo stack empties. */
export function observeWrite(request, answer) {
  if (!answer?.undo) return;
  push(stacks.undo, { forward: request, inverse: answer.undo, label: answer.undo_label || 'Action' });
  stacks.redo.length = 0;
  const text = MOVE_TOASTS[request?.action];
  if (text) toast.info(text, { actionLabel: 'Annuler', onAction: () => undoLastMailAction(), duration: 6000 });
}

async function replay(from, to, pick, failure, scope, done) {
  if (stacks.running || !from.length) return false;
  stacks.running = true;
  const entry = from[from.length - 1];
  try {
    suspendUndoObserver(true);
    let answer;
    try {
      answer = await apiPost('api.php', pick(entry));
    } finally {
      suspendUndoObserver(false);
    }
    if (answer?.ok === false) {
      toast.error(answer.userMessage || failure);
      log.warn(scope, failure, { error: answer.error });
      return false;
    }
    from.pop();
    push(to, entry);
    globalThis.document?.dispatchEvent(new CustomEvent('mail:updated'));
    try {
      await callService('loadList', { background: true });
    } catch (err) {
      log.warn(scope, 'rafraîchissement de la liste impossible', { error: String(err?.message ?? err) });
    }
    toast.success(`${done} : ${entry.label}`);
    return true;
  } finally {
    stacks.running = false;
  }
}

export const undoLastMailAction = () => replay(stacks.undo, stacks.redo, (e) => e.inverse, 'Impossible d\'annuler la dernière action.', 'mail.undo', 'Annulé');
export const redoMailAction = () => replay(stacks.redo, stacks.undo, (e) => e.forward, 'Impossible de rétablir l\'action.', 'mail.redo', 'Rétabli');

export function installMailUndo() {
  setUndoObserver(observeWrite);
}

/** The sizes of both stacks (tests and diagnostics). */
export const undoDepths = () => ({ undo: stacks.undo.length, redo: stacks.redo.length });

export function resetMailUndo() {
  stacks.undo.length = 0;
  stacks.redo.length = 0;
  stacks.running = false;
}
