// The mailbox login formats of the academies' servers, the candidate logins of an address,
// and the small address and text helpers shared by the first run and the connection wizard.
import { ACADEMIC_DOMAIN, academyFromEmail, domainOf } from './academies.js';

export const LOGIN_FORMATS = Object.freeze(['adresse', 'ce.uai', 'uai', 'ecuai', 'pnom']);
export const MAX_LOGIN_CANDIDATES = 3;
export const UAI_PATTERN = /^\d{7}[A-Z]$/;
const SCHOOL_LOCAL = /^(ce|ec|ecole)\.(\d{7}[a-z])$/i;
const PLAIN_LOCAL = /^[a-z0-9._-]+$/i;

/** "0751234A" from a typed UAI (blanks dropped, capitals), valid or not. */
export const normalizeUai = (value) => String(value ?? '').replace(/\s+/g, '').toUpperCase();
export const isValidUai = (value) => UAI_PATTERN.test(String(value ?? ''));

// {local, domain} of a trimmed, lower-cased address split at its last at sign, or null.
function split(address) {
  const text = String(address ?? '').trim().toLowerCase();
  const at = text.lastIndexOf('@');
  if (at <= 0 || at === text.length - 1) return null;
  return { text, local: text.slice(0, at), domain: text.slice(at + 1) };
}

/** The UAI (capitals) of a school address ("ce."/"ec."/"ecole." + UAI at an academy domain), else "". */
export function schoolAddressUai(address) {
  const parts = split(address);
  if (!parts || !ACADEMIC_DOMAIN.test(parts.domain)) return '';
  const m = SCHOOL_LOCAL.exec(parts.local);
  return m ? m[2].toUpperCase() : '';
}
export const isSchoolAddress = (address) => Boolean(schoolAddressUai(address));

const plain = (text) => text.normalize('NFD').replace(/\p{M}/gu, '').toLowerCase().replace(/[^a-z0-9]/g, '');

/** The login of `format` for the address ("" when the format does not apply). */
export function loginForFormat(format, address) {
  const parts = split(address);
  if (!parts) return '';
  const uai = schoolAddressUai(parts.text).toLowerCase();
  switch (format) {
    case 'adresse': return parts.text;
    case 'ce.uai': return uai ? parts.local : '';
    case 'uai': return uai;
    case 'ecuai': return uai ? `ec${uai.slice(0, -1)}${uai.slice(-1).toUpperCase()}` : '';
    case 'pnom': {
      if (uai) return '';
      const pieces = parts.local.split('.');
      if (pieces.length < 2) return '';
      const first = plain(pieces[0]).charAt(0);
      const last = plain(pieces.at(-1));
      return first && last ? first + last : '';
    }
    default: return '';
  }
}

/** The format a login has for the address, else "autre". */
export function loginFormatOf(login, address) {
  const typed = String(login ?? '');
  if (!typed) return 'autre';
  const exact = LOGIN_FORMATS.find((f) => { const l = loginForFormat(f, address); return l && l === typed; });
  if (exact) return exact;
  const lower = typed.toLowerCase();
  const loose = LOGIN_FORMATS.find((f) => { const l = loginForFormat(f, address); return f !== 'ecuai' && l && l.toLowerCase() === lower; });
  return loose ?? 'autre';
}

/** The logins to try for the address: the known format first, then the order of its kind; at most 3. */
export function candidateLogins(address, { knownFormat } = {}) {
  const parts = split(address);
  if (!parts) return [];
  const order = isSchoolAddress(parts.text) ? ['uai', 'ce.uai', 'adresse'] : ['adresse', 'pnom'];
  const formats = knownFormat && LOGIN_FORMATS.includes(knownFormat) ? [knownFormat, ...order] : order;
  const out = [];
  for (const f of formats) {
    const login = loginForFormat(f, parts.text).trim();
    if (login && !out.includes(login)) out.push(login);
  }
  if (!out.length) out.push(parts.text);
  return out.slice(0, MAX_LOGIN_CANDIDATES);
}

/** An address at an academy of the table that is not a school address. */
export function isPersonalAcademicAddress(address) {
  const text = String(address ?? '').trim();
  return Boolean(text) && Boolean(academyFromEmail(text)) && !isSchoolAddress(text);
}

/** Whether the typed text already ends with "@", a domain, a dot and two letters. */
export const looksComplete = (text) => /@[^@\s]+\.[a-z]{2,}$/i.test(String(text ?? '').trim());

/** An academy of the table and a local part of letters, digits, ".", "_" and "-" only. */
export function isPlainAcademicAddress(address) {
  const parts = split(address);
  return Boolean(parts) && Boolean(academyFromEmail(parts.text)) && PLAIN_LOCAL.test(parts.local);
}

/** Trimmed, 1 to 254 characters, one at sign, a dot in the domain, no spaces. */
export function isValidAddress(address) {
  const text = String(address ?? '').trim();
  return text.length >= 1 && text.length <= 254 && /^[^@\s]+@[^@\s]+\.[^@\s]+$/.test(text);
}

/** The school box path without a trailing "/Inbox" (any case). */
export const schoolBoxDisplayPath = (path) => String(path ?? '').replace(/\/\s*inbox$/i, '');

/** "ce." + the UAI in lower case at the academy's domain of the address, or null. */
export function schoolAddressFor(uai, address) {
  const code = normalizeUai(uai);
  const academy = academyFromEmail(address);
  if (!isValidUai(code) || !academy) return null;
  return `ce.${code.toLowerCase()}@${academy.emailDomain}`;
}

/** Digits only, at most ten, grouped by two. */
export function formatPhone(value) {
  const digits = String(value ?? '').replace(/\D/g, '').slice(0, 10);
  return digits.replace(/(\d{2})(?=\d)/g, '$1 ');
}

/** Lower case, the first letter of every word (after a space or a hyphen) in capitals. */
export const displayName = (value) => String(value ?? '').toLowerCase().replace(/(^|[\s-])(\p{L})/gu, (_, sep, ch) => sep + ch.toUpperCase());

/** Today minus three months, YYYY-MM-DD. */
export function defaultImportSince(now = new Date()) {
  const d = new Date(now.getFullYear(), now.getMonth() - 3, now.getDate());
  const pad = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

export { domainOf };
