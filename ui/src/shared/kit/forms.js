// The form-control kit: fields, date buttons, time pickers and combo boxes. It is created
// once with the icon renderer, the date picker and the date-button label formatter.
import { classNames, esc, fieldAttributesHtml, oneOf, trustedAttributes } from './guards.js';
import { bindOnce } from './bind.js';

// --- Time values --------------------------------------------------------------------------
const pad2 = (n) => String(n).padStart(2, '0');

export function epParseTimeInput(text) {
  const m = /^\s*(\d{1,2})\s*(?:[:hH]\s*(\d{1,2})?)?\s*$/.exec(String(text ?? ''));
  if (!m) return null;
  const h = Number(m[1]);
  const min = m[2] === undefined ? 0 : Number(m[2]);
  if (h > 23 || min > 59) return null;
  return `${pad2(h)}:${pad2(min)}`;
}

export function epMaskTimeInput(text) {
  const s = String(text ?? '');
  const sep = /^(\d{1,2})\s*[:hH]\s*(\d{0,2})/.exec(s);
  if (sep) return `${sep[1]}:${sep[2]}`;
  const digits = s.replace(/\D/g, '').slice(0, 4);
  return digits.length <= 2 ? digits : `${digits.slice(0, 2)}:${digits.slice(2)}`;
}

/**
 * @typedef {object} TimeSlotsOptions
 * @property {number} [hourStart=8] the first slot, at hourStart:00
 * @property {number} [hourEnd=19] the last slot, at hourEnd:00
 * @property {number} [minuteStep=15] minutes between slots, above 0
 * @property {string} [value] the current time; added in order when it is not a slot
 */
// Slots from hourStart:00 to hourEnd:00 every minuteStep minutes; a current value that is
// not a slot is added in order.
/** @param {TimeSlotsOptions} [options] */
export function timeSlots({ hourStart = 8, hourEnd = 19, minuteStep = 15, value } = {}) {
  if (!(Number(minuteStep) > 0)) throw new TypeError('Le pas horaire doit être strictement positif');
  const slots = [];
  for (let t = hourStart * 60; t <= hourEnd * 60; t += minuteStep) slots.push(`${pad2(Math.floor(t / 60))}:${pad2(t % 60)}`);
  const current = value ? epParseTimeInput(value) : null;
  if (current && !slots.includes(current)) {
    slots.push(current);
    slots.sort();
  }
  return slots;
}

export const epTimeLabel = (value, placeholder = "Choisir l'heure") => (value ? epParseTimeInput(value) ?? String(value) : placeholder);

export function flipPopIfNeeded(list, button) {
  const view = button.ownerDocument.defaultView;
  const area = button.closest('.ep-modal-body, .modal-body')?.getBoundingClientRect() ?? { top: 0, bottom: view.innerHeight };
  const rect = button.getBoundingClientRect();
  const height = Math.min(list.getBoundingClientRect().height || 240, 260);
  const below = area.bottom - rect.bottom;
  const above = rect.top - area.top;
  const flip = below < height + 12 && above > below;
  list.classList.toggle('is-flipped', flip);
  return flip;
}

const clickOutside = (root, close) => (event) => {
  if (!root.contains(event.target)) close(event);
};

/**
 * @typedef {object} CreateFormKitOptions
 * @property {(name: string) => string} [renderIcon] the icons of the fields; no icons without it
 * @property {(options: import('./dates/datePicker.js').OpenDatePickerOptions) => ({close?: () => void}|null|undefined)} [openDatePicker] opened by the date buttons; a date button throws on click without it
 * @property {(value: string) => string} [fmtDateBtnLabel] a date button's label for its value; the placeholder without it
 */
