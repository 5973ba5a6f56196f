// The detail panel of a workspace: labelled by its title, focusable, hidden when not open;
// its body shows the content when ready, a block skeleton while loading, else the collection
// state; the footer only when ready. The binding closes it on its close button or Escape,
// asking the owner first, and puts the focus back where it came from.
import { esc } from '../guards.js';
import { renderIcon } from '../icons.js';
import { bindOnce } from '../bind.js';
import { collectionStateHtml } from '../skeleton.js';

/**
 * @typedef {object} WorkspacePanelBodyHtmlOptions
 * @property {string} [bodyHtml='']
 */
/** @param {WorkspacePanelBodyHtmlOptions} [options] */
export function workspacePanelBodyHtml({ bodyHtml = '' } = {}) {
  return `<div class="qz-v2-panel-body">${bodyHtml}</div>`;
}

/**
 * @typedef {object} WorkspaceDetailHtmlOptions
 * @property {string} [id] the panel's id; the title's is ID + "-title" and names the panel (else the title text does)
 * @property {string} [title='']
 * @property {string} [subtitle]
 * @property {string} [identityHtml] before the titles
 * @property {string} [bodyHtml=''] shown when ready
 * @property {string} [footerHtml] shown when ready
 * @property {string} [closeLabel='Fermer']
 * @property {boolean} [open=true] false hides the panel
 * @property {import('../skeleton.js').CollectionState} [status] wins over state
 * @property {import('../skeleton.js').CollectionStateName} [state='ready'] other states replace the body (a block skeleton while loading)
 */
/** @param {WorkspaceDetailHtmlOptions} [options] */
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

/** @typedef {Element|null|undefined|(() => Element|null|undefined)} FocusTarget */
/**
 * @typedef {object} BindWorkspaceDetailOptions
 * @property {(event: Event) => boolean|void|Promise<boolean|void>} [onRequestClose] on the close button or Escape; false keeps the panel open
 * @property {FocusTarget} [returnFocus] where the focus goes once the panel is hidden
 * @property {FocusTarget} [fallbackFocus] when returnFocus cannot take it
 * @property {boolean} [controlled=false] the owner closes the panel itself; it is never hidden here
 * @property {(error: unknown) => void} [onError] as bindOnce reads it
 */
// onRequestClose(event) may answer false (or a promise of false) to keep the panel open; a
// controlled panel is closed by its owner, never here. One request at a time.
/**
 * @param {HTMLElement} panel
 * @param {BindWorkspaceDetailOptions} [options]
 */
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
