// Guards every builder of the kit applies: escaped text, checked class lists and data
// attributes, and attribute strings without inline styles, handlers, presentation
// attributes or unsafe addresses.
import { esc } from '../format/text.js';

export { esc };

const CLASS_LIST = /^[A-Za-z_][A-Za-z0-9_-]*(?: [A-Za-z_][A-Za-z0-9_-]*)*$/;

export function classNames(...tokens) {
  const out = [];
  for (const token of tokens.flat()) {
    if (!token) continue;
    if (typeof token !== 'string' || !CLASS_LIST.test(token)) {
      throw new TypeError(`Liste de classes non autorisée : ${String(token)}`);
    }
    out.push(token);
  }
  return out.join(' ');
}

const DATA_KEY = /^data-[a-z0-9]+(?:-[a-z0-9]+)*$/;

/**
 * @typedef {Object<string, string|number|boolean|null|undefined>} DataAttributes
 * "data-…" attributes by name: `true` writes the attribute empty; `false`, `null` and `undefined` leave it out; any other value than a string or a finite number is refused.
 */
/** @param {DataAttributes|null|undefined} attributes */
export function dataAttributesHtml(attributes) {
  if (attributes === undefined || attributes === null) return '';
  if (typeof attributes !== 'object' || Array.isArray(attributes)) {
    throw new TypeError('Les attributs de données doivent être un objet');
  }
  let html = '';
  for (const [key, value] of Object.entries(attributes)) {
    if (!DATA_KEY.test(key)) throw new TypeError(`Attribut de données non autorisé : ${key}`);
    if (value === false || value === null || value === undefined) continue;
    if (value === true) html += ` ${key}`;
    else if (typeof value === 'string' || (typeof value === 'number' && Number.isFinite(value))) html += ` ${key}="${esc(value)}"`;
    else throw new TypeError(`Valeur d'attribut non autorisée : ${key}`);
  }
  return html;
}

const ATTRIBUTE_NAME = /^[A-Za-z_:][A-Za-z0-9_.:-]*$/;
const PRESENTATION = /^(?:opacity|fill(?:-.*)?|stroke(?:-.*)?|stop-.*|font(?:-.*)?|text-.*|.*baseline.*|.*spacing|writing-mode|colou?r(?:-.*)?|visibility|display|cursor|filter|flood-.*|lighting-.*|clip-path|clip-rule|mask(?:-.*)?|marker(?:-.*)?|paint-order|.*-rendering|vector-effect|overflow|pointer-events|.*blend.*|isolation)$/i;
const URL_REFUSED = new Set(['srcdoc', 'formaction', 'action', 'xlink:href', 'srcset', 'ping', 'poster', 'background']);
const URL_SCHEMES = new Set(['http', 'https', 'mailto', 'tel', 'blob', 'asset']);
const DATA_IMAGE = /^data:image\/(?:png|jpe?g|gif|webp|avif|bmp)[;,]/i;

