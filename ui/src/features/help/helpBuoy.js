// The help buoy: the round button in the bottom-right corner that opens the support form
// with where the user stands. Its label unfolds briefly when it is mounted, when a wizard
// opens, and as a reminder while a long wizard stays open.
import { setting } from '../../core/db/client.js';
import { log } from '../../core/log/index.js';
import { toastError } from '../../shared/kit/index.js';

export const BUOY_ID = 'helpBuoy';
export const BUOY_LABEL = "J'ai besoin d'aide";
export const UNFOLD_MS = 4500;
export const REMINDER_START_MS = 60000;
export const REMINDER_UNFOLD_MS = 5000;
export const REMINDER_PERIOD_MS = 20000;
export const OPEN_FAILED = "Impossible d'ouvrir le formulaire d’aide.";

const buoyState = { timer: null, provider: null, stopReminder: null, reminderUnfold: false };
const bound = new WeakSet();
const doc = () => globalThis.document;
const buoy = () => doc()?.getElementById(BUOY_ID) ?? null;

/** Unfolds the label now and folds it back after `duration`; answers the timer. */
export function flashHelpBuoyLabel(duration = UNFOLD_MS) {
  const el = buoy();
  if (!el) return undefined;
  clearTimeout(buoyState.timer);
  buoyState.reminderUnfold = false;
  el.classList.add('is-expanded');
  buoyState.timer = setTimeout(() => {
    el.classList.remove('is-expanded');
    buoyState.timer = null;
  }, duration);
  return buoyState.timer;
}

export function setHelpContextProvider(provider) {
  buoyState.provider = typeof provider === 'function' ? provider : null;
}

/** The label of the current tab: the root's `data-compact-tab`, then the first other element of that tab. */
export function currentScreenLabel(d = doc()) {
  const root = d?.querySelector('.app[data-compact-tab]');
  const tab = root?.dataset.compactTab;
  if (!tab) return '';
  const el = [...d.querySelectorAll('[data-compact-tab]')].find((e) => e !== root && e.dataset.compactTab === tab);
  if (!el) return '';
  return el.textContent.trim() || String(el.getAttribute('aria-label') ?? '').trim();
}

const EMPTY = Object.freeze({ inOnboarding: false, stepTitle: '', screen: '', email: '', schoolName: '' });

async function readTrimmed(key) {
  try {
    return String((await setting(key)) ?? '').trim();
  } catch {
    return '';
  }
}

/** The provider's context, else the default one (current tab, stored address and school name). */
export async function resolveHelpContext() {
  try {
    if (buoyState.provider) return { ...EMPTY, ...(await buoyState.provider()) };
    return { inOnboarding: false, stepTitle: '', screen: currentScreenLabel(), email: await readTrimmed('account_email'), schoolName: await readTrimmed('school_name') };
  } catch (err) {
    log.warn('help.buoy', 'contexte indisponible', { error: String(err?.message ?? err) });
    return { ...EMPTY };
  }
}

export function stopHelpBuoyReminder() {
  buoyState.stopReminder?.();
}

async function openHelp() {
  stopHelpBuoyReminder();
  const context = await resolveHelpContext();
  try {
    const { openOnboardingHelp } = await import('./onboardingHelp.js');
    await openOnboardingHelp(context);
  } catch (err) {
    log.error('help.buoy', err);
    toastError(OPEN_FAILED, err, { scope: 'help.buoy' });
  }
}

/** Binds the buoy's click once and unfolds its label. */
export function mountHelpBuoy() {
  const el = buoy();
  if (!el) return;
  if (!bound.has(el)) {
    bound.add(el);
    el.addEventListener('click', () => { openHelp(); });
  }
  el.hidden = false;
  flashHelpBuoyLabel(UNFOLD_MS);
}

const isVisible = (el, isActive) => el.isConnected && !el.hidden && el.getAttribute('aria-hidden') !== 'true'
  && el.style.display !== 'none' && !el.classList.contains('is-minimized') && !el.classList.contains('is-stowed')
  && Boolean(isActive());

/** Watches `element` and unfolds the label after 60 s of visibility, then every 20 s; answers the stopper. */
export function startHelpBuoyReminder(element, { isActive = () => true } = {}) {
  stopHelpBuoyReminder();
  const el = buoy();
  if (!element || !el) return () => {};
  let timer = null;
  let visible = false;
  const foldOwn = () => {
    if (buoyState.reminderUnfold) {
      clearTimeout(buoyState.timer);
      buoyState.timer = null;
      buoyState.reminderUnfold = false;
      el.classList.remove('is-expanded');
    }
  };
  const stopTimers = () => {
    clearTimeout(timer);
    timer = null;
    foldOwn();
  };
  const schedule = (delay) => {
    timer = setTimeout(() => {
      timer = null;
      if (!isVisible(element, isActive)) {
        evaluate();
        return;
      }
      flashHelpBuoyLabel(REMINDER_UNFOLD_MS);
      buoyState.reminderUnfold = true;
      schedule(REMINDER_PERIOD_MS);
    }, delay);
  };
  function evaluate() {
    const now = isVisible(element, isActive);
    if (now && !visible) {
      visible = true;
      schedule(REMINDER_START_MS);
    } else if (!now && visible) {
      visible = false;
      stopTimers();
    } else if (now && !timer) {
      schedule(REMINDER_START_MS);
    }
  }
  const View = element.ownerDocument.defaultView;
  const observer = new View.MutationObserver(() => evaluate());
  observer.observe(element, { attributes: true, attributeFilter: ['class', 'hidden', 'aria-hidden', 'style'] });
  evaluate();
  const stop = () => {
    observer.disconnect();
    stopTimers();
    visible = false;
    if (buoyState.stopReminder === stop) buoyState.stopReminder = null;
  };
  buoyState.stopReminder = stop;
  return stop;
}
