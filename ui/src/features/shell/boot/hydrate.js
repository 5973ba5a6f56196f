// The school's settings copied into the interface state at start (and again after a mailbox
// was connected): the mail endpoints of the academy, the school's identity at the head of the
// application menu, and the window title.
import { log } from '../../../core/log/index.js';
import { invokeCommand } from '../../../core/commands.js';
import { clearSettingCache, initDb, setSetting, setSettings, setting } from '../../../core/db/client.js';
import { state } from '../../../core/state.js';
import { callService, service } from '../services.js';

export const DEFAULT_IMAP = Object.freeze({ port: 993, security: 'ssl' });
export const DEFAULT_SMTP = Object.freeze({ port: 587, security: 'starttls' });

const text = (v) => (v === null || v === undefined ? '' : String(v).trim());
const positiveInt = (v) => {
  const n = Number(text(v));
  return Number.isInteger(n) && n > 0 ? n : null;
};

/**
 * The endpoints from the stored values and the academy's defaults ({imapHost, smtpHost}
 * with the ports and security of DEFAULT_IMAP and DEFAULT_SMTP).
 */
export function academyEndpoints(stored, defaults) {
  const out = {};
  if (!text(stored.imapHost)) {
    out.imapHost = defaults.imapHost;
    out.imapPort = DEFAULT_IMAP.port;
  } else {
    out.imapHost = text(stored.imapHost);
    out.imapPort = positiveInt(stored.imapPort) ?? DEFAULT_IMAP.port;
  }
  if (!text(stored.smtpHost)) {
    out.smtpHost = defaults.smtpHost;
    out.smtpPort = DEFAULT_SMTP.port;
    out.smtpSecurity = DEFAULT_SMTP.security;
    return out;
  }
  out.smtpHost = text(stored.smtpHost);
  const isDefaultHost = out.smtpHost === defaults.smtpHost;
  out.smtpPort = positiveInt(stored.smtpPort) ?? (isDefaultHost ? 587 : DEFAULT_SMTP.port || 587);
  const security = text(stored.smtpSecurity);
  out.smtpSecurity = ['ssl', 'starttls'].includes(security)
    ? security
    : (isDefaultHost ? 'starttls' : DEFAULT_SMTP.security || 'starttls');
  return out;
}

function applyAcademyState(slug, endpoints) {
  state.accountAcademy = slug;
  Object.assign(state, {
    imapHost: endpoints.imapHost, imapPort: endpoints.imapPort, smtpHost: endpoints.smtpHost,
    smtpPort: endpoints.smtpPort, smtpSecurity: endpoints.smtpSecurity,
  });
}

// The academy catalogue is the mail area's; until it is there the stored values stay as they are.
export async function hydrateAcademy() {
  const catalog = await callService('academyCatalog');
  if (!catalog) return false;
  try {
    const keys = ['account_academy', 'mail_nominative_email', 'account_email', 'imap_host', 'imap_port', 'smtp_host', 'smtp_port', 'smtp_security'];
    const read = Object.fromEntries(await Promise.all(keys.map(async (k) => [k, await setting(k)])));
    const slug = text(read.account_academy);
    const nominative = text(read.mail_nominative_email) || text(read.account_email);
    const stored = {
      imapHost: read.imap_host, imapPort: read.imap_port, smtpHost: read.smtp_host,
      smtpPort: read.smtp_port, smtpSecurity: read.smtp_security,
    };
    const academy = catalog.academyBySlug(slug) ?? catalog.academyFromEmail(nominative) ?? catalog.defaultAcademy();
    const endpoints = academyEndpoints(stored, catalog.defaultEndpoints);
    const db = await initDb();
    const writes = [['account_academy', academy.slug], ['imap_host', endpoints.imapHost],
      ['imap_port', endpoints.imapPort], ['smtp_host', endpoints.smtpHost], ['smtp_port', endpoints.smtpPort],
      ['smtp_security', endpoints.smtpSecurity]];
    await setSettings(db, writes);
    for (const [key] of writes) clearSettingCache(key);
    applyAcademyState(academy.slug, endpoints);
    try {
      await invokeCommand('set_account_config', {
        opts: {
          imapHost: endpoints.imapHost, imapPort: endpoints.imapPort, smtpHost: endpoints.smtpHost,
          smtpPort: endpoints.smtpPort, smtpSecurity: endpoints.smtpSecurity, emailDomain: academy.emailDomain ?? '',
        },
      });
    } catch (err) {
      log.warn('boot.academy', 'set_account_config failed', { error: String(err?.message ?? err) });
    }
    return true;
  } catch (err) {
    log.error('boot.academy', err, { detail: 'hydrate academy failed' });
    try {
      const fallback = catalog.defaultAcademy();
      applyAcademyState(fallback.slug, academyEndpoints({}, catalog.defaultEndpoints));
    } catch {
      // the state keeps what it had
    }
    return false;
  }
}

