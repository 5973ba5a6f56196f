// The lock of the open application: a PIN of 4 to 6 digits asked at launch, after a chosen
// time without activity in the focused window, or from the padlock of the top bar. A
// forgotten PIN is replaced with a code mailed to the user's address or with the backup code.
// The settings hold only the PIN's Argon2id hash and its length; the PIN typed correctly stays
// in this page's memory, for the start-up loading of a backup, and never in session storage.
import { assertNotShowcase, invokeCommand, invokeGuarded } from '../../core/commands.js';
import { _accountCreds, clearSettingCache, initDb, setSetting, setting } from '../../core/db/client.js';
import { log } from '../../core/log/index.js';
import { esc } from '../../shared/kit/index.js';
import { callService } from '../shell/services.js';
import { ensureStyleSheet, safeSession } from './pageSupport.js';
import { canonicalizeBackupCode, getBackupSecret, hasBackupSecret, isBackupCode } from './backupKey.js';

export const PIN_FORMAT = 'Le code PIN doit contenir 4 à 6 chiffres.';
export const NEW_PIN_FORMAT = 'Le nouveau PIN doit contenir 4 à 6 chiffres.';
export const RECOVERY_REQUIRED = "Un code de verrouillage a besoin d'un moyen de le retrouver s'il est oublié. Notez d'abord un code de sauvegarde, ou connectez votre messagerie nominative, puis réessayez.";
export const RESET_CODE_TTL_MS = 900000;
export const MAX_ATTEMPTS = 5;
export const LOCK_GUARD_KEY = 'lock_guard';
export const SKIP_LOCK_KEY = 'skip_lock_once';
export const VERIFIED_PIN_KEY = 'verified_pin';
const OVERLAY_ID = 'lockScreenOverlay';
const KNOWN_LENGTHS = ['4', '5', '6'];
const PIN_RE = /^\d{4,6}$/;

export class LockRequiresRecoveryPathError extends Error {
  constructor(message = RECOVERY_REQUIRED) {
    super(message);
    this.name = 'LockRequiresRecoveryPathError';
  }
}

const deps = {
  now: () => Date.now(),
  storage: () => globalThis.sessionStorage ?? null,
  random32: () => globalThis.crypto.getRandomValues(new Uint32Array(1))[0],
};

/** Replaces the clock, the session storage or the random source (tests). */
export function configureLock({ now, storage, random32 } = {}) {
  if (now !== undefined) deps.now = now;
  if (storage !== undefined) deps.storage = storage;
  if (random32 !== undefined) deps.random32 = random32;
}

const mem = {
  enabled: false, autoMinutes: 0, onLaunch: false, locked: false, length: 6, lengthKnown: false,
  waiters: [], cachedPin: null, verifiedPin: null, timer: null, focused: true, watching: false,
};

/** Back to a fresh page's memory (tests). */
export function resetLockState() {
  stopTimer();
  releaseKeyboard();
  globalThis.document?.getElementById(OVERLAY_ID)?.remove();
  Object.assign(mem, { enabled: false, autoMinutes: 0, onLaunch: false, locked: false, length: 6, lengthKnown: false,
    waiters: [], cachedPin: null, verifiedPin: null, timer: null, focused: true });
}

const errorText = (err) => String(err?.message ?? err);
const text = (v) => (v === null || v === undefined ? '' : String(v));
const read = async (key) => text(await setting(key));
const isPin = (pin) => typeof pin === 'string' && PIN_RE.test(pin);

async function write(key, value) {
  await setSetting(await initDb(), key, value);
  clearSettingCache(key);
}

const session = safeSession(() => deps.storage());
const storageGet = (key) => session.get(key);
const storageSet = (key, value) => session.set(key, value);
const storageRemove = (key) => session.remove(key);

// ---- State -----------------------------------------------------------------------------

export const isPinEnabled = async () => (await read('pin_enabled')) === '1';
export const isLockOnLaunch = async () => (await read('lock_on_launch')) === '1';
export const isScreenLocked = () => mem.locked;
export const getCachedPin = () => mem.cachedPin;
export const displayedPinLength = () => ({ length: mem.length, known: mem.lengthKnown });

