// The update screens: both channels checked at start, every hour and when the window comes
// back (focus, network), the executable through the updater plug-in first and the interface
// bundle through `ota_check` only when no executable update is offered. A ready update is
// remembered for the page's life and across reloads (session storage), and a banner offers
// to restart into it. No failure reaches the user except the manual-update banner of an
// urgent executable update; everything else is a log entry under "updater".
import { invokeCommand } from '../../core/commands.js';
import { log } from '../../core/log/index.js';
import { listen } from '../../core/native/index.js';
import { productServiceUrl } from '../../core/productService.js';
import { openExternalLink } from '../../shared/format/externalLink.js';
import { service } from '../shell/services.js';

export const CHECK_INTERVAL_MS = 3_600_000;
export const EVENT_CHECK_GAP_MS = 300_000;
export const DISMISS_QUIET_MS = 900_000;
export const READY_DELAY_MS = 172_800_000;
export const PROXY_RETRY_TIMEOUT_MS = 60_000;
export const PENDING_UPDATE_KEY = 'vantrel.pendingUpdate';
// The native updater's download progress: {event: "Started" | "Progress" | "Finished", data}.
export const UPDATER_PROGRESS_EVENT = 'updater:download-progress';
export const INSTALL_KINDS = Object.freeze(['windows-x86_64', 'darwin-aarch64', 'darwin-x86_64', 'linux-x86_64']);

export const UPDATE_TEXTS = Object.freeze({
  defaultText: 'Mise à jour prête.',
  restart: 'Relancer maintenant',
  restarting: 'Relance…',
  later: 'Plus tard',
  manual: 'La mise à jour automatique a échoué. Vous pouvez la faire manuellement.',
  manualButton: 'Mettre à jour',
  manualAfter: 'Après le téléchargement, fermez Vantrel puis remplacez l’application par la nouvelle version.',
  exitUnavailable: 'La sortie est annulée. Une saisie ou une opération reste en attente.',
});

const SCOPE = 'updater';
const BANNER_HIDE_MS = 300;
const errorText = (err) => String(err?.message ?? err);
const now = () => Date.now();

function freshState() {
  return {
    restored: false,
    checking: false,
    lastCheckStart: 0,
    ready: false,
    version: null,
    urgent: false,
    kind: null,
    readySince: null,
    banner: null,
    bannerMode: null,
    bannerTimer: null,
    dismissedAt: 0,
    firstRun: false,
    periodic: null,
    listeners: null,
  };
}

let st = freshState();

/** Forgets the page's update state, its timers and its listeners (tests). */
export function resetUpdates() {
  clearTimeout(st.bannerTimer);
  clearInterval(st.periodic);
  if (st.listeners) {
    globalThis.window?.removeEventListener('online', st.listeners.online);
    globalThis.window?.removeEventListener('focus', st.listeners.focus);
  }
  st.banner?.remove();
  globalThis.document?.body?.classList.remove('has-update-banner');
  st = freshState();
}

/** What the page holds of the ready update (tests and diagnostics). */
export function updateState() {
  const { ready, version, urgent, kind, readySince, bannerMode, firstRun, lastCheckStart, dismissedAt } = st;
  return { ready, version, urgent, kind, readySince, bannerMode, firstRun, lastCheckStart, dismissedAt, periodic: st.periodic !== null };
}

const online = () => globalThis.navigator?.onLine !== false;
const platformName = () => String(globalThis.navigator?.platform ?? '').toLowerCase();

/** A transport failure, by its message; in the download phase a failed body read counts too. */
export function isNetworkError(err, phase = 'check') {
  const text = errorText(err);
  if (/error sending request|dns error|failed to lookup address information/i.test(text)) return true;
  return phase === 'download' && text.trim().toLowerCase() === 'error decoding response body';
}

function logFailure(level, message, err) {
  const details = { error: errorText(err) };
  if (!online()) log.info(SCOPE, `${message} (hors ligne)`, details);
  else if (level === 'error') log.error(SCOPE, message, details);
  else log.warn(SCOPE, message, details);
}

