// The funnel events of the first run and of the connection wizard. Every slug goes out as
// the event "app_onboard_step"; a slug leaves at most once per page unless it is repeatable.
import { log } from '../../core/log/index.js';
import { trackAppEvent } from '../../core/usage/analytics.js';
import { isValidUai, normalizeUai } from './loginFormats.js';

export const STEP_SLUGS = Object.freeze({
  welcome: 'bienvenue', email: 'mail_compte', school: 'ecole', schoolMode: 'mode_boite_ecole',
  zimbra: 'mail_motdepasse', schoolCreds: 'identifiants_ecole',
});
export const ACADEMY_LAYOUTS = Object.freeze(['unifiee', 'separee', 'inconnu']);
const WRONG_PASSWORD_MILESTONES = new Set([2, 3, 5, 10]);
const SLUG = /^[a-z0-9_]+$/;

let deps = { track: (name, value, options) => trackAppEvent(name, value, options) };
const sent = new Set();
const reportedUai = new Set();
const wrongPasswords = { personal: 0, school: 0 };

/** Replaces the sender (tests); no argument restores it and forgets what was sent. */
export function configureUsageSlugs(overrides) {
  deps = overrides ? { ...deps, ...overrides } : { track: (name, value, options) => trackAppEvent(name, value, options) };
  sent.clear();
  reportedUai.clear();
  wrongPasswords.personal = 0;
  wrongPasswords.school = 0;
}

const fire = (name, value, options) => {
  Promise.resolve()
    .then(() => deps.track(name, value, options))
    .catch((err) => log.info('onboarding.usage', 'mesure non envoyée', { name, error: String(err?.message ?? err) }));
};

/** Sends one slug (once per page unless `repeatable`); answers whether it left. */
export function trackOnboardingSlug(slug, { repeatable = false } = {}) {
  const text = String(slug ?? '');
  if (!SLUG.test(text)) return false;
  if (!repeatable && sent.has(text)) return false;
  sent.add(text);
  fire('app_onboard_step', text);
  return true;
}

/** "app_school_uai" with the address and the UAI, once per UAI. */
export function trackSchoolSelection(uai, email = '') {
  const code = normalizeUai(uai);
  if (!isValidUai(code) || reportedUai.has(code)) return false;
  reportedUai.add(code);
  fire('app_school_uai', code, { email, uai: code });
  return true;
}
export const trackSchoolUai = trackSchoolSelection;

/** "aca_<academy>": lower case, "-" to "_", 1 to 36 letters, digits or underscores. */
export function trackAcademy(slug) {
  const id = String(slug ?? '').toLowerCase().replace(/-/g, '_');
  if (!/^[a-z0-9_]{1,36}$/.test(id)) return false;
  return trackOnboardingSlug(`aca_${id}`);
}

export function trackAcademyLayout(layout) {
  return ACADEMY_LAYOUTS.includes(layout) ? trackOnboardingSlug(`dispo_${layout}`) : false;
}

/** The failure class of a connection test's error, for the funnel. */
export function classifyConnectionFailure(error, { loginOkNoBox = false } = {}) {
  if (loginOkNoBox) return 'boite_ecole';
  const text = String(error ?? '');
  if (text.startsWith('MAIL_MIXED_FAILURE:')) return 'mixte';
  if (/pas un serveur de messagerie/i.test(text)) return 'hote';
  if (text.startsWith('MAIL_NETWORK_DOWN:')) return 'reseau_general';
  if (text.startsWith('MAIL_SERVER_DOWN:')) return 'serveur_imap';
  if (/AUTH_FAILED|authentication\s*failed|login\s*failed|identifiants refusés|mot de passe/i.test(text)) return 'motdepasse';
  if (/\bTLS\b|certificat/i.test(text)) return 'tls';
  if (/DNS|TCP|timed?\s*out|timeout|unreachable|injoignable|refused|réseau|network|offline|hors ligne/i.test(text)) return 'reseau';
  return 'autre';
}

/**
 * The events of one connection test: per attempt on a national or academic server
 * "diag_<server>_<result>", then "conn_ok" or "echec_<class>" (with "_ecole" for the school
 * account), and the wrong-password milestones.
 */
export function trackConnectionVerdict(verdict, { school = false } = {}) {
  const mark = school ? 'ecole_' : '';
  for (const attempt of Array.isArray(verdict?.attempts) ? verdict.attempts : []) {
    if (attempt?.server !== 'national' && attempt?.server !== 'academique') continue;
    const result = attempt.ok ? 'ok' : classifyConnectionFailure(attempt.error);
    trackOnboardingSlug(`diag_${mark}${attempt.server}_${result}`, { repeatable: true });
  }
  if (verdict?.ok) {
    trackOnboardingSlug(`conn_${mark}ok`, { repeatable: true });
    return 'ok';
  }
  const cls = classifyConnectionFailure(verdict?.error, { loginOkNoBox: Boolean(verdict?.loginOkNoBox) });
  trackOnboardingSlug(`echec_${mark}${cls}`, { repeatable: true });
  if (cls === 'motdepasse') {
    const box = school ? 'school' : 'personal';
    wrongPasswords[box] += 1;
    if (WRONG_PASSWORD_MILESTONES.has(wrongPasswords[box])) trackOnboardingSlug(school ? `mdp_ecole_essai_${wrongPasswords[box]}` : `mdp_essai_${wrongPasswords[box]}`);
  }
  return cls;
}
