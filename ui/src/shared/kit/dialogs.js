// The ready-made dialogs built on the modal engine, the page-wide discard question and the
// busy and success states of buttons.
import { esc } from './guards.js';
import { renderIcon } from './icons.js';
import { createModal, DEFAULT_DISCARD_MESSAGE } from './modal.js';

let counter = 0;
const freshId = (prefix) => `${prefix}${++counter}`;
const FOCUS_DELAY = 30;

// Opens a dialog that resolves once and removes its overlay when it closes.
function openDialog(prefix, options, build) {
  return new Promise((resolve) => {
    let settled = false;
    let modal;
    const announce = () => modal?.overlay.dispatchEvent(new modal.overlay.ownerDocument.defaultView.Event('ep-dialog-settled'));
    const settle = (value) => {
      if (settled) return;
      settled = true;
      resolve(value);
      announce();
      modal?.close();
    };
    modal = createModal({
      ...options,
      id: freshId(prefix),
      onClose: () => {
        modal.overlay.remove();
        if (!settled) {
          settled = true;
          resolve(options.cancelValue ?? null);
          announce();
        }
      },
    });
    const focusTarget = build(modal, settle);
    setTimeout(() => focusTarget?.()?.focus?.(), FOCUS_DELAY);
  });
}

function footButton(doc, label, variant, onClick) {
  const b = doc.createElement('button');
  b.type = 'button';
  b.className = variant ? `btn ${variant}` : 'btn';
  b.textContent = label;
  b.addEventListener('click', onClick);
  return b;
}

function messageBlock(doc, { message, html }) {
  const p = doc.createElement('div');
  p.className = 'ep-modal-message';
  if (html) p.innerHTML = html;
  else p.textContent = String(message ?? '');
  return p;
}

/**
 * @typedef {object} PromptTextOptions
 * @property {string} [title='']
 * @property {string} [icon=''] icon name of the head
 * @property {string} [label=''] the field's label, left out when empty
 * @property {string} [value=''] the field's first value
 * @property {string} [placeholder='']
 * @property {string} [hint=''] left out when empty
 * @property {string} [type='text'] "password" or "email"; any other value gives a text field
 * @property {string} [okLabel='Valider']
 * @property {string} [cancelLabel='Annuler']
 * @property {string} [width='440px'] as createModal reads it
 * @property {string} [backdrop='close'] as createModal reads it
 * @property {(text: string) => string|undefined|null|Promise<string|undefined|null>} [validate] a non-empty text is shown as the field's error and keeps the dialog open
 * @property {'legacy'|'workspace-v2'} [appearance] as createModal reads it
 */
/** @param {PromptTextOptions} [options] */
export function promptText({ title = '', icon = '', label = '', value = '', placeholder = '', hint = '', type = 'text',
  okLabel = 'Valider', cancelLabel = 'Annuler', width = '440px', backdrop = 'close', validate, appearance } = {}) {
  return openDialog('ep-prompt-modal-', { title, icon, width, backdrop, appearance }, (modal, settle) => {
    const doc = modal.card.ownerDocument;
    const field = doc.createElement('label');
    field.className = 'field';
    const inputId = `${modal.overlay.id}-input`;
    field.innerHTML = `${label ? `<span class="field__label">${esc(label)}</span>` : ''}<input class="input" id="${esc(inputId)}" type="${esc(type === 'password' ? 'password' : type === 'email' ? 'email' : 'text')}" placeholder="${esc(placeholder)}">${hint ? `<span class="field__hint">${esc(hint)}</span>` : ''}<span class="field__error" role="alert" hidden></span>`;
    const input = field.querySelector('input');
    const error = field.querySelector('.field__error');
    input.value = String(value ?? '');
    modal.body.append(field);
    const submit = async () => {
      const text = input.value.trim();
      if (!text) return settle(null);
      if (typeof validate === 'function') {
        const problem = await validate(text);
        if (typeof problem === 'string' && problem) {
          error.textContent = problem;
          error.hidden = false;
          input.setAttribute('aria-invalid', 'true');
          return undefined;
        }
      }
      return settle(text);
    };
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter' && !e.isComposing) {
        e.preventDefault();
        submit();
      }
    });
    modal.foot.append(footButton(doc, cancelLabel, 'ghost', () => settle(null)), footButton(doc, okLabel, 'primary', submit));
    return () => input;
  });
}

const TONE_ICONS = { danger: 'alert', warning: 'warning', info: 'info' };

/**
 * @typedef {object} ConfirmModalOptions
 * @property {string} [title='Confirmer']
 * @property {string} [message=''] plain text; ignored when html is given
 * @property {string} [html] markup built by the kit, instead of message
 * @property {string} [okLabel='Confirmer']
 * @property {string} [cancelLabel='Annuler']
 * @property {boolean} [danger=false] the "danger" tone when no tone is given
 * @property {'danger'|'warning'|'info'} [tone] the head's icon and the card's tone; "danger" also makes the confirm button a danger one
 * @property {string} [width='440px'] as createModal reads it
 * @property {'legacy'|'workspace-v2'} [appearance] as createModal reads it
 */
/** @param {ConfirmModalOptions} [options] */
export function confirmModal({ title = 'Confirmer', message = '', html, okLabel = 'Confirmer', cancelLabel = 'Annuler',
  danger = false, tone, width = '440px', appearance } = {}) {
  const finalTone = tone ?? (danger ? 'danger' : undefined);
  return openDialog('ep-confirm-modal-', { title, width, appearance, icon: TONE_ICONS[finalTone] ?? '', cancelValue: false }, (modal, settle) => {
    const doc = modal.card.ownerDocument;
    if (finalTone) modal.card.classList.add(`ep-modal--${finalTone}`);
    modal.body.append(messageBlock(doc, { message, html }));
    const ok = footButton(doc, okLabel, finalTone === 'danger' ? 'danger' : 'primary', () => settle(true));
    modal.foot.append(footButton(doc, cancelLabel, 'ghost', () => settle(false)), ok);
    return () => ok;
  });
}

