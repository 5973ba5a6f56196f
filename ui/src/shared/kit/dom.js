// Element creators: nodes instead of markup, built in an explicit document, with scalar
// attribute values that pass the same guards as the markup builders.
import { classNames, oneOf, setSafeAttribute } from './guards.js';

function requireDocument(doc) {
  if (!doc || typeof doc.createElement !== 'function') throw new TypeError('Un document DOM explicite est requis');
  return doc;
}

/**
 * @typedef {Object<string, string|number|boolean|null|undefined>} KitElementAttributes
 * Attribute values by name: `true` writes the attribute empty; `false`, `null` and `undefined` leave it out.
 */
/**
 * @typedef {object} KitElementOptions
 * @property {string} [className] class list, checked by classNames
 * @property {KitElementAttributes} [attributes={}] attributes, each checked by setSafeAttribute
 * @property {string|number} [text] text content, left empty when absent
 */
/**
 * @param {Document} doc
 * @param {string} tagName
 * @param {KitElementOptions} [options]
 */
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

/**
 * @typedef {object} CreateButtonOptions
 * @property {string} [label=''] the button's text
 * @property {'default'|'primary'|'ghost'|'danger'|'accent-outline'} [variant='default']
 * @property {'default'|'sm'} [size='default']
 * @property {KitElementAttributes} [attributes]
 */
/**
 * @param {Document} doc
 * @param {CreateButtonOptions} [options]
 */
export function createButton(doc, { label = '', variant = 'default', size = 'default', attributes } = {}) {
  oneOf(variant, BUTTON_VARIANTS, 'Variante de bouton inconnue : ');
  oneOf(size, ['default', 'sm'], 'Taille de bouton inconnue : ');
  const button = createKitElement(doc, 'button', { className: classNames('btn', variant !== 'default' && variant, size === 'sm' && 'btn-sm'), attributes, text: label });
  button.type = 'button';
  return button;
}

/**
 * @typedef {object} CreateTextElementOptions
 * @property {string} [as='span'] tag name
 * @property {string} [variant='body'] the "type-text--VARIANT" class
 * @property {string|number} [text='']
 * @property {KitElementAttributes} [attributes]
 */
/**
 * @param {Document} doc
 * @param {CreateTextElementOptions} [options]
 */
export function createTextElement(doc, { as = 'span', variant = 'body', text = '', attributes } = {}) {
  return createKitElement(doc, as, { className: `type-text type-text--${variant}`, attributes, text });
}

/**
 * @typedef {object} CreateSurfaceElementOptions
 * @property {string} [as='section'] tag name
 * @property {string} [className='card']
 * @property {KitElementAttributes} [attributes]
 */
/**
 * @param {Document} doc
 * @param {CreateSurfaceElementOptions} [options]
 */
export function createSurfaceElement(doc, { as = 'section', className = 'card', attributes } = {}) {
  return createKitElement(doc, as, { className, attributes });
}

/**
 * @typedef {object} CreateFormControlOptions
 * @property {'input'|'select'|'textarea'} [as='input']
 * @property {string} [type='text'] the input's type (inputs only)
 * @property {KitElementAttributes} [attributes]
 */
/**
 * @param {Document} doc
 * @param {CreateFormControlOptions} [options]
 */
export function createFormControl(doc, { as = 'input', type = 'text', attributes } = {}) {
  oneOf(as, ['input', 'select', 'textarea'], 'Conteneur de champ inconnu : ');
  const el = createKitElement(doc, as, { className: 'input', attributes });
  if (as === 'input') el.type = type;
  return el;
}

/**
 * @typedef {object} CreateImageOptions
 * @property {string} [src] the address, checked like every "src"; no src attribute when absent
 * @property {string} [alt='']
 * @property {KitElementAttributes} [attributes={}] further attributes; `src` and `alt` win over them
 */
/**
 * @param {Document} doc
 * @param {CreateImageOptions} [options]
 */
export function createImage(doc, { src, alt = '', attributes = {} } = {}) {
  return createKitElement(doc, 'img', { attributes: { ...attributes, src, alt } });
}