// ---- the banners --------------------------------------------------------------------------

function bannerOnPage() {
  return Boolean(st.banner?.isConnected || globalThis.document?.getElementById('updateBanner'));
}

const recentlyDismissed = () => st.dismissedAt > 0 && now() - st.dismissedAt < DISMISS_QUIET_MS;

function removeBanner() {
  st.banner?.remove();
  st.banner = null;
  st.bannerMode = null;
  globalThis.document?.body?.classList.remove('has-update-banner');
}

function removeManualBanner() {
  if (st.bannerMode === 'manual') removeBanner();
}

function showBanner(mode, text, label, onAction, { status = false } = {}) {
  const doc = globalThis.document;
  const banner = doc.createElement('div');
  banner.id = 'updateBanner';
  banner.className = 'update-banner';
  if (status) {
    banner.setAttribute('role', 'status');
    banner.setAttribute('aria-live', 'polite');
  }
  const span = doc.createElement('span');
  span.className = 'update-banner-text';
  span.textContent = text || UPDATE_TEXTS.defaultText;
  const action = doc.createElement('button');
  action.type = 'button';
  action.id = 'updateInstallBtn';
  action.className = 'update-banner-btn';
  action.textContent = label || UPDATE_TEXTS.restart;
  action.addEventListener('click', () => onAction(action, span));
  const close = doc.createElement('button');
  close.type = 'button';
  close.id = 'updateDismissBtn';
  close.className = 'update-banner-close';
  close.title = UPDATE_TEXTS.later;
  close.textContent = '×';
  close.addEventListener('click', () => dismissBanner(banner));
  banner.append(span, action, close);
  doc.body.append(banner);
  doc.body.classList.add('has-update-banner');
  st.banner = banner;
  st.bannerMode = mode;
  return banner;
}

function dismissBanner(banner) {
  banner.classList.add('is-hiding');
  globalThis.document.body.classList.remove('has-update-banner');
  st.dismissedAt = now();
  setTimeout(() => {
    banner.remove();
    if (st.banner === banner) {
      st.banner = null;
      st.bannerMode = null;
    }
  }, BANNER_HIDE_MS);
}

// The exit handle of `prepareExit`: a function, or an object with `release`.
function releaseExit(handle) {
  try {
    if (typeof handle === 'function') handle();
    else handle?.release?.();
  } catch {
    // the page is released by the next start anyway
  }
}

async function restartNow(button) {
  button.disabled = true;
  button.textContent = UPDATE_TEXTS.restarting;
  let exit = null;
  try {
    const prepareExit = service('prepareExit');
    // Without the exit preparation nothing can tell whether a mail is being written.
    if (!prepareExit) throw new Error(UPDATE_TEXTS.exitUnavailable);
    exit = await prepareExit();
    await invokeCommand('plugin:process|restart', {});
  } catch (err) {
    log.warn('updater.relaunch', 'relance différée', { error: errorText(err) });
    releaseExit(exit);
    button.disabled = false;
    button.textContent = UPDATE_TEXTS.restart;
  }
}

function offerReadyBanner() {
  if (st.firstRun && st.urgent) return false;
  if (!st.ready || !st.version || bannerOnPage()) return false;
  if (!st.urgent && now() - st.readySince < READY_DELAY_MS) return false;
  if (recentlyDismissed()) return false;
  showBanner('ready', `v${st.version} est prête — relancez pour l'appliquer.`, UPDATE_TEXTS.restart, restartNow);
  return true;
}

function scheduleBanner() {
  clearTimeout(st.bannerTimer);
  st.bannerTimer = null;
  if (st.firstRun && st.urgent) return;
  const wait = st.urgent ? 0 : st.readySince + READY_DELAY_MS - now();
  if (wait <= 0) {
    offerReadyBanner();
    return;
  }
  st.bannerTimer = setTimeout(() => {
    st.bannerTimer = null;
    offerReadyBanner();
  }, wait);
}

