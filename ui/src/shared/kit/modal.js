// The modal engine: one dialog window over the application, centred or docked in the
// bottom-right corner. It tracks typing, protects unsaved input on close, can be stowed
// into the dock and restored, and keeps keyboard focus inside the topmost window.
import { classNames, esc } from './guards.js';
import { renderIcon } from './icons.js';
import { focusableIn } from './focus.js';
import { dockAdd, dockRemoveByKey } from './dock.js';
import { prefersReducedMotion } from './motion.js';

export const MODAL_CLOSE_REQUIRED = 'modal_close_required';
export const DEFAULT_DISCARD_MESSAGE = 'Les informations saisies dans cette fenêtre seront perdues.';
const PLACEMENTS = ['center', 'corner'];
const APPEARANCES = ['legacy', 'workspace-v2'];
const LENGTH = String.raw`\d+(?:\.\d+)?(?:px|rem|em|%|vw|vh)`;
const WIDTH = new RegExp(`^(?:${LENGTH}|min\\(\\s*${LENGTH}(?:\\s*,\\s*${LENGTH})+\\s*\\))$`);
const OVERLAY = '.ep-modal-overlay';

// Ids of the protected windows still open.
const protectedOpen = new Set();

const reducedMotion = () => prefersReducedMotion();
const isShown = (overlay) => overlay.isConnected && overlay.classList.contains('show');

function centredOpen(doc) {
  return [...doc.querySelectorAll(OVERLAY)].filter((o) => isShown(o)
    && !o.classList.contains('ep-modal-overlay--corner')
    && !o.classList.contains('is-minimized') && !o.classList.contains('is-stowed'));
}

function isTopmost(overlay) {
  const doc = overlay.ownerDocument;
  if (!isShown(overlay) || overlay.classList.contains('is-minimized') || overlay.classList.contains('is-stowed')) return false;
  const centred = centredOpen(doc);
  if (overlay.classList.contains('ep-modal-overlay--corner')) {
    if (overlay.classList.contains('is-docked')) return centred.length === 0;
    return centred.length === 0 || centred.at(-1) === overlay;
  }
  return centred.at(-1) === overlay;
}

export function isModalOpen() {
  const doc = globalThis.document;
  return Boolean(doc) && [...doc.querySelectorAll(OVERLAY)].some((o) => isShown(o) && !o.classList.contains('is-stowed'));
}

export function emitDirty(element) {
  element?.dispatchEvent(new element.ownerDocument.defaultView.Event('ep-dirty', { bubbles: true }));
}

export function plainLabel(html) {
  const doc = globalThis.document;
  const box = doc.createElement('div');
  box.innerHTML = String(html ?? '');
  return box.textContent.replace(/\s+/g, ' ').trim();
}

export function trapTabWithin(container, event) {
  if (event.key !== 'Tab') return;
  const items = focusableIn(container);
  event.preventDefault();
  if (!items.length) return;
  const index = items.indexOf(container.ownerDocument.activeElement);
  let next;
  if (event.shiftKey) next = index <= 0 ? items.at(-1) : items[index - 1];
  else next = index < 0 || index === items.length - 1 ? items[0] : items[index + 1];
  next.focus();
}

// A click on the overlay itself counts only when the press also began on it, so a text
// selection dragged out of the card never closes the window.
export function armBackdropClose(overlay, onClose) {
  let pressedOnBackdrop = false;
  const onDown = (e) => { pressedOnBackdrop = e.target === overlay; };
  const onClick = (e) => {
    const hit = pressedOnBackdrop && e.target === overlay;
    pressedOnBackdrop = false;
    if (hit) onClose(e);
  };
  overlay.addEventListener('pointerdown', onDown);
  overlay.addEventListener('mousedown', onDown);
  overlay.addEventListener('click', onClick);
  return () => {
    overlay.removeEventListener('pointerdown', onDown);
    overlay.removeEventListener('mousedown', onDown);
    overlay.removeEventListener('click', onClick);
  };
}

