// The dock of stowed windows: one pill per window, keyed by the modal id, at the bottom
// centre of the screen. The container goes away with its last pill.
import { renderIcon } from './icons.js';

const DOCK_ID = 'ep-modal-dock';
const pills = new Map();

function dockContainer(doc) {
  let dock = doc.getElementById(DOCK_ID);
  if (!dock) {
    dock = doc.createElement('div');
    dock.id = DOCK_ID;
    dock.className = 'ep-modal-dock';
    dock.setAttribute('role', 'toolbar');
    dock.setAttribute('aria-label', 'Fenêtres mises de côté');
    doc.body.append(dock);
  }
  return dock;
}

/**
 * @typedef {object} DockAddOptions
 * @property {string} key the pill's key; a pill with the same key is replaced
 * @property {string} [icon=''] icon name; "edit" when empty
 * @property {string} [title='']
 * @property {string} [status=''] hidden when empty
 * @property {() => void} [onRestore] on a click on the pill
 * @property {() => void} [onClose] on a click on its close button
 */
/** @param {DockAddOptions} options */
export function dockAdd({ key, icon = '', title = '', status = '', onRestore, onClose } = {}) {
  const doc = globalThis.document;
  dockRemoveByKey(key);
  const el = doc.createElement('div');
  el.className = 'ep-modal-dock__pill';
  el.dataset.dockKey = String(key);
  const open = doc.createElement('button');
  open.type = 'button';
  open.className = 'ep-modal-dock__open';
  open.innerHTML = renderIcon(icon || 'edit');
  const titleEl = doc.createElement('span');
  titleEl.className = 'ep-modal-dock__title';
  const statusEl = doc.createElement('span');
  statusEl.className = 'ep-modal-dock__status';
  open.append(titleEl, statusEl);
  const close = doc.createElement('button');
  close.type = 'button';
  close.className = 'ep-modal-dock__close';
  close.setAttribute('aria-label', 'Fermer cette fenêtre');
  close.title = 'Fermer cette fenêtre';
  close.innerHTML = renderIcon('close');
  el.append(open, close);

  const setTitle = (text) => {
    titleEl.textContent = String(text ?? '');
    open.setAttribute('aria-label', text ? `Reprendre « ${text} »` : 'Reprendre la fenêtre');
  };
  const setStatus = (text) => {
    statusEl.textContent = String(text ?? '');
    statusEl.hidden = !text;
  };
  setTitle(title);
  setStatus(status);
  open.addEventListener('click', () => onRestore?.());
  close.addEventListener('click', () => onClose?.());
  dockContainer(doc).append(el);

  const entry = {
    el,
    setTitle,
    setStatus,
    remove: () => {
      if (pills.get(key) !== entry) return;
      pills.delete(key);
      const dock = el.parentElement;
      el.remove();
      if (dock && !dock.children.length) dock.remove();
    },
  };
  pills.set(key, entry);
  return entry;
}

export function dockRemoveByKey(key) {
  pills.get(key)?.remove();
}

export const dockCount = () => pills.size;