async function installationKind() {
  try {
    const answer = await invokeCommand('updater_installation', {});
    if (INSTALL_KINDS.includes(answer?.download)) return answer.download;
  } catch {
    // guessed below
  }
  const platform = platformName();
  if (platform.includes('win')) return 'windows-x86_64';
  if (platform.includes('mac')) return /arm|aarch64/.test(platform) ? 'darwin-aarch64' : 'darwin-x86_64';
  if (platform.includes('linux')) return 'linux-x86_64';
  return '';
}

async function manualUpdate(button, text) {
  button.disabled = true;
  try {
    const kind = await installationKind();
    text.textContent = UPDATE_TEXTS.manualAfter;
    const url = kind ? productServiceUrl('trackDownload', { os: kind }) : productServiceUrl('downloadPage');
    if (url) await openExternalLink(url, SCOPE);
  } finally {
    button.disabled = false;
  }
}

function offerManualBanner(urgent, err) {
  if (!urgent || !online() || isNetworkError(err, 'download')) return;
  if (bannerOnPage() || recentlyDismissed()) return;
  showBanner('manual', UPDATE_TEXTS.manual, UPDATE_TEXTS.manualButton, manualUpdate, { status: true });
}

// ---- ready state ----------------------------------------------------------------------------

function markReady(version, urgent, kind) {
  if (st.bannerMode === 'ready' && st.version !== version) removeBanner();
  st.ready = true;
  st.version = version;
  st.kind = kind;
  st.urgent = urgent;
  st.readySince ??= now();
  try {
    globalThis.sessionStorage?.setItem(PENDING_UPDATE_KEY, JSON.stringify({ version, kind, urgent, readyAt: st.readySince }));
  } catch {
    // kept in memory for this page
  }
  scheduleBanner();
}

function restorePending() {
  if (st.restored) return;
  st.restored = true;
  try {
    const stored = JSON.parse(globalThis.sessionStorage?.getItem(PENDING_UPDATE_KEY) ?? 'null');
    if (typeof stored?.version !== 'string' || !stored.version) return;
    if (typeof stored.readyAt !== 'number' || !Number.isFinite(stored.readyAt) || stored.readyAt < 0) return;
    st.ready = true;
    st.version = stored.version;
    st.kind = stored.kind === 'interface' ? 'interface' : 'binaire';
    st.urgent = stored.urgent === true;
    st.readySince = Math.min(stored.readyAt, now());
    scheduleBanner();
  } catch {
    // an unreadable record is ignored
  }
}

function stopSchedule() {
  clearInterval(st.periodic);
  st.periodic = null;
}

// ---- the executable channel -------------------------------------------------------------------

function releaseUpdate(update) {
  invokeCommand('plugin:resources|close', { rid: update.rid }).catch(() => {});
}

async function checkExecutable(options) {
  const update = await invokeCommand('plugin:updater|check', options);
  return update && typeof update === 'object' ? update : null;
}

// The system proxy to try once more through, after a network failure while the network is up.
async function systemProxy(err, phase) {
  if (!isNetworkError(err, phase) || !online()) return null;
  try {
    const proxy = await invokeCommand('updater_proxy_systeme', {});
    return typeof proxy === 'string' && proxy.trim() ? proxy.trim() : null;
  } catch {
    return null;
  }
}

async function downloadAndInstall(update) {
  let unlisten = null;
  try {
    unlisten = await listen(UPDATER_PROGRESS_EVENT, ({ payload }) => {
      if (String(payload?.event ?? '').toLowerCase() !== 'started') return;
      const length = payload?.data?.contentLength ?? payload?.contentLength;
      log.info(SCOPE, `Download started (${typeof length === 'number' ? length : '?'} bytes)`);
    });
  } catch {
    // installed without progress
  }
  try {
    await invokeCommand('plugin:updater|download_and_install', { rid: update.rid });
  } finally {
    unlisten?.();
    releaseUpdate(update);
  }
}

async function install(update, urgent) {
  if (!urgent && platformName().includes('win')) await invokeCommand('updater_stage_windows', { rid: update.rid });
  else await downloadAndInstall(update);
}