/** The PIN typed correctly in this page, once: the start-up loading of a backup tries it. */
export function takeVerifiedPin() {
  const pin = mem.verifiedPin;
  mem.verifiedPin = null;
  return pin;
}

export async function setLockOnLaunch(on) {
  await write('lock_on_launch', on ? '1' : '0');
  mem.onLaunch = Boolean(on);
}

export async function getAutoLockMinutes() {
  const n = Number.parseInt(await read('auto_lock_minutes'), 10);
  return Number.isFinite(n) && n > 0 ? n : 0;
}

export async function setAutoLockMinutes(minutes) {
  const n = Math.max(0, Math.floor(Number(minutes) || 0));
  await write('auto_lock_minutes', String(n));
  mem.autoMinutes = n;
  restartTimer();
}

export async function hydrateBackupPin() {
  if (mem.cachedPin) return mem.cachedPin;
  try {
    const pin = await invokeCommand('cmd_backup_pin_get', {});
    if (typeof pin === 'string' && pin) {
      mem.cachedPin = pin;
      log.info('lock.pin', 'PIN backup réhydraté depuis le credential store');
      return pin;
    }
  } catch (err) {
    log.warn('lock.pin', 'cmd_backup_pin_get failed', { error: errorText(err) });
  }
  return null;
}

// ---- Auto-lock ---------------------------------------------------------------------------

const mayRun = () => mem.enabled && mem.autoMinutes > 0 && !mem.locked && mem.focused;

function stopTimer() {
  if (mem.timer !== null) clearTimeout(mem.timer);
  mem.timer = null;
}

function restartTimer() {
  stopTimer();
  if (!mayRun()) return;
  mem.timer = setTimeout(() => {
    mem.timer = null;
    lock();
  }, mem.autoMinutes * 60000);
}

const onActivity = () => {
  if (mayRun()) restartTimer();
};

function installActivityWatch() {
  if (mem.watching) return;
  const win = globalThis.window;
  const doc = globalThis.document;
  if (!win || !doc) return;
  mem.watching = true;
  for (const name of ['mousedown', 'keydown', 'scroll', 'touchstart']) {
    doc.addEventListener(name, onActivity, { passive: true, capture: true });
  }
  try {
    mem.focused = typeof doc.hasFocus === 'function' ? doc.hasFocus() : true;
    win.addEventListener('focus', () => {
      mem.focused = true;
      restartTimer();
    });
    win.addEventListener('blur', () => {
      mem.focused = false;
      stopTimer();
    });
  } catch (err) {
    mem.focused = true;
    log.warn('lock.autolock', 'changements de focus non suivis', { error: errorText(err) });
  }
}

// ---- PIN checks and changes -----------------------------------------------------------------

function knowLength(n) {
  mem.length = n;
  mem.lengthKnown = true;
}

export async function verifyPin(pin) {
  const entry = String(pin ?? '');
  const hash = await read('pin_hash');
  if (hash) {
    let ok = false;
    try {
      ok = (await invokeCommand('pin_verify', { pin: entry, hash })) === true;
    } catch (err) {
      log.warn('lock.pin', 'pin_verify call failed', { error: errorText(err) });
    }
    if (ok && !KNOWN_LENGTHS.includes(await read('pin_length'))) {
      try {
        await write('pin_length', String(entry.length));
      } catch (err) {
        log.warn('lock.pin', 'pin_length non enregistré', { error: errorText(err) });
      }
      knowLength(entry.length);
    }
    return ok;
  }
  const legacy = await read('pin_code');
  if (legacy && legacy === entry) {
    try {
      const upgraded = await invokeCommand('pin_hash', { pin: entry });
      await write('pin_hash', upgraded);
      await write('pin_code', '');
      await write('pin_length', String(entry.length));
      knowLength(entry.length);
      log.info('lock.pin', 'PIN migré clair → argon2id (pin_length persisté)');
    } catch (err) {
      log.warn('lock.pin', 'migration pin_hash failed', { error: errorText(err) });
    }
    return true;
  }
  return false;
}

