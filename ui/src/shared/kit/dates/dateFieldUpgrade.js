// Plain date inputs written by any screen become the interface's date button; the native
// field stays in the page as the holder of the value that forms and code read and write.
import { fmtDateBtnLabel } from '../../format/dates.js';
import { renderIcon } from '../icons.js';
import { openDatePicker } from './datePicker.js';
import { watchProperty } from '../propertyWatch.js';

const SELECTOR = 'input[type="date"]';

function isDateInput(el) {
  return el?.tagName === 'INPUT' && String(el.type).toLowerCase() === 'date';
}

const inEditable = (node) => Boolean(node?.closest?.('[contenteditable=""], [contenteditable="true"]')) || Boolean(node?.isContentEditable);

function labelFor(field) {
  const value = field.value;
  if (value) return fmtDateBtnLabel(value) || value;
  return field.getAttribute('placeholder') || 'Choisir une date';
}

export function upgradeDateField(field) {
  if (!isDateInput(field) || field.dataset.dpUpgraded === '1') return null;
  if (field.hidden || field.hasAttribute('data-dp-skip') || field.getAttribute('tabindex') === '-1' || field.style.display === 'none') return null;
  const doc = field.ownerDocument;
  const button = doc.createElement('button');
  button.type = 'button';
  button.className = ['ep-date-btn', ...field.classList, 'input'].filter((c, i, all) => all.indexOf(c) === i).join(' ');
  if (field.id) button.dataset.dpFor = field.id;
  const label = doc.createElement('span');
  label.className = 'ep-date-lbl';
  const icon = doc.createElement('span');
  icon.className = 'ep-date-ico';
  icon.innerHTML = renderIcon('calendar');
  button.append(label, icon);

  const refresh = () => {
    label.textContent = labelFor(field);
    button.classList.toggle('is-empty', !field.value);
  };
  field.before(button);
  field.dataset.dpUpgraded = '1';
  field.removeAttribute('style');
  field.classList.add('ep-date-native-control');
  field.tabIndex = -1;
  watchProperty(field, 'value', refresh);
  field.addEventListener('change', refresh);
  refresh();

  button.addEventListener('click', (event) => {
    event.preventDefault();
    event.stopPropagation();
    const required = field.required || field.hasAttribute('data-dp-required');
    openDatePicker({
      anchor: button,
      mode: field.dataset.dp === 'deadline' ? 'deadline' : 'date',
      required,
      min: field.min || undefined,
      max: field.max || undefined,
      current: field.value,
      onPick: (value) => {
        if (!value && required) return;
        field.value = value || '';
        const view = doc.defaultView;
        field.dispatchEvent(new view.Event('input', { bubbles: true }));
        field.dispatchEvent(new view.Event('change', { bubbles: true }));
      },
    });
  });
  return button;
}

export function upgradeDateFields(container = globalThis.document) {
  for (const field of container.querySelectorAll(SELECTOR)) {
    if (!inEditable(field)) upgradeDateField(field);
  }
}

let installed = null;

export function installDateFieldUpgrade(doc = globalThis.document) {
  if (installed) return installed;
  upgradeDateFields(doc);
  const view = doc.defaultView;
  const observer = new view.MutationObserver((records) => {
    for (const record of records) {
      if (inEditable(record.target)) continue;
      for (const node of record.addedNodes) {
        if (node.nodeType !== 1) continue;
        if (isDateInput(node)) upgradeDateField(node);
        else upgradeDateFields(node);
      }
    }
  });
  observer.observe(doc.body, { childList: true, subtree: true });
  installed = observer;
  return observer;
}
