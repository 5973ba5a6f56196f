// The detail panel of a workspace: labelled by its title, focusable, hidden when not open;
// its body shows the content when ready, a block skeleton while loading, else the collection
// state; the footer only when ready. The binding closes it on its close button or Escape,
// asking the owner first, and puts the focus back where it came from.
import { esc } from '../guards.js';
import { renderIcon } from '../icons.js';
import { bindOnce } from '../bind.js';
import { collectionStateHtml } from '../skeleton.js';

export function workspacePanelBodyHtml({ bodyHtml = '' } = {}) {
  return `<div class="qz-v2-panel-body">${bodyHtml}</div>`;
}

export function workspaceDetailHtml({ id, title = '', subtitle, identityHtml, bodyHtml = '', footerHtml, closeLabel = 'Fermer', open = true, status, state = 'ready' } = {}) {
  const current = status ?? state;
  const stateHtml = collectionStateHtml(current, { shape: 'block' });
  const ready = !stateHtml;
  const titleId = id ? `${id}-title` : null;
  const name = titleId ? ` aria-labelledby="${esc(titleId)}"` : ` aria-label="${esc(title)}"`;
  const head = '<div class="qz-v2-detail__header">'
    + `${identityHtml ? `<div class="qz-v2-detail__identity">${identityHtml}</div>` : ''}`
    + `<div class="qz-v2-detail__titles"><h2 class="qz-v2-detail__title"${titleId ? ` id="${esc(titleId)}"` : ''}>${esc(title)}</h2>`
    + `${subtitle ? `<p class="qz-v2-detail__subtitle">${esc(subtitle)}</p>` : ''}</div>`
    + `<button type="button" class="qz-v2-detail__close" data-qz-v2-close aria-label="${esc(closeLabel)}" title="${esc(closeLabel)}">${renderIcon('close')}</button></div>`;
  const body = `<div class="qz-v2-detail__body">${ready ? workspacePanelBodyHtml({ bodyHtml }) : stateHtml}</div>`;
  const foot = ready && footerHtml ? `<div class="qz-v2-detail__footer">${footerHtml}</div>` : '';
  return `<aside class="qz-v2-detail"${id ? ` id="${esc(id)}"` : ''}${name} tabindex="-1"${open ? '' : ' hidden'}>${head}${body}${foot}</aside>`;
}

const resolve = (target) => (typeof target === 'function' ? target() : target);
const focusable = (el) => el && el.isConnected && typeof el.focus === 'function';

// onRequestClose(event) may answer false (or a promise of false) to keep the panel open; a
// controlled panel is closed by its owner, never here. One request at a time.
export function bindWorkspaceDetail(panel, { onRequestClose, returnFocus, fallbackFocus, controlled = false, onError } = {}) {
  if (typeof controlled !== 'boolean') throw new TypeError('controlled doit être un booléen');
  return bindOnce(panel, 'workspace-detail', ({ on, isAlive }) => {
    let pending = false;
    const request = async (event) => {
      if (pending) return;
      pending = true;
      try {
        const answer = await onRequestClose?.(event);
        if (!isAlive() || answer === false || controlled) return;
        panel.hidden = true;
        const back = resolve(returnFocus);
        const target = focusable(back) ? back : resolve(fallbackFocus);
        if (focusable(target)) target.focus();
      } finally {
        pending = false;
      }
    };
    on(panel, 'click', (event) => {
      const close = event.target.closest?.('[data-qz-v2-close]');
      if (!close || !panel.contains(close) || close.disabled) return undefined;
      return request(event);
    });
    on(panel, 'keydown', (event) => {
      if (event.key !== 'Escape' || event.defaultPrevented) return undefined;
      event.preventDefault();
      return request(event);
    });
  }, { onError });
}