// The nominative mailbox is connected: its password is in the credential store, or an older
// version left it in clear.
async function nominativeMailConnected() {
  if ((await read('imap_password_in_keychain')) === '1') return true;
  return (await read('account_imap_password')) !== '';
}

export async function setupPin(pin, { proposeBackupSecret = true } = {}) {
  if (!isPin(pin)) throw new Error(PIN_FORMAT);
  if (proposeBackupSecret && !(await hasBackupSecret())) {
    let set = false;
    try {
      set = Boolean(await callService('promptBackupSecret'));
    } catch (err) {
      log.warn('lock.pin', 'dialogue du code de sauvegarde indisponible', { error: errorText(err) });
    }
    if (!set && !(await nominativeMailConnected())) throw new LockRequiresRecoveryPathError();
  }
  let hash;
  try {
    hash = await invokeCommand('pin_hash', { pin });
  } catch (err) {
    log.warn('lock.pin', 'pin_hash failed', { error: errorText(err) });
    throw new Error('Impossible de chiffrer le PIN (système).');
  }
  await write('pin_hash', hash);
  await write('pin_code', '');
  await write('pin_length', String(pin.length));
  await write('pin_enabled', '1');
  mem.enabled = true;
  knowLength(pin.length);
  mem.cachedPin = pin;
  try {
    await invokeCommand('cmd_backup_pin_set', { pin });
  } catch (err) {
    log.warn('lock.pin', 'cmd_backup_pin_set failed (backup auto pourrait être différé)', { error: errorText(err) });
  }
  restartTimer();
  log.info('lock.pin', 'PIN configured (argon2id)');
}

export async function removePin() {
  await write('pin_hash', '');
  await write('pin_code', '');
  await write('pin_length', '');
  await write('pin_enabled', '0');
  mem.enabled = false;
  mem.length = 6;
  mem.lengthKnown = false;
  mem.cachedPin = null;
  mem.verifiedPin = null;
  try {
    await invokeCommand('cmd_backup_pin_clear', {});
  } catch (err) {
    log.warn('lock.pin', 'cmd_backup_pin_clear failed', { error: errorText(err) });
  }
  stopTimer();
  unlock();
  log.info('lock.pin', 'PIN removed');
}

// ---- Start ---------------------------------------------------------------------------------

export async function initLockScreen() {
  storageRemove(VERIFIED_PIN_KEY);
  mem.enabled = await isPinEnabled();
  mem.autoMinutes = await getAutoLockMinutes();
  mem.onLaunch = await isLockOnLaunch();
  renderLockButton();
  installActivityWatch();
  if (mem.enabled) {
    const stored = await read('pin_length');
    const legacy = await read('pin_code');
    if (KNOWN_LENGTHS.includes(stored)) knowLength(Number(stored));
    else if (legacy.length >= 4 && legacy.length <= 6) knowLength(legacy.length);
    else {
      mem.length = 6;
      mem.lengthKnown = false;
      log.info('lock.pin', 'pin_length absent — mode auto-detect (legacy)');
    }
  }
  const hash = await read('pin_hash');
  const guard = hash || ((await read('pin_code')) ? 'legacy' : 'none');
  const previous = storageGet(LOCK_GUARD_KEY);
  storageSet(LOCK_GUARD_KEY, guard);
  if (storageGet(SKIP_LOCK_KEY) === '1') {
    storageRemove(SKIP_LOCK_KEY);
    if (!previous || previous === guard) {
      restartTimer();
      return;
    }
    log.info('lock.pin', "laissez-passer ignoré : le verrou n'est pas celui qui l'a fait poser");
  }
  if (mem.enabled && mem.onLaunch) {
    lock();
    await waitForUnlock();
    return;
  }
  restartTimer();
}

export function renderLockButton() {
  const button = globalThis.document?.getElementById('topbarLockBtn');
  if (!button) return;
  button.hidden = !mem.enabled;
  if (!button.dataset.lockBound) {
    button.dataset.lockBound = '1';
    button.addEventListener('click', () => lock());
  }
}

