// Element creators: nodes instead of markup, built in an explicit document, with scalar
// attribute values that pass the same guards as the markup builders.
import { classNames, oneOf, setSafeAttribute } from './guards.js';

function requireDocument(doc) {
  if (!doc || typeof doc.createElement !== 'function') throw new TypeError('Un document DOM explicite est requis');
  return doc;
}

export function createKitElement(doc, tagName, { className, attributes = {}, text } = {}) {
  const el = requireDocument(doc).createElement(tagName);
  if (className) el.className = classNames(className);
  for (const [name, value] of Object.entries(attributes)) {
    if (value === false || value === null || value === undefined) continue;
    if (!['string', 'number', 'boolean'].includes(typeof value)) throw new TypeError(`Valeur d'attribut non autorisée : ${name}`);
    setSafeAttribute(el, name, value === true ? '' : String(value));
  }
  if (text !== undefined) el.textContent = String(text);
  return el;
}

const BUTTON_VARIANTS = ['default', 'primary', 'ghost', 'danger', 'accent-outline'];

export function createButton(doc, { label = '', variant = 'default', size = 'default', attributes } = {}) {
  oneOf(variant, BUTTON_VARIANTS, 'Variante de bouton inconnue : ');
  oneOf(size, ['default', 'sm'], 'Taille de bouton inconnue : ');
  const button = createKitElement(doc, 'button', { className: classNames('btn', variant !== 'default' && variant, size === 'sm' && 'btn-sm'), attributes, text: label });
  button.type = 'button';
  return button;
}

export function createTextElement(doc, { as = 'span', variant = 'body', text = '', attributes } = {}) {
  return createKitElement(doc, as, { className: `type-text type-text--${variant}`, attributes, text });
}

export function createSurfaceElement(doc, { as = 'section', className = 'card', attributes } = {}) {
  return createKitElement(doc, as, { className, attributes });
}

export function createFormControl(doc, { as = 'input', type = 'text', attributes } = {}) {
  oneOf(as, ['input', 'select', 'textarea'], 'Conteneur de champ inconnu : ');
  const el = createKitElement(doc, as, { className: 'input', attributes });
  if (as === 'input') el.type = type;
  return el;
}

export function createImage(doc, { src, alt = '', attributes = {} } = {}) {
  return createKitElement(doc, 'img', { attributes: { ...attributes, src, alt } });
}
