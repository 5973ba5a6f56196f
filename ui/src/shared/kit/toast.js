// Short feedback at the bottom right: four kinds, a celebratory "moment", and toastError,
// which logs and toasts in one call. At most four toasts at once; persistent ones may exceed.
import { log } from '../../core/log/index.js';
import { normalizeError } from '../../core/errors.js';

const CONTAINER_ID = 'vantrel-toast-container';
const STYLE_ID = 'vantrel-toast-styles';
const MAX_TOASTS = 4;
const ICONS = { info: 'i', warn: '!', error: '!', success: '✓' };

const TOAST_CSS = `
#${CONTAINER_ID}{position:fixed;right:16px;bottom:calc(var(--help-buoy-h,48px) + var(--help-buoy-offset,16px) + 12px);z-index:var(--z-toast,1200);display:flex;flex-direction:column;gap:8px;max-width:360px;width:calc(100vw - 32px);pointer-events:none}
.vantrel-toast{pointer-events:auto;display:flex;align-items:flex-start;gap:10px;padding:10px 12px;border-radius:10px;border:1px solid;box-shadow:0 8px 24px rgba(15,23,42,.14);font-size:13px;line-height:1.4;animation:vantrel-toast-in 180ms ease-out}
.vantrel-toast.is-leaving{animation:vantrel-toast-out 160ms ease-in forwards}
.vantrel-toast__icon{flex:none;width:20px;height:20px;border-radius:50%;display:grid;place-items:center;font-weight:700;color:#fff;font-size:12px}
.vantrel-toast__body{flex:1;min-width:0}
.vantrel-toast__message{white-space:pre-line;overflow-wrap:anywhere}
.vantrel-toast__detail{opacity:.8;margin-top:2px;font-size:12px}
.vantrel-toast__action{margin-top:6px;font:inherit;font-weight:600;background:none;border:0;padding:0;color:inherit;text-decoration:underline;cursor:pointer}
.vantrel-toast__close{flex:none;background:none;border:0;color:inherit;cursor:pointer;opacity:.6;font-size:13px}
.vantrel-toast--info{background:#eff6ff;border-color:rgba(37,99,235,.3);color:#1e3a8a}.vantrel-toast--info .vantrel-toast__icon{background:#2563eb}
.vantrel-toast--warn{background:#fffbeb;border-color:rgba(217,119,6,.3);color:#7c2d12}.vantrel-toast--warn .vantrel-toast__icon{background:#d97706}
.vantrel-toast--error{background:#fef2f2;border-color:rgba(220,38,38,.3);color:#7f1d1d}.vantrel-toast--error .vantrel-toast__icon{background:#dc2626}
.vantrel-toast--success{background:#ecfdf5;border-color:rgba(16,185,129,.3);color:#064e3b}.vantrel-toast--success .vantrel-toast__icon{background:#10b981}
.vantrel-toast--moment .vantrel-toast__icon{animation:vantrel-toast-pop 420ms ease-out}
@keyframes vantrel-toast-in{from{opacity:0;transform:translateY(8px)}to{opacity:1;transform:none}}
@keyframes vantrel-toast-out{to{opacity:0;transform:translateY(8px)}}
@keyframes vantrel-toast-pop{0%{transform:scale(.4)}60%{transform:scale(1.15)}100%{transform:scale(1)}}
@media (prefers-reduced-motion: reduce){.vantrel-toast,.vantrel-toast.is-leaving,.vantrel-toast--moment .vantrel-toast__icon{animation:none}}
`;

let momentGate = null;

export function setMomentGate(fn) {
  momentGate = typeof fn === 'function' ? fn : null;
}

function container(doc) {
  if (!doc.getElementById(STYLE_ID)) {
    const style = doc.createElement('style');
    style.id = STYLE_ID;
    style.textContent = TOAST_CSS;
    doc.head.append(style);
  }
  let box = doc.getElementById(CONTAINER_ID);
  if (!box) {
    box = doc.createElement('div');
    box.id = CONTAINER_ID;
    doc.body.append(box);
  }
  return box;
}

function dismiss(el) {
  if (el.classList.contains('is-leaving')) return;
  el.classList.add('is-leaving');
  const done = () => el.remove();
  el.addEventListener('animationend', done, { once: true });
  setTimeout(done, 300);
}

