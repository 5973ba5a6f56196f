// The school's identity as the first run and the connection wizard store it: normalised,
// validated (the settings' own rules), then written as settings with the department, the
// type of school and the district when they can be worked out.
import { departmentFromPostalCode, guessSchoolType, identityErrors, IDENTITY_MESSAGES } from '../settings/sections/identite.js';
import { academyDepartmentForUai, academyFromEmail } from './academies.js';
import { isValidAddress, normalizeUai } from './loginFormats.js';

export const REQUIRED_MESSAGES = Object.freeze({
  rne: 'Le n° RNE / UAI est obligatoire.',
  name: "Le nom de l'école est obligatoire.",
  city: 'La commune est obligatoire.',
});
const FIELD_ORDER = ['rne', 'name', 'city', 'postalCode', 'address', 'phone', 'email'];
export const FIRST_RUN_REQUIRED = Object.freeze(['rne', 'name', 'city']);
export const SCHOOL_EMAIL_MESSAGE = 'Vérifiez l’adresse mail de l’école.';
const GENERIC = "Informations d'école invalides.";
const FIELD_OF_MESSAGE = new Map([
  [IDENTITY_MESSAGES.rne, 'rne'], [IDENTITY_MESSAGES.postal, 'postalCode'],
  [IDENTITY_MESSAGES.townLength, 'city'], [IDENTITY_MESSAGES.townChars, 'city'],
]);

export class SchoolIdentityError extends Error {
  constructor(errors) {
    super(Object.values(errors)[0] ?? GENERIC);
    this.name = 'SchoolIdentityError';
    this.errors = errors;
  }
}

const trim = (v) => String(v ?? '').trim();

/** The identity trimmed; the UAI without blanks in capitals; the postal code without blanks. */
export function normalizeSchoolIdentity(identity = {}) {
  return {
    rne: normalizeUai(identity.rne), name: trim(identity.name), city: trim(identity.city),
    postalCode: trim(identity.postalCode).replace(/\s+/g, ''), address: trim(identity.address), phone: trim(identity.phone),
    circoNom: trim(identity.circoNom), circoEmail: trim(identity.circoEmail), circoTel: trim(identity.circoTel),
  };
}

/** Field → message of what is wrong ({} when valid); `schoolEmail` is checked when given and not blank. */
export function schoolIdentityErrors(identity, { required = [], schoolEmail } = {}) {
  const n = normalizeSchoolIdentity(identity);
  const errors = {};
  for (const field of required) {
    if (!n[field]) errors[field] = REQUIRED_MESSAGES[field] ?? 'Ce champ est obligatoire.';
  }
  const formatErrors = identityErrors({ school_rne: n.rne, school_postal_code: n.postalCode, school_city: n.city });
  for (const message of formatErrors) {
    const field = FIELD_OF_MESSAGE.get(message);
    if (field && !errors[field]) errors[field] = message;
  }
  if (trim(schoolEmail) && !isValidAddress(schoolEmail)) errors.email = SCHOOL_EMAIL_MESSAGE;
  // In the order of the form's fields, whatever rule found them.
  const order = (k) => { const i = FIELD_ORDER.indexOf(k); return i < 0 ? FIELD_ORDER.length : i; };
  return Object.fromEntries(Object.entries(errors).sort(([a], [b]) => order(a) - order(b)));
}

/**
 * The department: the one already known, else that of the school address's academy for the
 * UAI, else that of the postal code; "" when none can be worked out.
 */
export function schoolDepartment({ department, schoolEmail, rne, postalCode }) {
  if (trim(department)) return trim(department);
  const fromAcademy = academyDepartmentForUai(academyFromEmail(schoolEmail), normalizeUai(rne));
  return fromAcademy || departmentFromPostalCode(trim(postalCode).replace(/\s+/g, ''));
}

/** Normalises, validates (throws SchoolIdentityError), writes the settings through `write`; answers them. */
export async function saveSchoolIdentity(identity, { write, boxPath = '', department = '', schoolEmail = '', required = [] } = {}) {
  if (typeof write !== 'function') throw new TypeError('saveSchoolIdentity : `write` est obligatoire.');
  const n = normalizeSchoolIdentity(identity);
  const errors = schoolIdentityErrors(n, { required, schoolEmail });
  if (Object.keys(errors).length) throw new SchoolIdentityError(errors);
  const items = {
    school_rne: n.rne, school_name: n.name, school_city: n.city, school_postal_code: n.postalCode,
    school_address: n.address, school_phone: n.phone,
  };
  const dept = schoolDepartment({ department, schoolEmail, rne: n.rne, postalCode: n.postalCode });
  if (dept) items.school_department = dept;
  const type = guessSchoolType(boxPath) ?? guessSchoolType(n.name);
  if (type) items.school_type = type;
  if (n.circoNom) items.circo_nom = n.circoNom;
  if (n.circoEmail) items.circo_ien_email = n.circoEmail;
  if (n.circoTel) items.circo_ien_tel = n.circoTel;
  await write(items);
  return items;
}