export function waitForUnlock() {
  if (!mem.locked) return Promise.resolve();
  return new Promise((resolve) => mem.waiters.push(resolve));
}

// ---- The screen ------------------------------------------------------------------------------

const STYLE_ID = 'lock-screen-styles';
const STYLE = `
#lockScreenOverlay{position:fixed;inset:0;z-index:1000000;display:grid;place-items:center;background:rgba(15,23,42,.94);color:#f8fafc}
#lockScreenOverlay.is-behind{z-index:calc(var(--z-modal, 1000) - 1)}
#lockScreenOverlay .lock-card{width:min(360px,calc(100vw - 32px));text-align:center;outline:none}
#lockScreenOverlay .lock-brand{font-size:22px;font-weight:700;margin-bottom:6px}
#lockScreenOverlay .lock-hint{margin:0 0 16px;color:#cbd5e1}
#lockScreenOverlay .lock-dots{display:flex;justify-content:center;gap:12px;margin:12px 0}
#lockScreenOverlay .lock-dot{width:14px;height:14px;border-radius:50%;border:2px solid #cbd5e1}
#lockScreenOverlay .lock-dot.is-filled{background:#f8fafc}
#lockScreenOverlay.is-shaking .lock-dots{animation:lock-shake .5s}
#lockScreenOverlay.is-success .lock-dot{background:#22c55e;border-color:#22c55e}
#lockScreenOverlay .lock-error{min-height:20px;color:#fca5a5;margin:4px 0}
#lockScreenOverlay .lock-pad{display:grid;grid-template-columns:repeat(3,64px);gap:10px;justify-content:center;margin:12px 0}
#lockScreenOverlay .lock-pad button{height:56px;border-radius:28px;border:0;font-size:20px;background:#334155;color:#f8fafc;cursor:pointer}
#lockScreenOverlay .lock-pad .lock-zero{grid-column:2}
#lockScreenOverlay .lock-links{display:flex;justify-content:center;gap:12px;flex-wrap:wrap}
#lockScreenOverlay .lock-links button,#lockScreenOverlay .lock-link{background:none;border:0;color:#93c5fd;cursor:pointer;font:inherit}
#lockScreenOverlay .lock-field{display:block;width:100%;margin:6px 0;padding:8px;border-radius:8px;border:1px solid #475569;background:#0f172a;color:#f8fafc}
#lockScreenOverlay .lock-primary{padding:8px 14px;border-radius:8px;border:0;background:#6366f1;color:#fff;cursor:pointer;margin:6px 0}
@keyframes lock-shake{0%,100%{transform:none}25%{transform:translateX(-8px)}75%{transform:translateX(8px)}}
`;

let entry = '';
let succeeded = false;
let keyHandler = null;
let view = 'pin';

function overlayEl() {
  return globalThis.document?.getElementById(OVERLAY_ID) ?? null;
}

function ensureOverlay() {
  const doc = globalThis.document;
  ensureStyleSheet(doc, STYLE_ID, STYLE);
  let overlay = overlayEl();
  if (!overlay) {
    overlay = doc.createElement('div');
    overlay.id = OVERLAY_ID;
    overlay.setAttribute('data-drag-region', '');
    for (const name of ['keydown', 'keypress', 'keyup']) overlay.addEventListener(name, (e) => e.stopPropagation());
    doc.body.append(overlay);
  }
  return overlay;
}

function captureKeyboard() {
  if (keyHandler) return;
  const doc = globalThis.document;
  keyHandler = (event) => {
    // The recovery view's own fields take their keys (the overlay keeps them from the page).
    if (view !== 'pin' && overlayEl()?.contains(event.target)) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    if (event.type !== 'keydown' || view !== 'pin') return;
    if (/^[0-9]$/.test(event.key)) typeDigit(event.key);
    else if (event.key === 'Backspace') deleteDigit();
  };
  for (const name of ['keydown', 'keypress', 'keyup', 'beforeinput', 'input']) doc.addEventListener(name, keyHandler, true);
}

