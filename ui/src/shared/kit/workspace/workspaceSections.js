// Record workspaces: the identity band of a record (hero), section headings and sections.
import { classNames, dataAttributesHtml, esc } from '../guards.js';

const HERO_APPEARANCES = ['standard', 'compact'];

/**
 * @typedef {object} StudentHeroHtmlOptions
 * @property {string} [name=''] escaped
 * @property {string} [metaHtml=''] the context line
 * @property {string} [avatarHtml='']
 * @property {string} [actionsHtml='']
 * @property {'standard'|'compact'} [appearance='standard']
 */
// The identity band of a record: avatar, name, a context line and actions.
/** @param {StudentHeroHtmlOptions} [options] */
export function studentHeroHtml({ name = '', metaHtml = '', avatarHtml = '', actionsHtml = '', appearance = 'standard' } = {}) {
  if (!HERO_APPEARANCES.includes(appearance)) throw new TypeError('Apparence d’identité inconnue');
  const avatar = avatarHtml ? `<div class="student-hero-avatar">${avatarHtml}</div>` : '';
  const meta = metaHtml ? `<div class="student-hero__meta">${metaHtml}</div>` : '';
  const actions = actionsHtml ? `<div class="student-hero__actions">${actionsHtml}</div>` : '';
  return `<header class="${classNames('student-hero', appearance === 'compact' && 'student-hero--compact')}">${avatar}`
    + `<div class="student-hero__identity"><h2 class="student-hero__name">${esc(name)}</h2>${meta}</div>${actions}</header>`;
}

/**
 * @typedef {object} SectionHeadingHtmlOptions
 * @property {string} [title=''] escaped
 * @property {string} [description=''] escaped, left out when empty
 * @property {string} [actionsHtml='']
 * @property {string} [metaHtml='']
 */
/** @param {SectionHeadingHtmlOptions} [options] */
export function sectionHeadingHtml({ title = '', description = '', actionsHtml = '', metaHtml = '' } = {}) {
  const meta = metaHtml ? `<div class="qz-v2-section-heading__meta">${metaHtml}</div>` : '';
  const text = description ? `<p class="qz-v2-section-heading__description">${esc(description)}</p>` : '';
  const actions = actionsHtml ? `<div class="qz-v2-section-heading__actions">${actionsHtml}</div>` : '';
  return `<div class="qz-v2-section-heading"><div class="qz-v2-section-heading__text">`
    + `<h3 class="qz-v2-section-heading__title">${esc(title)}</h3>${meta}${text}</div>${actions}</div>`;
}

/**
 * @typedef {object} WorkspaceSectionHtmlOptions
 * @property {string} [title=''] also the section's aria-label
 * @property {string} [description='']
 * @property {string} [actionsHtml='']
 * @property {string} [metaHtml='']
 * @property {string} [bodyHtml='']
 * @property {import('../guards.js').DataAttributes} [dataAttributes]
 * The heading is written when any of title, description, actionsHtml or metaHtml is given.
 */
/** @param {WorkspaceSectionHtmlOptions} [options] */
export function workspaceSectionHtml({ title = '', description = '', actionsHtml = '', metaHtml = '', bodyHtml = '', dataAttributes } = {}) {
  const heading = title || description || actionsHtml || metaHtml ? sectionHeadingHtml({ title, description, actionsHtml, metaHtml }) : '';
  const label = title ? ` aria-label="${esc(title)}"` : '';
  return `<section class="qz-v2-record-section"${label}${dataAttributesHtml(dataAttributes)}>${heading}<div class="qz-v2-record-section__body">${bodyHtml}</div></section>`;
}