function show(kind, message, { detail, actionLabel, onAction, duration } = {}, { moment = false } = {}) {
  const doc = globalThis.document;
  const box = container(doc);
  const live = [...box.querySelectorAll('.vantrel-toast:not(.is-leaving)')];
  if (live.length >= MAX_TOASTS) live.find((t) => !t.hasAttribute('data-persistent'))?.remove();

  const el = doc.createElement('div');
  el.className = `vantrel-toast vantrel-toast--${kind}${moment ? ' vantrel-toast--moment' : ''}`;
  el.setAttribute('role', kind === 'error' || kind === 'warn' ? 'alert' : 'status');
  const icon = doc.createElement('span');
  icon.className = 'vantrel-toast__icon';
  icon.setAttribute('aria-hidden', 'true');
  icon.textContent = ICONS[kind];
  const body = doc.createElement('div');
  body.className = 'vantrel-toast__body';
  const text = doc.createElement('div');
  text.className = 'vantrel-toast__message';
  text.textContent = String(message ?? '');
  body.append(text);
  if (detail) {
    const d = doc.createElement('div');
    d.className = 'vantrel-toast__detail';
    d.textContent = String(detail);
    body.append(d);
  }
  if (actionLabel) {
    const action = doc.createElement('button');
    action.type = 'button';
    action.className = 'vantrel-toast__action';
    action.textContent = String(actionLabel);
    action.addEventListener('click', () => {
      dismiss(el);
      onAction?.();
    });
    body.append(action);
  }
  const close = doc.createElement('button');
  close.type = 'button';
  close.className = 'vantrel-toast__close';
  close.setAttribute('aria-label', 'Fermer');
  close.textContent = '✕';
  close.addEventListener('click', () => dismiss(el));
  el.append(icon, body, close);

  const life = duration ?? (kind === 'error' ? 10000 : 5000);
  if (life <= 0) el.setAttribute('data-persistent', '');
  else setTimeout(() => dismiss(el), life);
  box.append(el);
  return { el, dismiss: () => dismiss(el) };
}

function momentAllowed() {
  if (!momentGate) return true;
  try {
    return momentGate() !== false;
  } catch {
    return false;
  }
}

/**
 * @typedef {object} ToastOptions
 * @property {string} [detail] a second line (left out of a moment when moments are off)
 * @property {string} [actionLabel] adds an action button, which dismisses the toast
 * @property {() => void} [onAction]
 * @property {number} [duration] milliseconds on screen; 0 or less keeps it until closed; 10000 for errors and 5000 for the others when absent
 */
/** @typedef {{el: HTMLElement, dismiss: () => void}} ToastHandle */
/** @type {Readonly<Record<'info'|'warn'|'error'|'success'|'moment', (message: string, opts?: ToastOptions) => ToastHandle>>} */
export const toast = Object.freeze({
  info: (message, opts) => show('info', message, opts),
  warn: (message, opts) => show('warn', message, opts),
  error: (message, opts) => show('error', message, opts),
  success: (message, opts) => show('success', message, opts),
  moment: (message, opts = {}) => {
    if (momentAllowed()) return show('success', message, opts, { moment: true });
    const { detail: _detail, ...plain } = opts;
    return show('success', message, plain);
  },
});

/**
 * @typedef {object} ToastErrorOptions
 * @property {string} [scope='ui'] the log's scope
 * @property {'error'|'warn'} [variant='error'] "warn" shows a warning toast, any other value an error toast
 * @property {ToastOptions} [toastOpts]
 * @property {string} [logMessage] the logged message instead of message
 * @property {Object<string, unknown>} [extra] further fields of the log entry
 */
/**
 * @param {string} message
 * @param {unknown} error logged with its message
 * @param {ToastErrorOptions} [options]
 */
export function toastError(message, error, { scope = 'ui', variant = 'error', toastOpts, logMessage, extra } = {}) {
  try {
    const details = { error: error === undefined ? undefined : normalizeError(error).message, ...(extra ?? {}) };
    log.warn(scope, logMessage ?? message, details);
  } catch {
    // logging never fails outward
  }
  try {
    return variant === 'warn' ? toast.warn(message, toastOpts) : toast.error(message, toastOpts);
  } catch {
    return null;
  }
}