export function addressAllowed(value) {
  // Browsers ignore control characters and blanks inside a scheme: judge without them.
  const compact = String(value).replace(/[\u0000-\u0020\u007f]+/g, '');
  const scheme = /^([A-Za-z][A-Za-z0-9+.-]*):/.exec(compact);
  if (scheme) return URL_SCHEMES.has(scheme[1].toLowerCase()) || DATA_IMAGE.test(compact);
  const firstSegment = compact.split(/[/?#]/)[0];
  return !firstSegment.includes('&') && !firstSegment.includes(':');
}

// Splits an attribute string into [name, value|null] pairs; `fail(kind, name)` raises the
// caller's error for a malformed string or a missing blank between attributes.
function parseAttributes(text, fail) {
  const pairs = [];
  const s = String(text);
  let i = 0;
  let needBlank = false;
  while (i < s.length) {
    const blank = /^\s+/.exec(s.slice(i));
    if (blank) {
      i += blank[0].length;
      needBlank = false;
      continue;
    }
    if (needBlank) fail('boundary');
    const m = /^([^\s"'<>/=`]+)(?:\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s"'=<>`]+)))?/.exec(s.slice(i));
    if (!m) fail('malformed');
    const name = m[1];
    if (!ATTRIBUTE_NAME.test(name)) fail('name', name);
    const value = m[2] ?? m[3] ?? m[4] ?? null;
    pairs.push([name, value]);
    i += m[0].length;
    needBlank = true;
  }
  return pairs;
}

function checkTrusted(name, value) {
  const lower = name.toLowerCase();
  if (lower === 'style' || lower.startsWith('on')) throw new TypeError('Attribut de présentation ou événement inline interdit');
  if (PRESENTATION.test(lower)) throw new TypeError(`Attribut de présentation interdit : ${name}`);
  if (URL_REFUSED.has(lower)) throw new TypeError(`Adresse non autorisée dans l’attribut ${name}`);
  if ((lower === 'href' || lower === 'src') && value !== null && !addressAllowed(value)) {
    throw new TypeError(`Adresse non autorisée dans l’attribut ${name}`);
  }
}

// Returns the attribute string (trimmed, with a leading blank when not empty) or throws.
export function trustedAttributes(text) {
  if (text === undefined || text === null || text === '') return '';
  const pairs = parseAttributes(text, (kind, name) => {
    if (kind === 'name') throw new TypeError(`Nom d’attribut invalide : ${name}`);
    if (kind === 'boundary') throw new TypeError('Séparateur d’attribut manquant');
    throw new TypeError('Attribut mal formé');
  });
  for (const [name, value] of pairs) checkTrusted(name, value);
  const trimmed = String(text).trim();
  return trimmed ? ` ${trimmed}` : '';
}

export function setSafeAttribute(element, name, value) {
  if (typeof name !== 'string' || !ATTRIBUTE_NAME.test(name)) throw new TypeError(`Nom d’attribut invalide : ${name}`);
  if (typeof value !== 'string') throw new TypeError(`La valeur de l’attribut ${name} doit être une chaîne`);
  checkTrusted(name, value);
  element.setAttribute(name, value);
  return element;
}

const FIELD_ATTRIBUTES = new Set(['autocomplete', 'disabled', 'hidden', 'id', 'inputmode', 'max', 'maxlength', 'min',
  'minlength', 'name', 'readonly', 'required', 'rows', 'step', 'tabindex', 'title']);

// Attribute strings of the older form builders: a closed list of field attributes.
export function fieldAttributesHtml(text) {
  if (text === undefined || text === null || text === '') return '';
  const pairs = parseAttributes(text, (kind) => {
    if (kind === 'boundary') throw new TypeError('Missing HTML attribute boundary');
    throw new TypeError('Malformed HTML attributes');
  });
  for (const [name] of pairs) {
    const lower = name.toLowerCase();
    if (!FIELD_ATTRIBUTES.has(lower) && !/^(?:data|aria)-[a-z0-9-]+$/.test(lower)) {
      throw new TypeError('HTML attribute is outside the non-style schema');
    }
  }
  return ` ${String(text).trim()}`;
}

export function requireKey(key) {
  if (typeof key !== 'string' && typeof key !== 'number') throw new TypeError('Une clé non vide est requise');
  if (String(key).trim() === '') throw new TypeError('Une clé non vide est requise');
  return String(key);
}

export function assertUniqueIds(ids) {
  const seen = new Set();
  for (const id of ids) {
    const key = requireKey(id);
    if (seen.has(key)) throw new TypeError(`Clé dupliquée : ${key}`);
    seen.add(key);
  }
  return ids;
}

// Refuses a value outside a closed list, with the builder's French message.
export function oneOf(value, allowed, message) {
  if (!allowed.includes(value)) throw new TypeError(`${message}${String(value)}`);
  return value;
}

// The only inline style the kit writes: one custom property.
export function tokenStyle(name, value) {
  if (!/^--[a-z0-9-]+$/.test(name)) throw new TypeError(`Nom d’attribut invalide : ${name}`);
  return ` style="${esc(`${name}: ${value}`)}"`;
}