function releaseKeyboard() {
  if (!keyHandler) return;
  const doc = globalThis.document;
  for (const name of ['keydown', 'keypress', 'keyup', 'beforeinput', 'input']) doc?.removeEventListener(name, keyHandler, true);
  keyHandler = null;
}

function fillDots() {
  const overlay = overlayEl();
  overlay?.querySelectorAll('.lock-dot').forEach((dot, i) => dot.classList.toggle('is-filled', i < entry.length));
}

function setError(message) {
  const line = overlayEl()?.querySelector('.lock-error');
  if (line) line.textContent = message;
}

const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function attempt(pin, silent) {
  const ok = await verifyPin(pin);
  if (!mem.locked || succeeded || view !== 'pin') return;
  if (ok) {
    succeeded = true;
    mem.cachedPin = pin;
    mem.verifiedPin = pin;
    invokeCommand('cmd_backup_pin_set', { pin })
      .catch((err) => log.warn('lock.pin', 'cmd_backup_pin_set failed (backup auto pourrait être différé)', { error: errorText(err) }));
    overlayEl()?.classList.add('is-success');
    await wait(300);
    unlock();
    return;
  }
  if (silent || entry !== pin) return;
  setError('Code incorrect');
  const overlay = overlayEl();
  overlay?.classList.add('is-shaking');
  await wait(500);
  overlay?.classList.remove('is-shaking');
  if (entry === pin) {
    entry = '';
    fillDots();
  }
}

function typeDigit(digit) {
  if (view !== 'pin' || succeeded || entry.length >= mem.length) return;
  setError('');
  entry += digit;
  fillDots();
  const n = entry.length;
  if (mem.lengthKnown) {
    if (n === mem.length) attempt(entry, false);
  } else if (n === 4 || n === 5) attempt(entry, true);
  else if (n === 6) attempt(entry, false);
}

function deleteDigit() {
  entry = entry.slice(0, -1);
  fillDots();
  setError('');
}

function drawPinView() {
  const overlay = ensureOverlay();
  view = 'pin';
  entry = '';
  succeeded = false;
  overlay.classList.remove('is-behind', 'is-success', 'is-shaking');
  const dots = Array.from({ length: mem.length }, () => '<span class="lock-dot"></span>').join('');
  const keys = ['1', '2', '3', '4', '5', '6', '7', '8', '9'].map((d) => `<button type="button" data-digit="${d}">${d}</button>`).join('');
  overlay.innerHTML = `<div class="lock-card" role="dialog" aria-modal="true" aria-label="Écran de verrouillage" tabindex="-1">
    <div class="lock-brand">Vantrel</div><p class="lock-hint">Saisissez votre code PIN</p>
    <div class="lock-dots" aria-hidden="true">${dots}</div>
    <button type="button" class="lock-link" data-lock="delete">Effacer</button>
    <p class="lock-error" role="alert"></p>
    <div class="lock-pad">${keys}<button type="button" class="lock-zero" data-digit="0">0</button></div>
    <div class="lock-links"><button type="button" data-lock="forgot">PIN oublié ?</button><button type="button" id="lockOpenBackup" data-lock="chooser">Ouvrir une autre école</button></div></div>`;
  overlay.onclick = (event) => {
    const button = event.target.closest?.('button');
    if (!button || !overlay.contains(button)) return;
    if (button.dataset.digit !== undefined) typeDigit(button.dataset.digit);
    else if (button.dataset.lock === 'delete') deleteDigit();
    else if (button.dataset.lock === 'forgot') drawRecoveryView();
    else if (button.dataset.lock === 'chooser') openChooserFromLock();
  };
  captureKeyboard();
  const doc = overlay.ownerDocument;
  if (doc.activeElement && doc.activeElement !== doc.body && !overlay.contains(doc.activeElement)) doc.activeElement.blur?.();
  overlay.querySelector('.lock-card')?.focus();
}

async function openChooserFromLock() {
  const overlay = overlayEl();
  overlay?.classList.add('is-behind');
  releaseKeyboard();
  view = 'chooser';
  const back = () => {
    if (mem.locked) drawPinView();
  };
  try {
    await callService('openSaveManager', { fromLock: true, onClose: back });
  } catch (err) {
    log.error('lock.openBackup', err);
    back();
  }
}