/** @param {CreateFormKitOptions} [options] */
export function createFormKit({ renderIcon, openDatePicker, fmtDateBtnLabel } = {}) {
  const icon = (name) => (renderIcon ? renderIcon(name) : '');

  // --- Fields ---------------------------------------------------------------------------
  const epForm = (...children) => `<div class="ep-form">${children.join('')}</div>`;
  const epRow = (...children) => `<div class="ep-row">${children.join('')}</div>`;

  function buildInput(input) {
    const kind = input.kind ?? (input.options ? 'select' : 'input');
    if (kind === 'select') return epSelect(input);
    if (kind === 'textarea') return epTextarea(input);
    if (kind === 'input') return epInput(input);
    throw new TypeError('Apparence de champ inconnue ou incompatible');
  }

  function epField({ label = '', required = false, hint = '', className, control, tag = 'label', input, locked, labelId, hintId } = {}) {
    oneOf(tag, ['label', 'div'], 'Conteneur de champ inconnu : ');
    if (control !== undefined && input !== undefined) throw new TypeError('Un champ reçoit soit control, soit input');
    if (locked) {
      if (!input) throw new TypeError('Un champ verrouillé construit son contrôle : option input requise');
      if (!locked.reason || !String(locked.reason).trim()) throw new TypeError('Un champ verrouillé doit dire pourquoi');
      if (hint) throw new TypeError('Un champ verrouillé affiche sa raison, pas une aide');
      if (input.disabled || /\bdisabled\b/.test(input.attrs ?? '')) throw new TypeError('Un champ verrouillé reste lisible : readonly, pas disabled');
    }
    const asterisk = required ? '<span class="ep-required" aria-hidden="true">*</span>' : '';
    if (input) {
      const id = input.id;
      const lid = labelId ?? `${id}-label`;
      const hid = hintId ?? `${id}-hint`;
      const note = locked ? `${locked.iconHtml ?? icon('lock')}${esc(locked.reason)}` : hint ? esc(hint) : '';
      const built = buildInput({
        ...input,
        readonly: locked ? true : input.readonly,
        labelledBy: lid,
        describedBy: note ? hid : undefined,
      });
      const noteHtml = note ? `<span class="${classNames('ep-hint', locked && 'ep-locked')}" id="${esc(hid)}">${note}</span>` : '';
      return `<div class="${classNames('ep-field', locked && 'is-locked', className)}"><span class="ep-label" id="${esc(lid)}">${esc(label)}${asterisk}</span>${built}${noteHtml}</div>`;
    }
    const hintHtml = hint ? `<span class="ep-hint"${hintId ? ` id="${esc(hintId)}"` : ''}>${esc(hint)}</span>` : '';
    const labelIdAttr = labelId ? ` id="${esc(labelId)}"` : '';
    return `<${tag} class="${classNames('ep-field', className)}"><span class="ep-label"${labelIdAttr}>${esc(label)}${asterisk}</span>${control ?? ''}${hintHtml}</${tag}>`;
  }

  function ariaOf({ labelledBy, describedBy }) {
    return (labelledBy ? ` aria-labelledby="${esc(labelledBy)}"` : '') + (describedBy ? ` aria-describedby="${esc(describedBy)}"` : '');
  }

  // Separates the field options (label, hint, ...) from the control's own.
  function withField(control, opts) {
    if (!opts.label) return control;
    const { label, required, hint, className, tag, labelId, hintId } = opts;
    return epField({ label, required, hint, className, tag, labelId, hintId, control });
  }

  function epInput(opts = {}) {
    const { id, type = 'text', value = '', placeholder, attrs, compact, readonly, disabled, appearance, attributesHtml } = opts;
    if ((type === 'checkbox' || type === 'radio') && appearance === 'custom') {
      if (attributesHtml) throw new TypeError('Apparence de champ inconnue ou incompatible');
      const control = `<span class="ep-check ep-check--${type}"><input type="${type}" class="ep-check__input"${id ? ` id="${esc(id)}"` : ''}${value ? ' checked' : ''}${ariaOf(opts)}${fieldAttributesHtml(attrs)}><span class="ep-check__mark" aria-hidden="true"></span></span>`;
      return opts.label && !opts.labelledBy ? withField(control, opts) : control;
    }
    if (appearance && appearance !== 'default') throw new TypeError('Apparence de champ inconnue ou incompatible');
    const cls = classNames('input', compact && 'input--compact');
    const control = `<input type="${esc(type)}" class="${cls}"${id ? ` id="${esc(id)}"` : ''} value="${esc(value)}"${placeholder ? ` placeholder="${esc(placeholder)}"` : ''}${readonly ? ' readonly' : ''}${disabled ? ' disabled' : ''}${ariaOf(opts)}${fieldAttributesHtml(attrs)}${trustedAttributes(attributesHtml)}>`;
    return opts.labelledBy ? control : withField(control, opts);
  }

  function epSelect(opts = {}) {
    const { id, options = [], value, attrs, readonly, disabled } = opts;
    const items = options.map((o) => {
      const v = typeof o === 'object' ? o.value : o;
      const l = typeof o === 'object' ? o.label ?? o.value : o;
      return `<option value="${esc(v)}"${String(v) === String(value) ? ' selected' : ''}>${esc(l)}</option>`;
    });
    const control = `<select class="input"${id ? ` id="${esc(id)}"` : ''}${readonly ? ' aria-readonly="true"' : ''}${disabled ? ' disabled' : ''}${ariaOf(opts)}${fieldAttributesHtml(attrs)}>${items.join('')}</select>`;
    return opts.labelledBy ? control : withField(control, opts);
  }

  function epTextarea(opts = {}) {
    const { id, value = '', placeholder, attrs, readonly, disabled } = opts;
    const control = `<textarea class="input ep-textarea"${id ? ` id="${esc(id)}"` : ''}${placeholder ? ` placeholder="${esc(placeholder)}"` : ''}${readonly ? ' readonly' : ''}${disabled ? ' disabled' : ''}${ariaOf(opts)}${fieldAttributesHtml(attrs)}>${esc(value)}</textarea>`;
    return opts.labelledBy ? control : withField(control, opts);
  }

  const epNote = (text, { className } = {}) => `<p class="${classNames('ep-note', className)}">${esc(text)}</p>`;

  function epSection({ title = '', hint = '', hintClassName, className, attrs, children = [] } = {}) {
    const head = title ? `<h3 class="ep-section-title">${esc(title)}</h3>` : '';
    const hintHtml = hint ? `<p class="${classNames('ep-hint', hintClassName)}">${esc(hint)}</p>` : '';
    const body = Array.isArray(children) ? children.join('') : String(children);
    return `<section class="${classNames('ep-section', className)}"${trustedAttributes(attrs)}>${head}${hintHtml}${body}</section>`;
  }

  const epGuessNote = (html) => `<p class="ep-guess-note">${icon('sparkle')}<span>${html}</span></p>`;

  function epGuessBlock({ note = '', attrs, children = [] } = {}) {
    const body = Array.isArray(children) ? children.join('') : String(children);
    return `<div class="ep-guess"${trustedAttributes(attrs)}>${body}${note ? epGuessNote(note) : ''}</div>`;
  }

  function epItemList({ items = [], empty = '', iconName = 'file' } = {}) {
    if (!items.length) return empty ? `<p class="ep-item-list__empty">${esc(empty)}</p>` : '';
    const rows = items.map(({ label, chip, removeAttrs }) => `<li class="ep-item">${icon(iconName)}<span class="ep-item__label">${esc(label)}</span>${chip ? `<span class="chip">${esc(chip)}</span>` : ''}<button type="button" class="btn ghost btn-sm ep-item__remove"${trustedAttributes(removeAttrs)}>Retirer</button></li>`);
    return `<ul class="ep-item-list">${rows.join('')}</ul>`;
  }

  // --- Dates ------------------------------------------------------------------------------
  const epDateLabel = (value, placeholder = 'Choisir une date') => (value && fmtDateBtnLabel?.(value)) || placeholder;

  function epDateBtnHtml({ id, value = '', className, placeholder = 'Choisir une date', attrs, min, max, required, displayLabel, labelId } = {}) {
    const data = [['value', value], ['placeholder', placeholder], ['min', min], ['max', max]]
      .filter(([, v]) => v !== undefined && v !== null && v !== '')
      .map(([k, v]) => ` data-${k}="${esc(v)}"`).join('');
    const cls = classNames('input', 'ep-date-btn', !value && 'is-empty', className);
    const label = displayLabel ?? epDateLabel(value, placeholder);
    return `<button type="button" class="${cls}"${id ? ` id="${esc(id)}"` : ''}${data}${required ? ' data-required' : ''}${labelId ? ` aria-labelledby="${esc(labelId)}"` : ''}${fieldAttributesHtml(attrs)}><span class="ep-date-btn__label">${esc(label)}</span>${icon('calendar')}</button>`;
  }

  function epDateField(opts = {}) {
    return epField({ label: opts.label, required: opts.required, hint: opts.hint, className: opts.className, tag: 'div', labelId: opts.labelId, control: epDateBtnHtml(opts) });
  }

  function setDateBtnValue(button, value) {
    const v = value ?? '';
    if (v) button.dataset.value = v;
    else delete button.dataset.value;
    button.classList.toggle('is-empty', !v);
    const label = button.querySelector('.ep-date-btn__label');
    if (label) label.textContent = epDateLabel(v, button.dataset.placeholder);
  }

  const dateWirings = new WeakMap();

  function wireDateBtn(button, { onPick, mode = 'date' } = {}) {
    if (dateWirings.has(button)) return dateWirings.get(button);
    let picker = null;
    const onClick = () => {
      picker?.close?.();
      if (typeof openDatePicker !== 'function') throw new Error('Sélecteur de date indisponible.');
      picker = openDatePicker({
        anchor: button,
        mode,
        value: button.dataset.value ?? '',
        min: button.dataset.min,
        max: button.dataset.max,
        required: button.hasAttribute('data-required'),
        onPick: (value) => {
          setDateBtnValue(button, value);
          onPick?.(value, button);
        },
      });
    };
    button.addEventListener('click', onClick);
    const dispose = () => {
      button.removeEventListener('click', onClick);
      picker?.close?.();
      dateWirings.delete(button);
    };
    dateWirings.set(button, dispose);
    return dispose;
  }

  const wireDateFields = (subtree, options) => [...subtree.querySelectorAll('.ep-date-btn')].map((b) => wireDateBtn(b, options));

  // --- Time picker ------------------------------------------------------------------------
  function epTimePicker({ id, value = '', minuteStep = 15, hourStart = 8, hourEnd = 19, placeholder = "Choisir l'heure", customLabel = 'Heure personnalisée', clearable = false, clearLabel = "Effacer l'heure", compact = false, name, describedBy, attrs, labelId } = {}) {
    if (compact && !name && !labelId) throw new TypeError("Un sélecteur d'heure compact doit être nommé");
    const current = value ? epParseTimeInput(value) ?? '' : '';
    const slots = timeSlots({ hourStart, hourEnd, minuteStep, value: current });
    const listId = `${id}-list`;
    const options = slots.map((s) => `<button type="button" role="option" class="ep-time-slot${s === current ? ' is-selected' : ''}" data-value="${s}" aria-selected="${s === current}" tabindex="-1">${s}</button>`);
    const clear = clearable ? `<button type="button" role="option" class="ep-time-slot ep-time-clear" data-value="" aria-selected="false" tabindex="-1">${esc(clearLabel)}</button>` : '';
    const naming = (labelId ? ` aria-labelledby="${esc(labelId)}"` : name ? ` aria-label="${esc(name)}"` : '') + (describedBy ? ` aria-describedby="${esc(describedBy)}"` : '');
    return `<div class="${classNames('ep-time', compact && 'ep-time--compact')}" data-ep-time data-placeholder="${esc(placeholder)}"${fieldAttributesHtml(attrs)}>`
      + `<input type="hidden" id="${esc(id)}"${name ? ` name="${esc(name)}"` : ''} value="${esc(current)}">`
      + `<button type="button" class="${classNames('input', 'ep-time-btn', !current && 'is-empty')}" aria-haspopup="listbox" aria-expanded="false" aria-controls="${esc(listId)}"${naming}><span class="ep-time-label">${esc(epTimeLabel(current, placeholder))}</span>${icon('timer')}</button>`
      + `<div class="ep-time-list" id="${esc(listId)}" role="listbox" hidden${naming}>`
      + `<input type="text" class="input ep-time-custom" inputmode="numeric" placeholder="hh:mm" aria-label="${esc(customLabel)}">`
      + `${clear}${options.join('')}</div></div>`;
  }

  function epTimePickerControl(opts = {}) {
    return epField({ label: opts.label, required: opts.required, hint: opts.hint, className: opts.className, tag: 'div', labelId: opts.labelId, control: epTimePicker(opts) });
  }

  function setSlotSelection(root, value) {
    for (const slot of root.querySelectorAll('.ep-time-slot')) {
      const on = slot.dataset.value === value && !slot.classList.contains('ep-time-clear');
      slot.classList.toggle('is-selected', on);
      slot.setAttribute('aria-selected', String(on));
    }
  }

  function ensureSlot(root, value) {
    const list = root.querySelector('.ep-time-list');
    if (list.querySelector(`.ep-time-slot[data-value="${value}"]:not(.ep-time-clear)`)) return;
    const slot = root.ownerDocument.createElement('button');
    slot.type = 'button';
    slot.setAttribute('role', 'option');
    slot.className = 'ep-time-slot';
    slot.dataset.value = value;
    slot.tabIndex = -1;
    slot.textContent = value;
    const after = [...list.querySelectorAll('.ep-time-slot:not(.ep-time-clear)')].find((s) => s.dataset.value > value);
    if (after) after.before(slot);
    else list.append(slot);
  }

  function writeTime(root, value, placeholder = root.dataset.placeholder) {
    const hidden = root.querySelector('input[type="hidden"]');
    const changed = hidden.value !== value;
    hidden.value = value;
    if (value) ensureSlot(root, value);
    setSlotSelection(root, value);
    const button = root.querySelector('.ep-time-btn');
    button.classList.toggle('is-empty', !value);
    root.querySelector('.ep-time-label').textContent = epTimeLabel(value, placeholder);
    return changed;
  }

  function setTimePickerValue(subtree, id, value, placeholder) {
    const hidden = subtree.querySelector(`[data-ep-time] input[type="hidden"][id="${id}"]`);
    if (!hidden) return false;
    const parsed = value ? epParseTimeInput(value) : '';
    return writeTime(hidden.closest('[data-ep-time]'), parsed ?? '', placeholder);
  }

  function wireOneTimePicker(root) {
    const doc = root.ownerDocument;
    const button = root.querySelector('.ep-time-btn');
    const list = root.querySelector('.ep-time-list');
    const custom = root.querySelector('.ep-time-custom');
    const slots = () => [...list.querySelectorAll('.ep-time-slot')];
    const isOpen = () => !list.hidden;

    const open = () => {
      if (isOpen()) return;
      list.hidden = false;
      button.setAttribute('aria-expanded', 'true');
      flipPopIfNeeded(list, button);
      const target = list.querySelector('.ep-time-slot.is-selected') ?? list.querySelector('.ep-time-slot:not(.ep-time-clear)');
      target?.scrollIntoView?.({ block: 'nearest' });
      target?.focus();
    };
    const close = ({ keepTyped = false } = {}) => {
      if (!isOpen()) return;
      if (keepTyped) {
        const parsed = epParseTimeInput(custom.value);
        if (parsed) choose(parsed, { refocus: false });
      }
      custom.value = '';
      list.hidden = true;
      button.setAttribute('aria-expanded', 'false');
    };
    function choose(value, { refocus = true } = {}) {
      writeTime(root, value);
      root.querySelector('input[type="hidden"]').dispatchEvent(new doc.defaultView.Event('input', { bubbles: true }));
      custom.value = '';
      list.hidden = true;
      button.setAttribute('aria-expanded', 'false');
      if (refocus) button.focus();
    }

    return bindOnce(root, 'time-picker', ({ on }) => {
      on(button, 'click', () => (isOpen() ? close() : open()));
      on(button, 'keydown', (event) => {
        if (['ArrowDown', 'Enter', ' '].includes(event.key)) {
          event.preventDefault();
          open();
        } else if (event.key === 'Escape') close();
      });
      on(list, 'click', (event) => {
        const slot = event.target.closest('.ep-time-slot');
        if (slot) choose(slot.dataset.value);
      });
      on(list, 'keydown', (event) => {
        if (event.target === custom) {
          if (event.key === 'Enter') {
            event.preventDefault();
            const parsed = epParseTimeInput(custom.value);
            if (parsed) choose(parsed);
            else epFlashInvalid(custom);
          } else if (event.key === 'Escape') {
            event.preventDefault();
            close();
            button.focus();
          } else if (event.key === 'ArrowDown') {
            event.preventDefault();
            slots()[0]?.focus();
          }
          return;
        }
        const all = slots();
        const index = all.indexOf(event.target.closest('.ep-time-slot'));
        const move = (i) => {
          event.preventDefault();
          all[Math.max(0, Math.min(all.length - 1, i))]?.focus();
        };
        if (event.key === 'ArrowDown') move(index + 1);
        else if (event.key === 'ArrowUp') (index <= 0 ? (event.preventDefault(), custom.focus()) : move(index - 1));
        else if (event.key === 'Home') move(0);
        else if (event.key === 'End') move(all.length - 1);
        else if (event.key === 'Enter' || event.key === ' ') {
          event.preventDefault();
          if (index >= 0) choose(all[index].dataset.value);
        } else if (event.key === 'Escape') {
          event.preventDefault();
          close();
          button.focus();
        }
      });
      on(custom, 'input', () => {
        custom.value = epMaskTimeInput(custom.value);
      });
      on(doc, 'pointerdown', clickOutside(root, () => close({ keepTyped: true })), true);
    });
  }

  function wireTimePicker(subtree) {
    const roots = subtree.matches?.('[data-ep-time]') ? [subtree] : [...subtree.querySelectorAll('[data-ep-time]')];
    return roots.map(wireOneTimePicker);
  }

  // --- Combo box --------------------------------------------------------------------------
  function epCombo(opts = {}) {
    const { id, value = '', options = [], placeholder, attrs, creation } = opts;
    const listId = `${id}-list`;
    const items = options.map((o, i) => `<li role="option" class="ep-combo-item" id="${esc(id)}-opt-${i}" data-value="${esc(o)}" aria-selected="false">${esc(o)}</li>`);
    const control = `<div class="ep-combo" data-ep-combo${creation ? ' data-creation' : ''}><input type="text" class="input" role="combobox" aria-expanded="false" aria-autocomplete="list" aria-controls="${esc(listId)}" id="${esc(id)}" value="${esc(value)}"${placeholder ? ` placeholder="${esc(placeholder)}"` : ''}${fieldAttributesHtml(attrs)}><ul class="ep-combo-list" id="${esc(listId)}" role="listbox" hidden>${items.join('')}</ul></div>`;
    return withField(control, opts);
  }

  const defaultKey = (text) => String(text ?? '').trim().toLowerCase();
  const comboState = new WeakMap();

  function filterCombo(combo, { show = true } = {}) {
    const state = comboState.get(combo);
    const input = combo.querySelector('[role="combobox"]');
    const list = combo.querySelector('.ep-combo-list');
    const typed = input.value;
    const needle = typed.toLowerCase();
    const creation = state?.creation;
    const key = creation ? creation.cle ?? defaultKey : null;
    let anyVisible = false;
    let exact = false;
    for (const item of list.querySelectorAll('.ep-combo-item:not(.ep-combo-create)')) {
      const v = item.dataset.value;
      const keep = v.toLowerCase().includes(needle) || (key && key(v) === key(typed));
      if (key && key(v) === key(typed)) exact = true;
      item.hidden = !keep;
      anyVisible ||= keep;
    }
    list.querySelector('.ep-combo-create')?.remove();
    if (creation && typed.trim() && !exact) {
      const create = combo.ownerDocument.createElement('li');
      create.setAttribute('role', 'option');
      create.className = 'ep-combo-item ep-combo-create';
      create.id = `${input.id}-create`;
      create.dataset.value = typed;
      create.textContent = creation.libelle ? creation.libelle(typed) : typed;
      list.append(create);
      anyVisible = true;
    }
    const visibleNow = show && anyVisible;
    list.hidden = !visibleNow;
    input.setAttribute('aria-expanded', String(visibleNow));
    setActive(combo, null);
  }

  function setActive(combo, item) {
    const input = combo.querySelector('[role="combobox"]');
    for (const i of combo.querySelectorAll('.ep-combo-item')) {
      i.classList.toggle('is-active', i === item);
      i.setAttribute('aria-selected', String(i === item));
    }
    if (item) input.setAttribute('aria-activedescendant', item.id);
    else input.removeAttribute('aria-activedescendant');
  }

  function closeCombo(combo) {
    const list = combo.querySelector('.ep-combo-list');
    const wasOpen = !list.hidden;
    list.hidden = true;
    combo.querySelector('[role="combobox"]').setAttribute('aria-expanded', 'false');
    setActive(combo, null);
    return wasOpen;
  }

  function pickCombo(combo, item) {
    const input = combo.querySelector('[role="combobox"]');
    const View = combo.ownerDocument.defaultView;
    closeCombo(combo);
    if (item.classList.contains('ep-combo-create')) {
      combo.dispatchEvent(new View.CustomEvent('ep-combo-create', { detail: { value: input.value }, bubbles: true }));
      return;
    }
    input.value = item.dataset.value;
    input.dispatchEvent(new View.Event('input', { bubbles: true }));
    input.dispatchEvent(new View.Event('change', { bubbles: true }));
  }

  function wireOneCombo(combo, { creation } = {}) {
    const enabled = creation ?? (combo.hasAttribute('data-creation') ? {} : null);
    comboState.set(combo, { creation: enabled });
    const input = combo.querySelector('[role="combobox"]');
    const view = combo.ownerDocument.defaultView;
    let blurTimer = null;
    let picking = false;
    return bindOnce(combo, 'combo', ({ on }) => {
      on(input, 'focus', () => filterCombo(combo));
      on(input, 'input', () => {
        if (!picking) filterCombo(combo);
      });
      on(input, 'keydown', (event) => {
        const visible = [...combo.querySelectorAll('.ep-combo-item')].filter((i) => !i.hidden);
        const active = combo.querySelector('.ep-combo-item.is-active');
        const index = visible.indexOf(active);
        if (event.key === 'ArrowDown' || event.key === 'ArrowUp') {
          event.preventDefault();
          if (combo.querySelector('.ep-combo-list').hidden) filterCombo(combo);
          const next = event.key === 'ArrowDown' ? Math.min(visible.length - 1, index + 1) : Math.max(0, index - 1);
          setActive(combo, visible[next] ?? null);
        } else if (event.key === 'Enter' && active) {
          event.preventDefault();
          picking = true;
          pickCombo(combo, active);
          picking = false;
        } else if (event.key === 'Escape') {
          closeCombo(combo);
        }
      });
      on(combo, 'pointerdown', (event) => {
        const item = event.target.closest('.ep-combo-item');
        if (!item) return;
        event.preventDefault();
        picking = true;
        pickCombo(combo, item);
        picking = false;
      });
      on(input, 'blur', () => {
        view.clearTimeout(blurTimer);
        blurTimer = view.setTimeout(() => closeCombo(combo), 80);
      });
      return () => view.clearTimeout(blurTimer);
    });
  }

  function wireCombo(subtree, options = {}) {
    const combos = subtree.matches?.('[data-ep-combo]') ? [subtree] : [...subtree.querySelectorAll('[data-ep-combo]')];
    return combos.map((c) => wireOneCombo(c, options));
  }

  function refreshComboOptions(combo, values) {
    const list = combo.querySelector('.ep-combo-list');
    const input = combo.querySelector('[role="combobox"]');
    for (const item of list.querySelectorAll('.ep-combo-item:not(.ep-combo-create)')) item.remove();
    const create = list.querySelector('.ep-combo-create');
    values.forEach((v, i) => {
      const li = combo.ownerDocument.createElement('li');
      li.setAttribute('role', 'option');
      li.className = 'ep-combo-item';
      li.id = `${input.id}-opt-${i}`;
      li.dataset.value = v;
      li.setAttribute('aria-selected', 'false');
      li.textContent = v;
      if (create) create.before(li);
      else list.append(li);
    });
    filterCombo(combo, { show: !list.hidden });
  }

  function fermerListesDeroulantes(subtree) {
    let closed = false;
    for (const combo of subtree.querySelectorAll('[data-ep-combo]')) closed = closeCombo(combo) || closed;
    for (const list of subtree.querySelectorAll('.ep-time-list:not([hidden])')) {
      list.hidden = true;
      list.closest('[data-ep-time]')?.querySelector('.ep-time-btn')?.setAttribute('aria-expanded', 'false');
      closed = true;
    }
    return closed;
  }

  return {
    epForm, epRow, epField, epInput, epSelect, epTextarea, epNote, epSection, epGuessNote, epGuessBlock, epItemList,
    epDateLabel, epDateBtnHtml, epDateField, setDateBtnValue, wireDateBtn, wireDateFields,
    epTimeLabel, epParseTimeInput, epMaskTimeInput, epTimePicker, epTimePickerControl, setTimePickerValue,
    wireTimePicker, flipPopIfNeeded,
    epCombo, wireCombo, refreshComboOptions, fermerListesDeroulantes,
    epFlashInvalid, wireEnterSubmit,
  };
}

export function epFlashInvalid(field) {
  if (!field) return false;
  const view = field.ownerDocument.defaultView;
  field.focus?.();
  field.classList.add('ep-invalid');
  view.setTimeout(() => field.classList.remove('ep-invalid'), 800);
  return false;
}

const enterWired = new WeakSet();

export function wireEnterSubmit(form, submit) {
  if (enterWired.has(form)) return;
  enterWired.add(form);
  form.addEventListener('keydown', (event) => {
    if (event.key !== 'Enter' || event.isComposing) return;
    const el = event.target;
    const tagName = el.tagName;
    if (tagName === 'TEXTAREA') {
      if (!(event.ctrlKey || event.metaKey)) return;
    } else if (tagName !== 'INPUT' || el.type === 'button' || el.type === 'submit'
      || (el.getAttribute('role') === 'combobox' && el.hasAttribute('aria-activedescendant'))) {
      return;
    }
    event.preventDefault();
    submit(event);
  });
}
