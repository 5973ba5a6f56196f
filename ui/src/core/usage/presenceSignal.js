// The connection signal: at launch, on a return to the window after at least an hour, and at
// most once a day while the user is active, it tells the publisher that the application was
// used. Nothing in the application stops it; it carries whether the usage report is on.
// Dates not yet acknowledged by the service are kept (14 at most) and sent again.
import { captureCurrentDb, initDb, setting } from '../db/client.js';
import { timeSavedSummary } from '../db/timeSaved.js';
import { sameLocalDay, toLocalDateText } from '../localDate.js';
import { log } from '../log/index.js';
import { callProductService } from '../productService.js';
import { getInstallId, isAnalyticsEnabled, sha256Hex, storeSetting } from './analytics.js';

const PENDING_KEY = 'presence_pending_days';
export const PRESENCE_LAST_KEY = 'presence_last_signal_at';
const LAST_KEY = PRESENCE_LAST_KEY;
const MAX_PENDING_DAYS = 14;
const HOUR_MS = 3600 * 1000;
const PERIODIC_MS = 30 * 60 * 1000;
const SIGNAL_TIMEOUT_MS = 5000;
const DAY = /^\d{4}-\d{2}-\d{2}$/;

const errorText = (err) => String(err?.message ?? err);

/** Calls back when the window gains focus or the page becomes visible; answers the unsubscribe. */
export function onAppResumed(callback) {
  const win = globalThis.window;
  const doc = globalThis.document;
  const onVisible = () => {
    if (doc?.visibilityState === 'visible') callback();
  };
  doc?.addEventListener?.('visibilitychange', onVisible);
  let onFocus = null;
  if (typeof win?.addEventListener === 'function') {
    onFocus = () => callback();
    win.addEventListener('focus', onFocus);
  } else {
    log.info('app.resumed', 'onFocusChanged indisponible');
  }
  return () => {
    doc?.removeEventListener?.('visibilitychange', onVisible);
    if (onFocus) win.removeEventListener('focus', onFocus);
  };
}

/** "macos", "windows", "linux" or "unknown", from the user agent. */
export function osFromUserAgent(agent = globalThis.navigator?.userAgent ?? '') {
  if (/Windows/i.test(agent)) return 'windows';
  if (/Macintosh|Mac OS X/i.test(agent)) return 'macos';
  if (/Linux|X11/i.test(agent)) return 'linux';
  return 'unknown';
}

/** The pending dates with `today` added: sorted, each once, the 14 latest kept. */
export function withPendingDay(days, today) {
  const all = new Set((Array.isArray(days) ? days : []).filter((d) => typeof d === 'string' && DAY.test(d)));
  all.add(today);
  return [...all].sort().slice(-MAX_PENDING_DAYS);
}

async function storedPendingDays() {
  try {
    const parsed = JSON.parse(String((await setting(PENDING_KEY)) ?? '[]'));
    return Array.isArray(parsed) ? parsed : [];
  } catch {
    return [];
  }
}

// Roll-call days per four school days over the last 30 days: it needs the school calendar
// (school years and holiday zones), which this version does not have, so it is unknown.
async function rollCallDaysRatio() {
  return null;
}

async function signalBody(days) {
  const body = {
    install_id: await getInstallId(),
    app_version: String((await setting('app_version')) ?? ''),
    os: osFromUserAgent(),
    days,
  };
  const email = String((await setting('account_email')) ?? '');
  if (email.trim()) body.email_hash = await sha256Hex(email);
  body.usage_stats = await isAnalyticsEnabled();
  try {
    body.appel_days_per_4_30d = await rollCallDaysRatio();
  } catch {
    // left out when it cannot be worked out
  }
  try {
    const summary = await timeSavedSummary(await initDb());
    body.time_saved_min = {
      week: Math.floor(summary.week.seconds / 60),
      month: Math.floor(summary.month.seconds / 60),
      year: Math.floor(summary.year.seconds / 60),
    };
  } catch {
    // left out when the totals cannot be read
  }
  return body;
}

const presence = { running: false, started: false, lastInput: null };

async function isDue(mode, now) {
  if (mode === 'launch') return true;
  const last = new Date(String((await setting(LAST_KEY)) ?? ''));
  const known = !Number.isNaN(last.getTime());
  const hourPassed = !known || now.getTime() - last.getTime() >= HOUR_MS;
  if (mode === 'resume') return hourPassed;
  const activeToday = presence.lastInput !== null && sameLocalDay(presence.lastInput, now);
  const focused = globalThis.document?.hasFocus?.() ?? false;
  return hourPassed && !(known && sameLocalDay(last, now)) && activeToday && focused;
}

/** Sends the signal of a mode ("launch", "resume", "periodic") when it is due; answers what happened. */
export async function sendPresenceSignal(mode, now = new Date()) {
  if (presence.running) return 'running';
  presence.running = true;
  try {
    if (!captureCurrentDb()) await initDb();
    if (!(await isDue(mode, now))) return 'not-due';
    const days = withPendingDay(await storedPendingDays(), toLocalDateText(now));
    await storeSetting(PENDING_KEY, JSON.stringify(days));
    await storeSetting(LAST_KEY, now.toISOString());
    const body = await signalBody(days);
    if (!body.install_id) return 'no-install-id';
    const answer = await callProductService('trackPresence', { body, timeoutMs: SIGNAL_TIMEOUT_MS });
    if (!answer?.ok) {
      log.info('usage.presence', 'signal de connexion non envoyé (non fatal)', { mode });
      return 'failed';
    }
    const sent = new Set(days);
    const left = (await storedPendingDays()).filter((d) => !sent.has(d));
    await storeSetting(PENDING_KEY, JSON.stringify(left));
    return 'sent';
  } catch (err) {
    log.info('usage.presence', 'signal de connexion non envoyé (non fatal)', { mode, error: errorText(err) });
    return 'failed';
  } finally {
    presence.running = false;
  }
}

/** Starts the signal once: the launch signal now, then returns and a check every 30 minutes. */
export function startPresenceSignal() {
  if (presence.started) return undefined;
  presence.started = true;
  onAppResumed(() => { sendPresenceSignal('resume'); });
  setInterval(() => { sendPresenceSignal('periodic'); }, PERIODIC_MS);
  const doc = globalThis.document;
  const mark = () => { presence.lastInput = new Date(); };
  for (const type of ['keydown', 'pointerdown', 'wheel']) doc?.addEventListener?.(type, mark, { passive: true });
  return sendPresenceSignal('launch');
}

/** The body the next signal would carry, built without storing anything. */
export async function previewPresenceSignal(now = new Date()) {
  return signalBody(withPendingDay(await storedPendingDays(), toLocalDateText(now)));
}

/** Sets the last user input (tests) and forgets the running flags. */
export function resetPresence({ lastInput = null } = {}) {
  presence.running = false;
  presence.lastInput = lastInput;
}