function firstFocusTarget(root) {
  const candidates = root.querySelectorAll('input:not([disabled]):not([type="hidden"]), textarea:not([disabled]), select:not([disabled]), button.primary:not([disabled]), button:not([disabled])');
  return [...candidates].find((el) => !el.closest('[hidden]')) ?? null;
}

function validateOptions(o) {
  if (!o || typeof o.id !== 'string' || !o.id) throw new TypeError('Identifiant de modale requis');
  if (!PLACEMENTS.includes(o.placement)) throw new TypeError('Placement de modale inconnu');
  if (!APPEARANCES.includes(o.appearance)) throw new TypeError('Apparence de modale inconnue');
  if (o.appearance === 'workspace-v2' && o.layout === 'sidebar') throw new TypeError('Le bandeau latéral de modale n’est pas disponible en workspace-v2');
  if (typeof o.width !== 'string' || !WIDTH.test(o.width.trim())) throw new TypeError(`Largeur de modale non autorisée : ${String(o.width)}`);
  if (o.placement === 'corner' && o.tabs?.length) throw new TypeError('Le panneau flottant n’accepte pas d’onglets');
}

function headButton(doc, { cls, icon, label, title = label }) {
  const b = doc.createElement('button');
  b.type = 'button';
  b.className = `ep-modal-head__btn ${cls}`;
  b.setAttribute('aria-label', label);
  b.title = title;
  b.innerHTML = renderIcon(icon);
  return b;
}

function parseDuration(text) {
  const m = /^\s*(\d+(?:\.\d+)?)\s*(ms|s)\s*$/.exec(String(text ?? ''));
  if (!m) return 220;
  return m[2] === 's' ? Number(m[1]) * 1000 : Number(m[1]);
}

// Flies the card between its own box and `target`'s box (towards the pill, or back from it).
function flyCard(card, target, { toward }) {
  const view = card.ownerDocument.defaultView;
  const duration = parseDuration(view.getComputedStyle?.(card).getPropertyValue('--modal-stow-duration'));
  if (reducedMotion() || !target || typeof card.animate !== 'function') return Promise.resolve();
  const from = card.getBoundingClientRect();
  const to = target.getBoundingClientRect();
  if (!from.width || !from.height) return Promise.resolve();
  const dx = to.left + to.width / 2 - (from.left + from.width / 2);
  const dy = to.top + to.height / 2 - (from.top + from.height / 2);
  const scale = Math.max(0.05, Math.min(to.width / from.width, to.height / from.height));
  const away = { transform: `translate(${dx}px, ${dy}px) scale(${scale})`, opacity: 0 };
  const home = { transform: 'none', opacity: 1 };
  const frames = toward ? [home, away] : [away, home];
  return new Promise((resolve) => {
    const anim = card.animate(frames, { duration, easing: 'cubic-bezier(.4, 0, .2, 1)' });
    anim.onfinish = resolve;
    anim.oncancel = resolve;
  });
}

/**
 * @typedef {object} ModalTab
 * @property {string} id
 * @property {string} [label] the id when absent
 * @property {string} [icon] icon name
 * @property {boolean} [disabled]
 * @property {string} [group] sidebar layout: a heading written before the first tab of each group
 */