/**
 * @typedef {object} ModalChoice
 * @property {string} label
 * @property {unknown} value the dialog's answer
 * @property {'primary'|'ghost'|'danger'|'default'} [style] "primary" for the last choice and "ghost" for the others when absent
 * @property {(signal: AbortSignal) => Promise<unknown>} [until] the choice answers only when this settles: meanwhile its
 *   button is busy and the others are disabled; closing the dialog first answers null and aborts the signal
 * @property {string} [busyLabel='Patientez…'] the busy button's text while `until` runs
 */
/**
 * @typedef {object} ChoiceModalOptions
 * @property {string} [title='Confirmer']
 * @property {string} [message=''] plain text; ignored when html is given
 * @property {string} [html] markup built by the kit, instead of message
 * @property {string|null} [cancelLabel='Annuler'] the cancel button answers null; null leaves it out
 * @property {string} [checkboxLabel] adds a checkbox; the answer becomes {value, checked}
 * @property {ModalChoice[]} [choices=[]] one button each, after the cancel button
 * @property {string} [width='440px'] as createModal reads it
 * @property {unknown} [focusValue] the value of the choice that takes the focus; else the first primary one, else the first
 * @property {'legacy'|'workspace-v2'} [appearance] as createModal reads it
 */
/** @param {ChoiceModalOptions} [options] */
export function choiceModal({ title = 'Confirmer', message = '', html, cancelLabel = 'Annuler', checkboxLabel,
  choices = [], width = '440px', focusValue, appearance } = {}) {
  return openDialog('ep-choice-modal-', { title, width, appearance }, (modal, settle) => {
    const doc = modal.card.ownerDocument;
    modal.body.append(messageBlock(doc, { message, html }));
    let box = null;
    if (checkboxLabel) {
      const label = doc.createElement('label');
      label.className = 'check';
      label.innerHTML = `<input type="checkbox"> <span>${esc(checkboxLabel)}</span>`;
      box = label.querySelector('input');
      modal.body.append(label);
    }
    const answer = (value) => settle(checkboxLabel ? { value, checked: Boolean(box?.checked) } : value);
    if (cancelLabel !== null) modal.foot.append(footButton(doc, cancelLabel, 'ghost', () => settle(null)));
    const waiting = new AbortController();
    modal.overlay.addEventListener('ep-dialog-settled', () => waiting.abort(), { once: true });
    const hold = (choice, b) => {
      if (waiting.signal.aborted || b.disabled) return;
      for (const other of modal.foot.querySelectorAll('button')) other.disabled = true;
      setButtonBusy(b, choice.busyLabel ?? 'Patientez…');
      Promise.resolve()
        .then(() => choice.until(waiting.signal))
        .then(() => answer(choice.value), () => settle(null));
    };
    const buttons = choices.map((choice, i) => {
      const style = choice.style ?? (i === choices.length - 1 ? 'primary' : 'ghost');
      const b = footButton(doc, choice.label, style === 'default' ? '' : style,
        () => (typeof choice.until === 'function' ? hold(choice, b) : answer(choice.value)));
      b.dataset.value = String(choice.value);
      modal.foot.append(b);
      return { choice, b, style };
    });
    const target = buttons.find((x) => focusValue !== undefined && x.choice.value === focusValue)
      ?? buttons.find((x) => x.style === 'primary') ?? buttons[0];
    return () => target?.b;
  });
}

let discardOpen = false;

/**
 * @typedef {object} ConfirmDiscardOptions
 * @property {'legacy'|'workspace-v2'} [appearance] as createModal reads it
 */
/**
 * @param {string} [message=DEFAULT_DISCARD_MESSAGE]
 * @param {ConfirmDiscardOptions} [options]
 */
export async function confirmDiscard(message = DEFAULT_DISCARD_MESSAGE, { appearance } = {}) {
  if (discardOpen) return false;
  discardOpen = true;
  try {
    return await openDialog('ep-confirm-modal-', { title: 'Abandonner la saisie ?', icon: 'warning', width: '440px', appearance, cancelValue: false }, (modal, settle) => {
      const doc = modal.card.ownerDocument;
      modal.body.append(messageBlock(doc, { message }));
      const keep = footButton(doc, 'Continuer la saisie', 'ghost', () => settle(false));
      modal.foot.append(keep, footButton(doc, 'Abandonner', 'danger', () => settle(true)));
      return () => keep;
    });
  } finally {
    discardOpen = false;
  }
}

export function setButtonBusy(button, label = 'Enregistrement…') {
  const previousHtml = button.innerHTML;
  const wasDisabled = button.disabled;
  button.disabled = true;
  button.classList.add('is-busy');
  button.setAttribute('aria-busy', 'true');
  button.innerHTML = `${renderIcon('sync')}<span>${esc(label)}</span>`;
  return () => {
    button.innerHTML = previousHtml;
    button.disabled = wasDisabled;
    button.classList.remove('is-busy');
    button.removeAttribute('aria-busy');
  };
}

export function flashButtonSuccess(button, ms = 450) {
  button.disabled = true;
  button.classList.add('is-success');
  button.innerHTML = renderIcon('check');
  return new Promise((resolve) => setTimeout(resolve, ms));
}