function addressHint(address) {
  return address || 'votre boîte';
}

function drawRecoveryView() {
  const overlay = ensureOverlay();
  view = 'recovery';
  overlay.innerHTML = `<div class="lock-card" role="dialog" aria-modal="true" aria-label="Récupération du code PIN" tabindex="-1">
    <div class="lock-brand">PIN oublié ?</div>
    <section data-step="mail1"><p class="lock-hint">Un code de réinitialisation à 6 chiffres vous sera envoyé à votre adresse mail. Il sera valide 15 minutes.</p>
      <button type="button" class="lock-primary" data-lock="send">Recevoir un code par email</button></section>
    <section data-step="mail2" hidden><p class="lock-hint" data-hint="mail">Saisissez le code reçu et choisissez un nouveau PIN.</p>
      <input class="lock-field" data-field="code" inputmode="numeric" maxlength="6" placeholder="Code à 6 chiffres" autocomplete="one-time-code">
      <input class="lock-field" data-field="mailPin" type="password" inputmode="numeric" maxlength="6" placeholder="Nouveau PIN (4 à 6 chiffres)">
      <button type="button" class="lock-primary" data-lock="mailReset">Définir le nouveau PIN</button>
      <button type="button" class="lock-link" data-lock="resend">Renvoyer un nouveau code</button></section>
    <p class="lock-error" role="alert" data-error="mail"></p>
    <section data-step="backup"><p class="lock-hint">Vous pouvez aussi réinitialiser avec votre code de sauvegarde.</p>
      <button type="button" class="lock-link" data-lock="useBackup">Utiliser mon code de sauvegarde</button>
      <div data-backup-form hidden><p class="lock-hint">Saisissez votre code de sauvegarde, puis choisissez un nouveau PIN.</p>
      <input class="lock-field" data-field="backupCode" type="password" placeholder="Code de sauvegarde" autocomplete="off">
      <input class="lock-field" data-field="backupPin" type="password" inputmode="numeric" maxlength="6" placeholder="Nouveau PIN (4 à 6 chiffres)">
      <button type="button" class="lock-primary" data-lock="backupReset">Définir le nouveau PIN</button>
      <p class="lock-error" role="alert" data-error="backup"></p></div></section>
    <button type="button" class="lock-link" data-lock="back">← Retour à la saisie du PIN</button></div>`;
  const q = (sel) => overlay.querySelector(sel);
  const field = (name) => q(`[data-field="${name}"]`);
  const mailError = (m) => { q('[data-error="mail"]').textContent = m; };
  const backupError = (m) => { q('[data-error="backup"]').textContent = m; };
  const digitsOnly = (input) => input.addEventListener('input', () => { input.value = input.value.replace(/\D+/g, '').slice(0, 6); });
  ['code', 'mailPin', 'backupPin'].forEach((n) => digitsOnly(field(n)));
  const busy = async (button, label, fn) => {
    const before = button.textContent;
    button.disabled = true;
    button.textContent = label;
    try {
      return await fn();
    } finally {
      button.disabled = false;
      if (button.textContent === label) button.textContent = before;
    }
  };
  const send = async (button, { again }) => {
    mailError('');
    button.disabled = true;
    const label = button.textContent;
    button.textContent = 'Envoi…';
    try {
      const address = await sendPinResetCode();
      q('[data-step="mail1"]').hidden = true;
      q('[data-step="mail2"]').hidden = false;
      q('[data-hint="mail"]').textContent = again
        ? `Nouveau code envoyé à ${addressHint(address)}.`
        : `Code envoyé à ${addressHint(address)}. Saisissez-le ci-dessous, puis choisissez un nouveau PIN.`;
      field('code').value = '';
      setTimeout(() => field('code').focus(), 50);
      button.textContent = label;
    } catch (err) {
      mailError(errorText(err));
      button.textContent = again ? label : 'Réessayer';
    } finally {
      button.disabled = false;
    }
  };
  const mailReset = () => busy(q('[data-lock="mailReset"]'), 'Vérification…', async () => {
    try {
      await resetPinWithEmailCode(field('code').value.trim(), field('mailPin').value.trim());
      unlock();
    } catch (err) {
      mailError(errorText(err));
    }
  });
  const backupReset = () => busy(q('[data-lock="backupReset"]'), 'Vérification…', async () => {
    try {
      await resetPinWithBackupCode(field('backupCode').value, field('backupPin').value.trim());
      unlock();
    } catch (err) {
      backupError(errorText(err));
    }
  });
  const enterMoves = (from, to, press) => from.addEventListener('keydown', (e) => {
    if (e.key !== 'Enter' || e.isComposing) return;
    e.preventDefault();
    if (to) to.focus();
    else press();
  });
  enterMoves(field('code'), field('mailPin'));
  enterMoves(field('mailPin'), null, mailReset);
  enterMoves(field('backupCode'), field('backupPin'));
  enterMoves(field('backupPin'), null, backupReset);
  overlay.onclick = (event) => {
    const button = event.target.closest?.('button');
    if (!button || !overlay.contains(button) || button.disabled) return;
    const what = button.dataset.lock;
    if (what === 'send') send(button, { again: false });
    else if (what === 'resend') send(button, { again: true });
    else if (what === 'mailReset') mailReset();
    else if (what === 'useBackup') {
      q('[data-backup-form]').hidden = false;
      field('backupCode').focus();
    } else if (what === 'backupReset') backupReset();
    else if (what === 'back') drawPinView();
  };
  captureKeyboard();
}