/**
 * @typedef {object} CreateModalOptions
 * Options left undefined take their defaults.
 * @property {string} id required: the overlay's id, also the dock key
 * @property {string} [title='']
 * @property {string} [subtitle=''] hidden when empty
 * @property {string} [icon=''] icon name of the head (and of the dock pill)
 * @property {boolean} [showTitleIcon=true] false leaves the icon out of the head
 * @property {string} [leadingHtml=''] "workspace-v2" only: the head's leading markup instead of the icon
 * @property {{label?: string, tone?: string}|null} [titleBadge=null] a badge after the title (tone "info" when absent), written when it has a label
 * @property {ModalTab[]|null} [tabs=null] one panel per tab (read back with getPanel); refused with the "corner" placement
 * @property {string} [activeTab] the first enabled tab when absent or disabled
 * @property {'top'|'sidebar'} [layout='top'] "sidebar" puts the tabs in a side rail (not with "workspace-v2")
 * @property {'legacy'|'workspace-v2'} [appearance='legacy']
 * @property {string} [width='720px'] a length in px, rem, em, %, vw or vh, or min() of such lengths
 * @property {string} [className='']
 * @property {'center'|'corner'} [placement='center'] "corner": a non-modal panel docked bottom right, which collapses and expands instead of stowing
 * @property {string} [backdrop='close'] "close": a click on the backdrop asks to close; any other value stows the window when it can be stowed
 * @property {boolean|string|null} [confirmClose=false] true or a message: ask before closing when something was typed (the message replaces the default one); "always": ask every time; false or null: never
 * @property {boolean} [protectClose] closing waits for beforeClose to answer exactly true, and the id cannot be opened again while it is shown; on by default when beforeClose is given
 * @property {() => boolean|Promise<boolean>} [beforeClose] asked before closing; false (or an error) keeps the window open
 * @property {boolean} [minimizable] whether a centred window can be stowed into the dock; by default unless confirmClose is false
 * @property {boolean} [isWizard=false] skips the measure of the opening height
 * @property {(tabId: string) => void} [onTabChange]
 * @property {() => void} [onClose] after the window has closed
 */
