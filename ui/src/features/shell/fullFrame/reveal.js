// One element of a staged entrance: the tag is from a short list, the order is written as a
// custom property by this function alone.
import { trustedAttributes } from '../../../shared/kit/index.js';

export const REVEAL_VARIANTS = Object.freeze({
  presentation: { tags: ['span', 'h1', 'p', 'div', 'li', 'button'], property: '--nepr-order' },
  guide: { tags: ['span', 'div'], property: '--i' },
});

export function revealHtml({ as = 'div', index, variant = 'presentation', attributesHtml = '', afterAttributesHtml = '', contentHtml = '' } = {}) {
  const v = Object.hasOwn(REVEAL_VARIANTS, variant) ? REVEAL_VARIANTS[variant] : null;
  if (!v) throw new TypeError(`Variante de révélation non autorisée : ${variant}`);
  if (!v.tags.includes(as)) throw new TypeError(`Balise de révélation non autorisée : ${as}`);
  if (!Number.isInteger(index) || index < 0) throw new TypeError('L’indice de révélation doit être un entier positif ou nul');
  const before = trustedAttributes(attributesHtml);
  const after = trustedAttributes(afterAttributesHtml);
  return `<${as}${before} style="${v.property}:${index}"${after}>${contentHtml}</${as}>`;
}