export function lock() {
  if (!mem.enabled) return;
  mem.locked = true;
  drawPinView();
  stopTimer();
}

export function unlock() {
  mem.locked = false;
  releaseKeyboard();
  overlayEl()?.remove();
  view = 'pin';
  entry = '';
  restartTimer();
  const waiters = mem.waiters;
  mem.waiters = [];
  for (const resolve of waiters) resolve();
}

// ---- Recovery --------------------------------------------------------------------------------

function resetMailHtml(code) {
  const spaced = esc(code.split('').join(' '));
  return `<div style="font-family:system-ui,sans-serif;text-align:center;max-width:480px;margin:0 auto;color:#0f172a">
<h2>Réinitialiser votre code PIN</h2>
<p>Voici votre code de réinitialisation, valide 15 minutes :</p>
<p style="font-size:32px;font-weight:700;letter-spacing:8px">${spaced}</p>
<p>Saisissez-le dans Vantrel pour définir un nouveau PIN.</p>
<p style="font-size:12px;color:#64748b">Si vous n'avez pas demandé ce code, ignorez ce message : votre PIN actuel reste valable. Le code expire au bout de 15 minutes ou après 5 essais infructueux.</p>
</div>`;
}

/** Sends a new reset code to the user's address; answers that address. */
export async function sendPinResetCode() {
  await assertNotShowcase('smtp_send_mail');
  const to = (await read('account_email')).trim();
  if (!to) throw new Error('Adresse de connexion Vantrel non configurée.');
  const creds = await _accountCreds();
  const from = (await read('mail_nominative_email')).trim() || to;
  const code = String(deps.random32() % 1000000).padStart(6, '0');
  let hash;
  try {
    hash = await invokeCommand('pin_hash', { pin: code });
  } catch (err) {
    log.warn('lock.recovery', 'pin_hash failed', { error: errorText(err) });
    throw new Error('Erreur interne lors de la génération du code.');
  }
  await write('pin_reset_hash', hash);
  await write('pin_reset_expires_at', String(deps.now() + RESET_CODE_TTL_MS));
  await write('pin_reset_attempts', '0');
  let answer;
  try {
    answer = await invokeGuarded('smtp_send_mail', {
      opts: {
        email: creds.email, password: creds.password, fromEmail: from, fromName: 'Vantrel', to, cc: '', bcc: '',
        subject: 'Vantrel — Code de réinitialisation de votre PIN',
        bodyText: `Code de réinitialisation Vantrel : ${code} (valide 15 minutes).`,
        bodyHtml: resetMailHtml(code), attachments: [], inReplyTo: null, references: null,
      },
    });
  } catch (err) {
    answer = { ok: false, error: errorText(err) };
  }
  if (!answer?.ok) {
    await write('pin_reset_hash', '');
    await write('pin_reset_expires_at', '');
    log.warn('lock.recovery', 'code de réinitialisation non envoyé', { error: text(answer?.error) });
    throw new Error(text(answer?.error) || "Échec de l'envoi SMTP");
  }
  log.info('lock.recovery', 'code de réinitialisation envoyé');
  return to;
}