/** @param {CreateModalOptions} options */
export function createModal(options = {}) {
  const o = {
    title: '', subtitle: '', icon: '', showTitleIcon: true, leadingHtml: '', titleBadge: null, tabs: null,
    activeTab: undefined, layout: 'top', appearance: 'legacy', width: '720px', className: '', placement: 'center',
    backdrop: 'close', confirmClose: false,
    ...Object.fromEntries(Object.entries(options ?? {}).filter(([, v]) => v !== undefined)),
  };
  validateOptions(o);
  const doc = globalThis.document;
  const id = o.id;
  const corner = o.placement === 'corner';
  const protect = o.protectClose ?? typeof o.beforeClose === 'function';
  const stowable = corner || (o.minimizable ?? o.confirmClose !== false);
  const isWizard = Boolean(o.isWizard);

  if (protectedOpen.has(id)) {
    const previous = doc.getElementById(id);
    if (previous && isShown(previous)) throw new Error(MODAL_CLOSE_REQUIRED);
    protectedOpen.delete(id);
  }
  doc.getElementById(id)?.remove();
  dockRemoveByKey(id);
  const opener = doc.activeElement;

  // Markup.
  const overlay = doc.createElement('div');
  overlay.id = id;
  overlay.className = classNames('ep-modal-overlay', corner && 'ep-modal-overlay--corner is-docked');
  const card = doc.createElement('div');
  card.className = classNames('ep-modal', o.appearance === 'workspace-v2' && 'ep-modal--v2', o.layout === 'sidebar' && o.tabs?.length && 'ep-modal--sidebar', o.className);
  card.setAttribute('role', 'dialog');
  card.setAttribute('aria-modal', String(!corner));
  card.style.setProperty('--modal-w', o.width.trim());
  const titleId = `${id}-title`;
  const descriptionId = `${id}-description`;
  card.setAttribute('aria-labelledby', titleId);

  const head = doc.createElement('div');
  head.className = 'ep-modal-head';
  const lead = doc.createElement('span');
  lead.className = 'ep-modal-head__lead';
  if (o.leadingHtml && o.appearance === 'workspace-v2') lead.innerHTML = o.leadingHtml;
  else if (o.icon && o.showTitleIcon !== false) lead.innerHTML = renderIcon(o.icon, { size: 'title' });
  const texts = doc.createElement('div');
  texts.className = 'ep-modal-head__texts';
  const titleEl = doc.createElement('h2');
  titleEl.className = 'ep-modal-title';
  titleEl.id = titleId;
  titleEl.textContent = o.title;
  if (o.titleBadge?.label) {
    const badge = doc.createElement('span');
    badge.className = classNames('badge', `badge--${o.titleBadge.tone ?? 'info'}`);
    badge.textContent = o.titleBadge.label;
    titleEl.append(' ', badge);
  }
  const subtitleEl = doc.createElement('p');
  subtitleEl.className = 'ep-modal-subtitle';
  subtitleEl.id = descriptionId;
  subtitleEl.textContent = o.subtitle;
  subtitleEl.hidden = !o.subtitle;
  card.setAttribute('aria-describedby', descriptionId);
  texts.append(titleEl, subtitleEl);
  const headTitleText = doc.createElement('div');
  headTitleText.className = 'ep-modal-head__replaced';
  headTitleText.hidden = true;
  const actions = doc.createElement('div');
  actions.className = 'ep-modal-head__actions';
  let stowBtn = null;
  let collapseBtn = null;
  let expandBtn = null;
  if (corner) {
    collapseBtn = headButton(doc, { cls: 'ep-modal-collapse', icon: 'minimize', label: 'Réduire' });
    expandBtn = headButton(doc, { cls: 'ep-modal-expand', icon: 'maximize', label: 'Agrandir' });
    actions.append(collapseBtn, expandBtn);
  } else if (stowable) {
    stowBtn = headButton(doc, { cls: 'ep-modal-stow', icon: 'stow', label: 'Mettre de côté', title: 'Mettre de côté pour y revenir' });
    actions.append(stowBtn);
  }
  const closeBtn = headButton(doc, { cls: 'ep-modal-close', icon: 'close', label: 'Fermer' });
  actions.append(closeBtn);
  head.append(lead, texts, headTitleText, actions);

  const body = doc.createElement('div');
  body.className = 'ep-modal-body';
  const foot = doc.createElement('div');
  foot.className = 'ep-modal-foot';

  // Tabs.
  const panels = new Map();
  let tabStrip = null;
  let activeTab = null;
  if (o.tabs?.length) {
    tabStrip = doc.createElement('div');
    tabStrip.className = classNames('ep-modal-tabs', o.layout === 'sidebar' && 'ep-modal-tabs--sidebar');
    tabStrip.setAttribute('role', 'tablist');
    let group = null;
    for (const tab of o.tabs) {
      if (o.layout === 'sidebar' && tab.group && tab.group !== group) {
        group = tab.group;
        const h = doc.createElement('div');
        h.className = 'ep-modal-tabs__group';
        h.textContent = group;
        tabStrip.append(h);
      }
      const b = doc.createElement('button');
      b.type = 'button';
      b.className = 'ep-modal-tab';
      b.setAttribute('role', 'tab');
      b.dataset.tab = tab.id;
      b.id = `${id}-tab-${tab.id}`;
      b.disabled = Boolean(tab.disabled);
      b.innerHTML = `${tab.icon ? renderIcon(tab.icon) : ''}<span>${esc(tab.label ?? tab.id)}</span>`;
      b.addEventListener('click', () => switchTab(tab.id));
      tabStrip.append(b);
      const panel = doc.createElement('div');
      panel.className = 'ep-modal-panel';
      panel.dataset.tab = tab.id;
      panel.setAttribute('role', 'tabpanel');
      panel.setAttribute('aria-labelledby', b.id);
      panels.set(tab.id, panel);
      body.append(panel);
    }
    if (o.layout === 'sidebar') {
      const rail = doc.createElement('span');
      rail.className = 'ep-modal-tabs__highlight';
      tabStrip.append(rail);
    }
  }

  if (o.layout === 'sidebar' && tabStrip) {
    const split = doc.createElement('div');
    split.className = 'ep-modal-split';
    split.append(tabStrip, body);
    card.append(head, split, foot);
  } else {
    card.append(head);
    if (tabStrip) card.append(tabStrip);
    card.append(body, foot);
  }
  overlay.append(card);

  // State.
  let dirty = false;
  let edits = 0;
  let closeLocked = false;
  let onBlocked = null;
  let beforeCloseRunning = false;
  let discard = null;
  let minimized = false;
  let savedFocus = null;
  let savedScroll = 0;
  let pill = null;
  let dockStatus = '';
  let collapsed = false;
  let expanded = false;
  let closed = false;
  let pendingProtected = null;
  let cleanupFns = [];

  const onEdit = () => { dirty = true; edits += 1; };
  for (const type of ['input', 'change', 'ep-dirty']) overlay.addEventListener(type, onEdit);

  function markTab(tabId) {
    activeTab = tabId;
    for (const [key, p] of panels) p.classList.toggle('is-active', key === tabId);
    for (const b of tabStrip.querySelectorAll('.ep-modal-tab')) {
      const on = b.dataset.tab === tabId;
      b.classList.toggle('is-active', on);
      b.setAttribute('aria-selected', String(on));
      b.tabIndex = on ? 0 : -1;
    }
  }

  function switchTab(tabId) {
    if (!panels.has(tabId)) return;
    markTab(tabId);
    body.scrollTop = 0;
    o.onTabChange?.(tabId);
  }

  function needsConfirm() {
    const c = o.confirmClose;
    if (c === false || c === undefined || c === null) return false;
    if (c === 'always') return true;
    return dirty;
  }
  const discardMessage = () => (typeof o.confirmClose === 'string' && o.confirmClose !== 'always' ? o.confirmClose : DEFAULT_DISCARD_MESSAGE);

  function askDiscard() {
    return new Promise((resolve) => {
      const box = doc.createElement('div');
      box.className = 'ep-modal-discard';
      box.setAttribute('role', 'alertdialog');
      box.setAttribute('aria-modal', 'true');
      box.innerHTML = `<div class="ep-modal-discard__card">${renderIcon('warning', { size: 'title' })}<h3 class="ep-modal-discard__title" id="${esc(id)}-discard-title">Abandonner la saisie ?</h3><p class="ep-modal-discard__message">${esc(discardMessage())}</p><div class="ep-modal-discard__actions">${stowable ? '<button type="button" class="btn ghost" data-discard="stow">Mettre de côté pour y revenir</button>' : ''}<button type="button" class="btn primary" data-discard="keep">Continuer la saisie</button><button type="button" class="btn danger" data-discard="drop">Abandonner</button></div></div>`;
      box.setAttribute('aria-labelledby', `${id}-discard-title`);
      const finish = (answer) => {
        if (!discard) return;
        discard = null;
        box.remove();
        resolve(answer);
      };
      box.addEventListener('click', (e) => {
        const b = e.target.closest?.('[data-discard]');
        if (b) finish(b.dataset.discard);
      });
      discard = { box, finish };
      card.append(box);
      setTimeout(() => box.querySelector('[data-discard="keep"]')?.focus(), 0);
    });
  }

  function finalClose() {
    if (closed) return;
    closed = true;
    protectedOpen.delete(id);
    pill?.remove();
    pill = null;
    dockRemoveByKey(id);
    discard?.finish('keep');
    overlay.classList.remove('show', 'is-minimized', 'is-stowed');
    doc.removeEventListener('keydown', onKey);
    for (const fn of cleanupFns) fn();
    cleanupFns = [];
    try {
      o.onClose?.();
    } finally {
      if (opener && opener.isConnected && typeof opener.focus === 'function' && opener !== doc.body) opener.focus();
    }
  }

  async function runBeforeClose() {
    beforeCloseRunning = true;
    try {
      return await o.beforeClose();
    } catch {
      return false;
    } finally {
      beforeCloseRunning = false;
    }
  }

  function protectedClose(count = edits) {
    if (closed || !isShown(overlay)) return Promise.resolve(true);
    if (pendingProtected) return pendingProtected;
    pendingProtected = (async () => {
      const answer = typeof o.beforeClose === 'function' ? await runBeforeClose() : true;
      if (answer === true && edits === count && !closed) {
        finalClose();
        return true;
      }
      return closed;
    })().finally(() => { pendingProtected = null; });
    return pendingProtected;
  }

  async function requestClose() {
    if (closed || !isTopmost(overlay)) return false;
    if (closeLocked) {
      onBlocked?.();
      return false;
    }
    if (beforeCloseRunning || discard || pendingProtected) return false;
    const count = edits;
    if (needsConfirm()) {
      const answer = await askDiscard();
      if (answer === 'stow') {
        minimize();
        return false;
      }
      if (answer !== 'drop') return false;
    }
    if (protect) return protectedClose(count);
    if (typeof o.beforeClose === 'function') {
      const answer = await runBeforeClose();
      if (answer === false) return false;
      if (closed || closeLocked || !isTopmost(overlay)) return false;
    }
    finalClose();
    return true;
  }

  function close() {
    if (protect) return protectedClose();
    finalClose();
    return Promise.resolve(true);
  }

  function headTitle() {
    return (!headTitleText.hidden && headTitleText.textContent) || o.title || 'Saisie en cours';
  }

  function minimize() {
    if (closed || minimized) return false;
    if (closeLocked || beforeCloseRunning) {
      onBlocked?.();
      return false;
    }
    if (corner) {
      setCollapsed(true);
      return true;
    }
    minimized = true;
    savedFocus = overlay.contains(doc.activeElement) ? doc.activeElement : null;
    savedScroll = body.scrollTop;
    card.setAttribute('aria-modal', 'false');
    overlay.classList.add('is-minimized');
    pill = dockAdd({
      key: id,
      icon: o.icon,
      title: headTitle(),
      status: dockStatus,
      onRestore: () => restore(),
      onClose: () => {
        restore();
        if (protect || needsConfirm() || typeof o.beforeClose === 'function') requestClose();
        else close();
      },
    });
    const open = pill.el.querySelector('.ep-modal-dock__open');
    open?.focus();
    flyCard(card, pill.el, { toward: true }).then(() => {
      if (minimized) overlay.classList.add('is-stowed');
    });
    return true;
  }

  function restore() {
    if (closed) return;
    if (corner) {
      setCollapsed(false);
      return;
    }
    if (!minimized) return;
    minimized = false;
    const from = pill?.el;
    doc.body.append(overlay);
    card.setAttribute('aria-modal', 'true');
    overlay.classList.remove('is-stowed', 'is-minimized');
    flyCard(card, from, { toward: false });
    pill?.remove();
    pill = null;
    body.scrollTop = savedScroll;
    const target = savedFocus && savedFocus.isConnected ? savedFocus : firstFocusTarget(card);
    target?.focus();
  }

  function setCollapsed(on) {
    if (!corner) return;
    collapsed = Boolean(on);
    overlay.classList.toggle('is-collapsed', collapsed);
    const label = collapsed ? `Rouvrir « ${headTitle()} »` : 'Réduire';
    collapseBtn.setAttribute('aria-label', label);
    collapseBtn.title = collapsed ? 'Rouvrir' : 'Réduire';
    if (!collapsed) {
      const field = body.querySelector('input:not([disabled]):not([type="hidden"]), textarea:not([disabled]), [contenteditable="true"]');
      field?.focus();
    }
  }

  function setExpanded(on) {
    if (!corner) return;
    expanded = Boolean(on);
    if (expanded) setCollapsed(false);
    overlay.classList.toggle('is-expanded', expanded);
    overlay.classList.toggle('is-docked', !expanded);
    const narrow = (doc.defaultView.innerWidth || 1024) <= 720;
    card.setAttribute('aria-modal', String(expanded || narrow));
    expandBtn.setAttribute('aria-label', expanded ? 'Rétablir la taille' : 'Agrandir');
    expandBtn.title = expanded ? 'Rétablir la taille' : 'Agrandir';
  }

  function onKey(event) {
    if (closed || !isTopmost(overlay)) return;
    if (event.key === 'Escape') {
      if (event.defaultPrevented) return;
      event.preventDefault();
      if (discard) discard.finish('keep');
      else requestClose();
    } else if (event.key === 'Tab') {
      trapTabWithin(discard ? discard.box : overlay, event);
    }
  }

  closeBtn.addEventListener('click', () => requestClose());
  stowBtn?.addEventListener('click', () => minimize());
  collapseBtn?.addEventListener('click', (e) => {
    e.stopPropagation();
    setCollapsed(!collapsed);
  });
  expandBtn?.addEventListener('click', () => setExpanded(!expanded));
  if (corner) {
    head.addEventListener('click', (e) => {
      if (collapsed && !e.target.closest('button')) setCollapsed(false);
    });
  }
  cleanupFns.push(armBackdropClose(overlay, () => {
    if (corner && expanded) setExpanded(false);
    else if (o.backdrop === 'close') requestClose();
    else if (stowable) minimize();
  }));
  doc.addEventListener('keydown', onKey);

  // Open.
  if (tabStrip) {
    const first = o.tabs.find((t) => t.id === o.activeTab && !t.disabled) ?? o.tabs.find((t) => !t.disabled) ?? o.tabs[0];
    markTab(first.id);
  }
  if (protect) protectedOpen.add(id);
  doc.body.append(overlay);
  overlay.classList.add('show');
  const raf = doc.defaultView.requestAnimationFrame?.bind(doc.defaultView) ?? ((fn) => setTimeout(fn, 16));
  raf(() => {
    if (closed || corner || tabStrip || isWizard) return;
    const emptyish = !body.children.length || body.querySelector('.is-busy, [role="status"]');
    let height = card.getBoundingClientRect().height + Math.max(0, body.scrollHeight - body.clientHeight);
    if (emptyish) height = Math.max(height, 360);
    if (height > 0) card.style.setProperty('--modal-open-h', `${Math.round(height)}px`);
  });
  setTimeout(() => {
    if (closed || overlay.contains(doc.activeElement)) return;
    firstFocusTarget(card)?.focus();
  }, 30);

  return {
    overlay, head, card, body, foot,
    close,
    requestClose,
    switchTab,
    getPanel: (tabId) => panels.get(tabId) ?? null,
    setHeadTitle: (text) => {
      const t = String(text ?? '');
      headTitleText.textContent = t;
      headTitleText.hidden = !t;
      texts.hidden = Boolean(t) && Boolean(tabStrip);
      if (tabStrip) tabStrip.hidden = Boolean(t);
      if (!tabStrip) titleEl.textContent = t || o.title;
      pill?.setTitle(headTitle());
    },
    setHeadIcon: (name) => { lead.innerHTML = name ? renderIcon(name, { size: 'title' }) : ''; },
    setHeadSubtitle: (text, { busy = false } = {}) => {
      subtitleEl.textContent = String(text ?? '');
      subtitleEl.hidden = !text;
      subtitleEl.classList.toggle('is-busy', Boolean(busy));
    },
    markDirty: () => onEdit(),
    markClean: () => { dirty = false; },
    isDirty: () => dirty,
    setCloseLocked: (locked, callback) => {
      closeLocked = Boolean(locked);
      onBlocked = closeLocked ? (callback ?? null) : null;
    },
    minimize,
    restore,
    isMinimized: () => (corner ? collapsed : minimized),
    setDockStatus: (text) => {
      dockStatus = String(text ?? '');
      pill?.setStatus(dockStatus);
    },
    setExpanded,
    isExpanded: () => expanded,
    isDocked: () => corner && !expanded,
    get activeTab() { return activeTab; },
  };
}
