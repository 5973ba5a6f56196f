// The markup the general sections share: a block with its heading and help, a checkbox, a
// text field, a select, and the readers of those controls by id.
import { esc } from '../../../shared/kit/index.js';

/** A block: heading, content, optional help line. */
export function blockHtml({ title, bodyHtml = '', help = '', id } = {}) {
  const helpHtml = help ? `<p class="settings-help">${esc(help)}</p>` : '';
  return `<div class="settings-block"${id ? ` id="${esc(id)}"` : ''}><h3 class="settings-section-heading">${esc(title)}</h3>${bodyHtml}${helpHtml}</div>`;
}

export function checkboxHtml({ id, label, checked = false, disabled = false } = {}) {
  return `<label class="settings-check" for="${esc(id)}"><input type="checkbox" id="${esc(id)}"${checked ? ' checked' : ''}${disabled ? ' disabled' : ''}> <span>${esc(label)}</span></label>`;
}

export function textFieldHtml({ id, label, value = '', placeholder = '', type = 'text', plain = false, readonly = false } = {}) {
  const extra = plain ? ' autocapitalize="off" autocomplete="off" spellcheck="false"' : '';
  return `<label class="settings-field" for="${esc(id)}"><span class="settings-field__label">${esc(label)}</span><input type="${esc(type)}" id="${esc(id)}" value="${esc(value)}" placeholder="${esc(placeholder)}"${extra}${readonly ? ' readonly' : ''}></label>`;
}

/** A select; `options` are [value, label] pairs. */
export function selectHtml({ id, label, value = '', options = [] } = {}) {
  const items = options.map(([v, l]) => `<option value="${esc(v)}"${v === value ? ' selected' : ''}>${esc(l)}</option>`).join('');
  return `<label class="settings-field" for="${esc(id)}"><span class="settings-field__label">${esc(label)}</span><select id="${esc(id)}">${items}</select></label>`;
}

/** "1" unless the stored text is "0". */
export const onUnlessZero = (value) => value !== '0';

/** The checkbox's state as "1"/"0"; a missing control counts as `fallback`. */
export function checkText(root, id, fallback = true) {
  const box = root.querySelector(`#${id}`);
  return (box ? box.checked : fallback) ? '1' : '0';
}

export function fieldValue(root, id) {
  return root.querySelector(`#${id}`)?.value ?? null;
}