const wholeNumber = (value) => {
  const n = Number.parseInt(value, 10);
  return Number.isFinite(n) ? n : 0;
};

export async function resetPinWithEmailCode(code, newPin) {
  if (!/^\d{6}$/.test(String(code ?? ''))) throw new Error('Code invalide (6 chiffres attendus).');
  if (!isPin(newPin)) throw new Error(NEW_PIN_FORMAT);
  const expires = wholeNumber(await read('pin_reset_expires_at'));
  if (!(expires > 0) || expires <= deps.now()) throw new Error('Le code a expiré. Demandez-en un nouveau.');
  const attempts = wholeNumber(await read('pin_reset_attempts'));
  if (attempts >= MAX_ATTEMPTS) {
    await write('pin_reset_hash', '');
    await write('pin_reset_expires_at', '');
    throw new Error('Trop de tentatives. Demandez un nouveau code.');
  }
  const hash = await read('pin_reset_hash');
  if (!hash) throw new Error('Aucun code de réinitialisation actif.');
  let ok = false;
  try {
    ok = (await invokeCommand('pin_verify', { pin: code, hash })) === true;
  } catch (err) {
    log.warn('lock.recovery', 'pin_verify call failed', { error: errorText(err) });
  }
  if (!ok) {
    const count = attempts + 1;
    await write('pin_reset_attempts', String(count));
    throw new Error(`Code incorrect. Tentatives restantes : ${MAX_ATTEMPTS - count}.`);
  }
  await setupPin(newPin, { proposeBackupSecret: false });
  await write('pin_reset_hash', '');
  await write('pin_reset_expires_at', '');
  await write('pin_reset_attempts', '0');
  log.info('lock.recovery', 'PIN réinitialisé par code mail');
}

export async function resetPinWithBackupCode(code, newPin) {
  if (!isPin(newPin)) throw new Error(NEW_PIN_FORMAT);
  const until = wholeNumber(await read('backup_pin_reset_locked_until'));
  const now = deps.now();
  if (until > now) {
    const minutes = Math.max(1, Math.ceil((until - now) / 60000));
    throw new Error(`Trop de tentatives. Réessayez dans ${minutes} minute${minutes > 1 ? 's' : ''}.`);
  }
  const stored = await getBackupSecret();
  if (!stored) throw new Error("Aucun code de sauvegarde n'est posé sur cette installation.");
  const typed = String(code ?? '');
  const match = isBackupCode(stored) ? canonicalizeBackupCode(typed) === stored : typed.trim() === stored;
  if (!match) {
    const count = wholeNumber(await read('backup_pin_reset_attempts')) + 1;
    if (count >= MAX_ATTEMPTS) {
      await write('backup_pin_reset_attempts', '0');
      await write('backup_pin_reset_locked_until', String(now + RESET_CODE_TTL_MS));
      throw new Error('Trop de tentatives. Réessayez dans 15 minutes.');
    }
    await write('backup_pin_reset_attempts', String(count));
    const left = MAX_ATTEMPTS - count;
    const s = left > 1 ? 's' : '';
    throw new Error(`Code de sauvegarde incorrect. Tentative${s} restante${s} : ${left}.`);
  }
  await setupPin(newPin, { proposeBackupSecret: false });
  await write('backup_pin_reset_attempts', '0');
  await write('backup_pin_reset_locked_until', '');
  log.info('lock.recovery', 'PIN réinitialisé par code de sauvegarde');
}
