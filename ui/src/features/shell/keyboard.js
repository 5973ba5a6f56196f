// The window's keyboard shortcuts (Ctrl, or ⌘ on macOS) and the typed developer sequence.
import { log } from '../../core/log/index.js';
import { invokeCommand } from '../../core/commands.js';
import { isModalOpen } from '../../shared/kit/index.js';
import { state } from '../../core/state.js';
import { callService } from './services.js';
import { isMacPlatform } from './menu/shortcuts.js';
import { openCommandPalette } from './menu/commandPalette.js';
import { redoMailAction, undoLastMailAction } from './mailUndo.js';

export const DEVTOOLS_SEQUENCE = 'xylofen';
const SEARCH_FIELDS = Object.freeze({ journal: 'journalSearchInput', documents: 'docsLeftSearch', taches: 'tachSearchInput', mails: 'q' });

/** True when the focus is in an input, a text area or editable content. */
export function isInField(target) {
  if (!target?.closest) return false;
  return Boolean(target.closest('input, textarea, select, [contenteditable=""], [contenteditable="true"]'));
}
const isEditable = (target) => Boolean(target?.closest?.('[contenteditable=""], [contenteditable="true"]'));

/** The buffer of the typed sequence: the last seven one-character keys outside fields. */
export function createSequenceWatcher({ onMatch, isLocked = () => false }) {
  let buffer = '';
  return {
    key(event) {
      if (isInField(event.target)) {
        buffer = '';
        return false;
      }
      if (event.key?.length !== 1 || event.ctrlKey || event.metaKey || event.altKey) return false;
      buffer = (buffer + event.key.toLowerCase()).slice(-DEVTOOLS_SEQUENCE.length);
      if (buffer !== DEVTOOLS_SEQUENCE) return false;
      buffer = '';
      // The inspector can call every command: never while the lock screen is up.
      if (isLocked()) return false;
      onMatch();
      return true;
    },
    buffer: () => buffer,
  };
}

export function installKeyboard({ navigate, signal, doc = globalThis.document }) {
  const mac = isMacPlatform();
  const watcher = createSequenceWatcher({
    isLocked: () => Boolean(callService('isScreenLocked')),
    onMatch: () => invokeCommand('toggle_devtools', {}).catch((err) => log.error('app.devtools', err)),
  });
  doc.addEventListener('keydown', (event) => {
    watcher.key(event);
    const mod = mac ? event.metaKey : event.ctrlKey;
    if (!mod) return;
    const key = event.key.length === 1 ? event.key.toLowerCase() : event.key;
    const field = isInField(event.target);
    const noModal = !isModalOpen();
    const plain = !event.altKey && !event.shiftKey;
    const take = (fn) => {
      event.preventDefault();
      fn();
    };
    if (key === 'z' && !event.altKey && !field) return take(() => (event.shiftKey ? redoMailAction() : undoLastMailAction()));
    if (key === 'y' && plain && !field) return take(() => redoMailAction());
    if (key === 'f' && plain) {
      const id = SEARCH_FIELDS[state.compactTab];
      const input = id ? doc.getElementById(id) : null;
      if (input) take(() => { input.focus(); input.select?.(); });
      return;
    }
    if (key === 'n' && plain && noModal) {
      if (state.compactTab === 'journal') return take(() => Promise.resolve(callService('openNewJournalEntry', {})).catch((err) => log.error('app.journalNewShortcut', err)));
      if (field) return;
      if (state.compactTab === 'mails') return take(() => callService('openBlankCompose'));
      if (state.compactTab === 'taches') return take(() => Promise.resolve(callService('openTaskCreateFromShortcut')).catch((err) => log.error('app.tachesNewShortcut', err)));
      if (state.compactTab === 'pilotage') return take(() => globalThis.window.dispatchEvent(new CustomEvent('vantrel:pilotage-create')));
      return;
    }
    if (key === 'k' && event.shiftKey && !event.altKey) return take(() => callService('openContactBook', { mode: 'browse' }));
    if (key === 'k' && plain && !event.repeat && noModal && !isEditable(event.target)) {
      return take(() => {
        try {
          openCommandPalette({ tab: state.compactTab });
        } catch (err) {
          log.error('app.commandPalette', err);
        }
      });
    }
    if (plain && noModal && !field) {
      if (key === '[' || key === 'ArrowLeft') return take(() => navigate.back());
      if (key === ']' || key === 'ArrowRight') return take(() => navigate.forward());
    }
  }, { signal });
  doc.addEventListener('mouseup', (event) => {
    if (isModalOpen()) return;
    if (event.button === 3) navigate.back();
    else if (event.button === 4) navigate.forward();
  }, { signal });
}
