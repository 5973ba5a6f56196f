// "Identité": the school's identity (feeds the headers of documents and letters), its
// academy and its district. The rules of the identity are exported for the first run.
import { apiGet } from '../../../core/api/index.js';
import { log } from '../../../core/log/index.js';
import { settingsPath } from '../sections.js';
import { blockHtml, selectHtml, textFieldHtml } from './fields.js';

export const TOWN_MAX_LENGTH = 80;
export const IDENTITY_MESSAGES = Object.freeze({
  rne: 'N° RNE / UAI invalide : 7 chiffres puis une lettre (ex. 0751234A).',
  postal: 'Code postal invalide : 5 chiffres (ex. 75001).',
  townLength: `Commune trop longue (${TOWN_MAX_LENGTH} caractères maximum).`,
  townChars: 'Commune invalide : lettres, chiffres, espaces, tirets et apostrophes.',
});
const TOWN_CHARS = /^[\p{L}\p{M}\p{N}\s'’\-.]+$/u;

const IDENTITY_FIELDS = Object.freeze([
  { key: 'school_rne', id: 'cfgRne', label: 'N° RNE / UAI', placeholder: '0751234A' },
  { key: 'school_name', id: 'cfgName', label: "Nom de l'école" },
  { key: 'school_address', id: 'cfgAddress', label: 'Adresse', placeholder: 'Voie / numéro' },
  { key: 'school_postal_code', id: 'cfgPostal', label: 'Code postal', placeholder: '75001' },
  { key: 'school_city', id: 'cfgCity', label: 'Commune', placeholder: 'Paris' },
  { key: 'school_phone', id: 'cfgPhone', label: 'Téléphone', type: 'tel' },
]);

// The district fields, in the order the settings show them.
export const DISTRICT_FIELDS = Object.freeze([
  { key: 'circo_nom', id: 'cfgCircoNom', label: 'Circonscription', placeholder: 'Paris 5e' },
  { key: 'circo_ien_prenom', id: 'cfgCircoIenPrenom', label: "Prénom de l'IEN", placeholder: 'Prénom' },
  { key: 'circo_ien_nom', id: 'cfgCircoIenNom', label: "Nom de l'IEN", placeholder: 'Nom' },
  { key: 'circo_ien_tel', id: 'cfgCircoIenTel', label: "Téléphone du secrétariat de l'IEN", placeholder: '01 23 45 67 89', type: 'tel' },
  { key: 'circo_ien_email', id: 'cfgCircoIenEmail', label: 'Adresse mail de la circonscription', placeholder: 'ce.circo@ac-exemple.fr', type: 'email' },
]);

/** The identity as stored: trimmed; the RNE without blanks and upper-cased; the postal code without blanks. */
export function normalizeIdentity(values) {
  const out = {};
  for (const { key } of IDENTITY_FIELDS) out[key] = String(values?.[key] ?? '').trim();
  out.school_rne = out.school_rne.replace(/\s+/g, '').toUpperCase();
  out.school_postal_code = out.school_postal_code.replace(/\s+/g, '');
  return out;
}

/** The messages of what is wrong in a normalised identity (none when it is valid). */
export function identityErrors(identity) {
  const errors = [];
  if (identity.school_rne && !/^\d{7}[A-Z]$/.test(identity.school_rne)) errors.push(IDENTITY_MESSAGES.rne);
  if (identity.school_postal_code && !/^\d{5}$/.test(identity.school_postal_code)) errors.push(IDENTITY_MESSAGES.postal);
  const town = identity.school_city;
  if (town && [...town].length > TOWN_MAX_LENGTH) errors.push(IDENTITY_MESSAGES.townLength);
  else if (town && !TOWN_CHARS.test(town)) errors.push(IDENTITY_MESSAGES.townChars);
  return errors;
}

/** The department of a postal code: none for Corsica (20…) or a malformed code; 3 digits overseas. */
export function departmentFromPostalCode(code) {
  const text = String(code ?? '');
  if (!/^\d{5}$/.test(text) || text.startsWith('20')) return '';
  return text.startsWith('97') || text.startsWith('98') ? text.slice(0, 3) : text.slice(0, 2);
}

/** "mater", "elem" or "primaire" from a text naming the school, else null. */
export function guessSchoolType(text) {
  const raw = String(text ?? '');
  const compact = raw.toUpperCase().replace(/\./g, '');
  if (/(^|[^A-Z])EMPU([^A-Z]|$)/.test(compact)) return 'mater';
  if (/(^|[^A-Z])EEPU([^A-Z]|$)/.test(compact)) return 'elem';
  if (/(^|[^A-Z])EPPU([^A-Z]|$)/.test(compact)) return 'primaire';
  const plain = raw.normalize('NFD').replace(/\p{M}/gu, '').toLowerCase();
  if (/\bmaternelle\b/.test(plain)) return 'mater';
  if (/\belementaire\b/.test(plain)) return 'elem';
  if (/\bprimaire\b/.test(plain)) return 'primaire';
  return null;
}

const domainOf = (address) => {
  const text = String(address ?? '').trim().toLowerCase();
  const at = text.lastIndexOf('@');
  return at >= 0 ? text.slice(at + 1) : '';
};

/** The academy of the catalogue whose mail domain is that of the nominative address, else null. */
export function deducedAcademy(loaded, academies) {
  const domain = domainOf(loaded.mail_nominative_email || loaded.account_email);
  if (!domain) return null;
  return academies.find((a) => String(a.emailDomain ?? '').toLowerCase() === domain) ?? null;
}

function academyFieldHtml(loaded, academies) {
  const deduced = deducedAcademy(loaded, academies);
  if (deduced) {
    return {
      html: textFieldHtml({ id: 'cfgAcademyDeduced', label: 'Académie', value: deduced.label ?? deduced.slug, readonly: true }),
      hint: "L'académie se déduit de votre adresse académique.",
    };
  }
  const stored = loaded.account_academy ?? '';
  const sorted = [...academies].sort((a, b) => String(a.label).localeCompare(String(b.label), 'fr'));
  const options = [['', 'À choisir'], ...sorted.map((a) => [a.slug, a.label ?? a.slug])];
  if (stored && !options.some(([v]) => v === stored)) options.push([stored, stored]);
  return {
    html: selectHtml({ id: 'cfgAcademy', label: 'Académie', value: stored, options }),
    hint: "L'académie fixe la zone de vacances du calendrier et le découpage de l'année en périodes.",
  };
}

export function identiteHtml(loaded, { academies = [] } = {}) {
  const fields = IDENTITY_FIELDS.map((f) => textFieldHtml({ ...f, value: loaded[f.key] ?? '' })).join('');
  const academy = academyFieldHtml(loaded, academies);
  const hint = `Ces informations alimentent l'en-tête des documents PDF et des courriers. La commune sert aussi à la signature des mails et à la météo de l'Accueil. L'adresse mail de l'école se règle dans ${settingsPath('compte')}. ${academy.hint}`;
  const district = DISTRICT_FIELDS.map((f) => textFieldHtml({ ...f, value: '' })).join('');
  return blockHtml({
    title: "Identité de l'école",
    bodyHtml: `<div class="settings-grid">${fields}${academy.html}</div><p class="settings-error" id="cfgIdentityError" role="alert" hidden></p>`,
    help: hint,
  }) + blockHtml({
    title: 'Circonscription',
    bodyHtml: `<div class="settings-grid">${district}</div>`,
    help: 'La circonscription est destinataire des informations préoccupantes et des signalements d’absentéisme ; ces coordonnées sont reprises sur les formulaires.',
  });
}

/** Binds the section: answers {validate, collect, ready, destroy}. */
export function bindIdentite(panel, { loaded, academies = [] } = {}) {
  const read = () => Object.fromEntries(IDENTITY_FIELDS.map(({ key, id }) => [key, panel.querySelector(`#${id}`)?.value ?? loaded[key] ?? '']));
  let lastValid = normalizeIdentity(loaded);
  const errorLine = panel.querySelector('#cfgIdentityError');
  const typed = new Set();
  let districtRead = false;
  const onInput = (event) => {
    const field = DISTRICT_FIELDS.find((f) => f.id === event.target?.id);
    if (field) typed.add(field.key);
  };
  panel.addEventListener('input', onInput);

  const fill = (values) => {
    for (const { key, id } of DISTRICT_FIELDS) {
      const input = panel.querySelector(`#${id}`);
      if (input && !typed.has(key)) input.value = values[key] ?? '';
    }
    districtRead = true;
  };
  let ready = Promise.resolve();
  if (DISTRICT_FIELDS.every(({ key }) => Object.hasOwn(loaded, key))) fill(loaded);
  else {
    // The stored school type comes with them, so that a save compares it with what is stored.
    const keys = [...DISTRICT_FIELDS.map((f) => f.key), 'school_type'];
    ready = apiGet('api.php', { action: 'settings_get', keys }).then((answer) => {
      if (!answer?.ok) throw new Error(answer?.error ?? 'lecture refusée');
      const items = answer.items ?? {};
      for (const key of keys) if (!Object.hasOwn(loaded, key)) loaded[key] = String(items[key] ?? '');
      fill(items);
    }).catch((err) => log.warn('settings.circo', 'circo settings load failed', { error: String(err?.message ?? err) }));
  }

  function validate() {
    const identity = normalizeIdentity(read());
    const errors = identityErrors(identity);
    if (errorLine) {
      errorLine.textContent = errors.join(' ');
      errorLine.hidden = errors.length === 0;
    }
    if (!errors.length) lastValid = identity;
    return errors.length === 0;
  }

  function collect() {
    const items = { ...lastValid };
    const department = loaded.school_department || departmentFromPostalCode(lastValid.school_postal_code);
    if (department) items.school_department = department;
    const type = guessSchoolType(loaded.school_box_path) ?? guessSchoolType(lastValid.school_name);
    if (type) items.school_type = type;
    const deduced = deducedAcademy(loaded, academies);
    const chosen = panel.querySelector('#cfgAcademy')?.value ?? '';
    if (deduced) items.account_academy = deduced.slug;
    else if (chosen) items.account_academy = chosen;
    for (const { key, id } of DISTRICT_FIELDS) {
      if (districtRead || typed.has(key)) items[key] = String(panel.querySelector(`#${id}`)?.value ?? '').trim();
    }
    return items;
  }

  return { validate, collect, ready, destroy: () => panel.removeEventListener('input', onInput) };
}