async function executableOffered(update, proxyUsed) {
  const version = String(update.version ?? '');
  const urgent = update.rawJson?.urgent === true;
  if (st.ready && st.kind === 'binaire' && st.version === version) {
    markReady(version, urgent, 'binaire');
    if (urgent) stopSchedule();
    releaseUpdate(update);
    return;
  }
  log.info(SCOPE, `Update available: ${version}, downloading…`);
  try {
    await install(update, urgent);
  } catch (err) {
    const proxy = proxyUsed ? null : await systemProxy(err, 'download');
    let retried = false;
    if (proxy) {
      try {
        const again = await checkExecutable({ proxy, timeout: PROXY_RETRY_TIMEOUT_MS });
        if (again && String(again.version ?? '') === version) {
          await install(again, urgent);
          retried = true;
        } else if (again) {
          releaseUpdate(again);
        }
      } catch (retryErr) {
        err = retryErr;
      }
    }
    if (!retried) {
      logFailure('error', 'mise à jour : téléchargement ou installation impossible', err);
      offerManualBanner(urgent, err);
      return;
    }
  }
  log.info(SCOPE, `Update ${version} downloaded, ready to install`);
  removeManualBanner();
  if (urgent) stopSchedule();
  markReady(version, urgent, 'binaire');
}

// ---- one check of both channels ---------------------------------------------------------------

async function checkBothChannels() {
  let update;
  let proxyUsed = null;
  try {
    update = await checkExecutable({});
  } catch (err) {
    const proxy = await systemProxy(err, 'check');
    let failure = err;
    if (proxy) {
      try {
        update = await checkExecutable({ proxy, timeout: PROXY_RETRY_TIMEOUT_MS });
        proxyUsed = proxy;
        failure = null;
      } catch (retryErr) {
        failure = retryErr;
      }
    }
    if (failure) {
      logFailure('warn', 'canal binaire : vérification impossible', failure);
      removeManualBanner();
      return;
    }
  }
  if (update) {
    await executableOffered(update, proxyUsed);
    return;
  }
  try {
    const answer = await invokeCommand('ota_check', {});
    if (answer?.ready === true && typeof answer.version === 'string' && answer.version) {
      log.info(SCOPE, `Interface ${answer.version} posée, prête à l'emploi`);
      removeManualBanner();
      if (answer.urgent === true) stopSchedule();
      markReady(answer.version, answer.urgent === true, 'interface');
    } else {
      removeManualBanner();
    }
  } catch (err) {
    logFailure('warn', 'canal interface : vérification impossible', err);
    removeManualBanner();
  }
}

/** One check of both channels; refused while one runs or once an urgent update is ready. */
export async function checkForUpdates() {
  restorePending();
  if (st.checking || (st.ready && st.urgent)) return;
  st.checking = true;
  st.lastCheckStart = now();
  try {
    await checkBothChannels();
  } finally {
    st.checking = false;
  }
}

function runCheck() {
  checkForUpdates().catch((err) => log.warn(SCOPE, 'vérification des mises à jour interrompue', { error: errorText(err) }));
}

function eventCheck() {
  if (st.ready && st.urgent) return;
  if (st.lastCheckStart && now() - st.lastCheckStart < EVENT_CHECK_GAP_MS) return;
  runCheck();
}

/** The first run of the school: an urgent update waits for the next start. */
export function markFirstRunPending() {
  st.firstRun = true;
}

/** The pending update of an earlier page, the window's listeners and the hourly checks. */
export function startUpdateSchedule() {
  restorePending();
  const win = globalThis.window;
  if (!st.listeners && win) {
    st.listeners = {
      online: () => eventCheck(),
      focus: () => {
        offerReadyBanner();
        eventCheck();
      },
    };
    win.addEventListener('online', st.listeners.online);
    win.addEventListener('focus', st.listeners.focus);
  }
  if (!(st.ready && st.urgent) && st.periodic === null) st.periodic = setInterval(runCheck, CHECK_INTERVAL_MS);
}