/** "Marie Durand" from "marie.durand2@…": pieces split on ".", "_" and "-", trailing digits dropped. */
export function displayNameFrom(accountEmail, directorName) {
  const local = text(accountEmail).split('@')[0];
  const pieces = local.split(/[._-]/).map((p) => p.replace(/\d+$/, '')).filter(Boolean);
  if (local && pieces.length) {
    return pieces.map((p) => p.charAt(0).toLocaleUpperCase('fr-FR') + p.slice(1).toLocaleLowerCase('fr-FR')).join(' ');
  }
  return text(directorName) || 'Sans titre';
}

/** "<school name> — Vantrel", or "Vantrel" without a name. */
export function windowTitleFor(schoolName) {
  const name = text(schoolName);
  return name ? `${name} — Vantrel` : 'Vantrel';
}

function fillIdentity(doc, { displayName, schoolName, rne }) {
  const backup = doc.getElementById('topbarBackup');
  if (backup) backup.textContent = displayName;
  const school = doc.getElementById('topbarSchoolName');
  if (school) school.textContent = schoolName || '—';
  const rneEl = doc.getElementById('topbarRne');
  if (rneEl) {
    const upper = rne.toUpperCase();
    rneEl.textContent = upper;
    rneEl.hidden = !upper;
    rneEl.title = `RNE / UAI de l'école — ${upper}`;
  }
  const logo = doc.getElementById('tabsLogo');
  if (logo) logo.title = [schoolName, displayName].filter(Boolean).join(' · ');
  // The shell keeps the window's title equal to the page's.
  try {
    doc.title = windowTitleFor(schoolName);
  } catch {
    // the title is a courtesy
  }
}

export async function hydrateSettings() {
  await hydrateAcademy();
  const keys = ['school_box_path', 'school_type', 'school_name', 'account_email', 'mail_nominative_email',
    'school_email', 'director_name', 'trash_box_path', 'mairie_domain', 'school_rne', 'imap_folders_cache'];
  const values = Object.fromEntries(await Promise.all(keys.map(async (k) => [k, await setting(k)])));
  let schoolBoxPath = text(values.school_box_path);
  const normalize = service('normalizeSchoolBoxPath');
  if (normalize && schoolBoxPath) {
    const normalized = text(await normalize(schoolBoxPath, values.imap_folders_cache));
    if (normalized && normalized !== schoolBoxPath) {
      await setSetting(await initDb(), 'school_box_path', normalized);
      clearSettingCache('school_box_path');
      schoolBoxPath = normalized;
    }
  }
  const schoolName = text(values.school_name);
  state.schoolBoxPath = schoolBoxPath;
  state.trashBoxPath = text(values.trash_box_path);
  state.mairieDomain = text(values.mairie_domain);
  state.schoolType = text(values.school_type)
    || (await callService('guessSchoolType', { schoolBoxPath, schoolName })) || null;
  state.accountEmail = text(values.account_email);
  state.mailNominativeEmail = text(values.mail_nominative_email) || state.accountEmail;
  state.schoolEmail = text(values.school_email);
  const doc = globalThis.document;
  doc.dispatchEvent(new doc.defaultView.CustomEvent('mail:sync-status', { detail: { status: 'unknown' } }));
  fillIdentity(doc, {
    displayName: displayNameFrom(values.account_email, values.director_name),
    schoolName,
    rne: text(values.school_rne),
  });
}
