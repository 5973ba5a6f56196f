// Technical events sent to the product's web service: the installation id, the on/off flags,
// and the milestones (first launch, oldest schema version). Fire-and-forget: a failure is
// logged and answered as false, never thrown, and never shown to the user.
import { invokeCommand } from '../commands.js';
import { clearSettingCache, initDb, setSetting, setting } from '../db/client.js';
import { log } from '../log/index.js';
import { callProductService } from '../productService.js';

export const ANALYTICS_FLAG_KEY = 'analytics_enabled';
export const USAGE_FLAG_KEY = 'usage_report_enabled';
const EVENT_NAME = /^[a-z0-9_]+$/;
const INSTALL_ID = /^[0-9a-fA-F-]{8,36}$/;
const UAI = /^\d{7}[A-Z]$/;
const EVENT_TIMEOUT_MS = 3000;

const errorText = (err) => String(err?.message ?? err);

/** Writes one setting of the open school and forgets its cached value. */
export async function storeSetting(key, value) {
  const db = await initDb();
  await setSetting(db, key, value);
  clearSettingCache(key);
}

/** Whether an id read from an older installation may be handed on. */
export const isInstallIdShaped = (id) => typeof id === 'string' && INSTALL_ID.test(id);

let installId = null;

async function askInstallId() {
  let inherited = null;
  try {
    const stored = String((await setting('analytics_install_id')) ?? '').trim();
    if (isInstallIdShaped(stored)) inherited = stored;
  } catch {
    // no inherited id
  }
  try {
    const id = await invokeCommand('install_id_get', { inherited });
    return typeof id === 'string' ? id : '';
  } catch (err) {
    log.info('analytics.installId', 'identifiant d’installation indisponible', { error: errorText(err) });
    return inherited ?? '';
  }
}

/** The installation id ("" when unknown); one request per page, asked again after an empty answer. */
export function getInstallId() {
  installId ??= askInstallId().then((id) => {
    if (!id) installId = null;
    return id;
  });
  return installId;
}

/** Whether the usage report is on: anything but "0" (or an unreadable setting) means on. */
export async function isUsageFlagOn() {
  try {
    return (await setting(USAGE_FLAG_KEY)) !== '0';
  } catch {
    return true;
  }
}

/** Whether technical events may leave: neither the usage report nor analytics turned off. */
export async function isAnalyticsEnabled() {
  if (!(await isUsageFlagOn())) return false;
  try {
    return (await setting(ANALYTICS_FLAG_KEY)) !== '0';
  } catch {
    return true;
  }
}

/** The SHA-256 of a text as lower-case hex. */
export async function sha256Hex(text) {
  const bytes = new TextEncoder().encode(String(text ?? ''));
  const digest = await globalThis.crypto.subtle.digest('SHA-256', bytes);
  return [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('');
}

async function eventBody(name, value, { email, uai } = {}) {
  const body = { name, value: String(value ?? '').slice(0, 200), page: 'app', referrer: '', duration_ms: null };
  const id = await getInstallId();
  if (id) body.install_id = id;
  const address = String(email ?? '');
  if (address.trim()) body.email_hash = await sha256Hex(address);
  const school = String(uai ?? '').trim();
  if (UAI.test(school)) body.uai = school;
  return body;
}

/** Sends one technical event; answers true when the service accepted it. */
export async function trackAppEvent(name, value = '', options = {}) {
  if (typeof name !== 'string' || !EVENT_NAME.test(name)) {
    log.warn('analytics.track', 'invalid event name', { name: String(name) });
    return false;
  }
  try {
    if (!(await isAnalyticsEnabled())) return false;
    const answer = await callProductService('trackEvent', { body: await eventBody(name, value, options), timeoutMs: EVENT_TIMEOUT_MS });
    if (answer?.ok) return true;
    log.info('analytics.track', 'fire-and-forget failed (non-fatal)', { name });
    return false;
  } catch (err) {
    log.info('analytics.track', 'fire-and-forget failed (non-fatal)', { name, error: errorText(err) });
    return false;
  }
}

/** The same, for callers that wait for the answer: true when accepted, false on any failure. */
export async function trackAppEventConfirme(name, value = '', options = {}) {
  try {
    return (await trackAppEvent(name, value, options)) === true;
  } catch {
    return false;
  }
}

const FIRST_LAUNCH_KEY = 'app_first_launch_sent';
const FIRST_LAUNCH_TRIES_KEY = 'app_first_launch_tries';
const FIRST_LAUNCH_MAX_TRIES = 5;
let firstLaunch = null;

async function sendFirstLaunch(version) {
  try {
    const marker = await setting(FIRST_LAUNCH_KEY);
    if (marker === '1' || !(await isAnalyticsEnabled())) return false;
    const tries = marker === 'pending' ? Number.parseInt((await setting(FIRST_LAUNCH_TRIES_KEY)) ?? '0', 10) || 0 : 0;
    if (tries >= FIRST_LAUNCH_MAX_TRIES) {
      await storeSetting(FIRST_LAUNCH_KEY, '1');
      return false;
    }
    await storeSetting(FIRST_LAUNCH_TRIES_KEY, String(tries + 1));
    await storeSetting(FIRST_LAUNCH_KEY, 'pending');
    const accepted = await trackAppEvent('app_first_launch', version);
    if (accepted) await storeSetting(FIRST_LAUNCH_KEY, '1');
    return accepted;
  } catch (err) {
    log.warn('analytics.firstLaunch', 'failed silently', { error: errorText(err) });
    return false;
  }
}

/** The first-launch event, once per page, given up after five tries over as many starts. */
export function pingFirstLaunchOnce(version) {
  firstLaunch ??= sendFirstLaunch(version);
  return firstLaunch;
}

/** Reports the oldest schema version once per change of it. */
export async function pingSchemaVersion() {
  try {
    const version = String((await setting('db_schema_version_oldest')) ?? '');
    if (!version || version === (await setting('app_schema_version_sent')) || !(await isAnalyticsEnabled())) return false;
    await storeSetting('app_schema_version_sent', version);
    trackAppEvent('app_schema_version', version).catch(() => {});
    return true;
  } catch (err) {
    log.warn('analytics.schemaVersion', 'failed silently', { error: errorText(err) });
    return false;
  }
}

/** Forgets the page's requests (tests). */
export function resetAnalytics() {
  installId = null;
  firstLaunch = null;
}
