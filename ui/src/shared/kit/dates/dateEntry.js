// The typed day-month-year field shared by the date pop-over and the inline calendar:
// slashes inserted while typing, strict parsing, range checks and short entries ("12",
// "12/3") read in the displayed month and year.
import { parseLocalDate } from '../../../core/localDate.js';
import { fmtDateFRShort } from '../../format/dates.js';
import { createButton } from '../dom.js';

export const DATE_FORMAT_ERROR = 'Saisissez une date valide au format JJ/MM/AAAA.';
const SHAPE = /^\d{1,2}(?:\/\d{0,2}(?:\/\d{0,4})?)?$/;
const DIGITS = /^\d{0,8}$/;
const COMPLETE = /^(\d{2})\/(\d{2})\/(\d{4})$/;
const COMPLETE_SHORT_PARTS = /^(\d{1,2})\/(\d{1,2})\/(\d{4})$/;
const SHORT = /^(\d{1,2})(?:\/(\d{1,2})?\/?)?$/;
const ISO = /^\s*(\d{4})-(\d{2})-(\d{2})\s*$/;

const pad2 = (n) => String(n).padStart(2, '0');
const ymd = (y, m, d) => `${y}-${pad2(m)}-${pad2(d)}`;

/**
 * @typedef {object} ShapeDateTextOptions
 * @property {boolean} [deleting=false] the text comes from a deletion: no slash is added
 */
// Formats raw text as it is typed; null when the text has no acceptable shape.
/**
 * @param {string} text the raw text typed
 * @param {ShapeDateTextOptions} [options]
 */
export function shapeDateText(text, { deleting = false } = {}) {
  const raw = String(text ?? '').replace(/[^\d/]/g, '').replace(/\/{2,}/g, '/');
  if (raw === '') return '';
  if (DIGITS.test(raw)) {
    if (raw.length > 4 || (!deleting && raw.length >= 4)) return `${raw.slice(0, 2)}/${raw.slice(2, 4)}/${raw.slice(4)}`;
    if (raw.length > 2 || (!deleting && raw.length === 2)) return `${raw.slice(0, 2)}/${raw.slice(2)}`;
    return raw;
  }
  if (!SHAPE.test(raw)) return null;
  const parts = raw.split('/');
  if (!deleting && parts.length === 2 && parts[1].length === 2) return `${raw}/`;
  return raw;
}

/**
 * @typedef {object} DateRangeOptions
 * @property {string} [min] the earliest date (YYYY-MM-DD)
 * @property {string} [max] the latest date (YYYY-MM-DD)
 */
/**
 * @typedef {DateRangeOptions & {caretAtEnd?: boolean}} ReadCompleteEntryOptions
 * caretAtEnd (default true): a day or month of one digit is accepted only when the caret stands at the end.
 */
// Reads a complete entry: {value} or {error}; null when the entry is not complete.
/**
 * @param {string} text
 * @param {ReadCompleteEntryOptions} [options]
 */
export function readCompleteEntry(text, { caretAtEnd = true, min, max } = {}) {
  const m = COMPLETE.exec(text) ?? (caretAtEnd ? COMPLETE_SHORT_PARTS.exec(text) : null);
  if (!m) return text.length >= 10 ? { error: DATE_FORMAT_ERROR } : null;
  return checkRange(ymd(m[3], Number(m[2]), Number(m[1])), { min, max });
}

/**
 * @typedef {DateRangeOptions & {year: number, month: number}} ReadShortEntryOptions
 * The displayed year and month (1 to 12), in which a short entry is read.
 */
// Reads a short entry in the displayed month and year: {value} or {error}; null otherwise.
/**
 * @param {string} text
 * @param {ReadShortEntryOptions} options
 */
export function readShortEntry(text, { year, month, min, max } = {}) {
  const m = SHORT.exec(text);
  if (!m) return null;
  const mo = m[2] ? Number(m[2]) : month;
  return checkRange(ymd(year, mo, Number(m[1])), { min, max });
}

function checkRange(value, { min, max }) {
  if (!parseLocalDate(value)) return { error: DATE_FORMAT_ERROR };
  if (min && value < min) return { error: `Date minimale : ${fmtDateFRShort(min)}.` };
  if (max && value > max) return { error: `Date maximale : ${fmtDateFRShort(max)}.` };
  return { value };
}

const digitsBefore = (text, pos) => text.slice(0, pos).replace(/\D/g, '').length;
function caretAfterDigits(text, count) {
  if (count === 0) return 0;
  let seen = 0;
  for (let i = 0; i < text.length; i += 1) {
    if (/\d/.test(text[i])) seen += 1;
    if (seen === count) {
      let pos = i + 1;
      while (text[pos] === '/' && pos === text.length - 1) pos += 1;
      return pos;
    }
  }
  return text.length;
}

/**
 * @typedef {object} CreateDateEntryOptions
 * @property {string} [current=''] the committed date (YYYY-MM-DD)
 * @property {string} [min] the earliest date (YYYY-MM-DD)
 * @property {string} [max] the latest date (YYYY-MM-DD)
 * @property {boolean} [required=false] an empty field is refused on Enter
 * @property {Element} [scope] a blur towards an element inside it commits nothing
 * @property {() => ({year?: number, month?: number}|null|undefined)} [getPeriod] the displayed month for short entries; the current month when absent
 * @property {(value: string) => void} [onPreview] each valid entry while typing, '' for an empty field
 * @property {(value: string) => void} [onPick] a committed date that differs from the last one
 * @property {(value: string) => void} [onConfirmSame] a commit of the date already committed
 * @property {() => void} [onCancel] on Escape; without it Escape is left alone
 * @property {() => void} [onResize] when the error line changes
 * @property {boolean} [commitCompleteOnBlur=false] Tab and blur commit complete entries too, not only short ones
 */
/**
 * @param {Document} doc
 * @param {CreateDateEntryOptions} [options]
 */
export function createDateEntry(doc, { current = '', min, max, required = false, scope, getPeriod, onPreview, onPick,
  onConfirmSame, onCancel, onResize, commitCompleteOnBlur = false } = {}) {
  const el = doc.createElement('div');
  el.className = 'ep-date-entry';
  const input = doc.createElement('input');
  input.className = 'input ep-date-entry__field';
  input.type = 'text';
  input.inputMode = 'numeric';
  input.autocomplete = 'off';
  input.placeholder = 'JJ/MM/AAAA';
  input.setAttribute('aria-label', 'Date (JJ/MM/AAAA)');
  const confirm = createButton(doc, { label: 'Valider', size: 'sm' });
  confirm.classList.add('ep-date-entry__ok');
  const error = doc.createElement('div');
  error.className = 'ep-date-entry__error';
  error.setAttribute('role', 'status');
  error.setAttribute('aria-live', 'polite');
  el.append(input, confirm, error);
  const errorId = `ep-date-error-${Math.random().toString(36).slice(2, 8)}`;
  error.id = errorId;
  input.setAttribute('aria-describedby', errorId);

  let committed = current || '';
  let previous = input.value;

  const period = () => {
    const p = getPeriod?.();
    const now = new Date();
    return { year: p?.year ?? now.getFullYear(), month: p?.month ?? now.getMonth() + 1 };
  };
  const setError = (text) => {
    const t = text || '';
    if (error.textContent === t) return;
    error.textContent = t;
    input.setAttribute('aria-invalid', String(Boolean(t)));
    onResize?.();
  };
  const caretAtEnd = () => input.selectionStart === null || input.selectionStart >= input.value.length;

  function evaluate() {
    const text = input.value;
    if (!text) return { empty: true };
    const complete = readCompleteEntry(text, { caretAtEnd: caretAtEnd(), min, max });
    if (complete) return { ...complete, complete: true };
    const short = readShortEntry(text, { ...period(), min, max });
    if (short) return { ...short, short: true };
    return { pending: true };
  }

  function preview() {
    const r = evaluate();
    if (r.error && r.complete) setError(r.error);
    else setError('');
    if (r.value) onPreview?.(r.value);
    else if (r.empty) onPreview?.('');
  }

  function pick(value) {
    if (value === committed) {
      onConfirmSame?.(value);
      return true;
    }
    committed = value;
    onPick?.(value);
    return true;
  }

  // Enter and "Valider": any valid entry; the empty field clears unless a date is required.
  function commitAny() {
    const r = evaluate();
    if (r.empty) {
      if (required) return setError(DATE_FORMAT_ERROR), false;
      return pick('');
    }
    if (r.value) {
      setError('');
      return pick(r.value);
    }
    setError(r.error ?? DATE_FORMAT_ERROR);
    return false;
  }

  // Tab, blur and overlay clicks: short entries only (complete ones too when asked).
  function commitShort({ allowComplete = false } = {}) {
    const r = evaluate();
    if (r.value && (r.short || allowComplete)) {
      setError('');
      return pick(r.value);
    }
    return false;
  }

  input.addEventListener('keydown', (e) => {
    const text = input.value;
    const start = input.selectionStart ?? text.length;
    const collapsed = start === (input.selectionEnd ?? start);
    if (e.key === 'Enter') {
      e.preventDefault();
      commitAny();
    } else if (e.key === 'Escape') {
      if (!onCancel) return;
      e.preventDefault();
      e.stopPropagation();
      onCancel();
    } else if (e.key === 'Tab') {
      commitShort({ allowComplete: commitCompleteOnBlur });
    } else if (COMPLETE.test(text) && collapsed && /^\d$/.test(e.key)) {
      // A complete date: a digit overwrites the one at the caret.
      e.preventDefault();
      let pos = start;
      while (text[pos] === '/') pos += 1;
      if (pos >= text.length) return;
      input.value = text.slice(0, pos) + e.key + text.slice(pos + 1);
      input.setSelectionRange(pos + 1, pos + 1);
      previous = input.value;
      preview();
    } else if (COMPLETE.test(text) && collapsed && e.key === '/') {
      e.preventDefault();
      const next = text.indexOf('/', start);
      const pos = next < 0 ? text.length : next + 1;
      input.setSelectionRange(pos, pos);
    } else if (e.key === 'Backspace' && collapsed && start > 1 && text[start - 1] === '/') {
      e.preventDefault();
      const atEnd = start === text.length;
      input.value = atEnd ? text.slice(0, start - 2) : text.slice(0, start - 2) + text.slice(start - 1);
      const pos = start - 2;
      input.setSelectionRange(pos, pos);
      previous = input.value;
      preview();
    } else if (e.key === 'Delete' && collapsed && text[start] === '/') {
      e.preventDefault();
      input.value = text.slice(0, start + 1) + text.slice(start + 2);
      input.setSelectionRange(start + 1, start + 1);
      previous = input.value;
      preview();
    }
  });

  input.addEventListener('input', (e) => {
    const deleting = String(e.inputType ?? '').startsWith('delete');
    let text = input.value;
    if (e.inputType === 'insertFromPaste') {
      const iso = ISO.exec(text);
      if (iso) text = `${iso[3]}/${iso[2]}/${iso[1]}`;
    }
    const caretDigits = digitsBefore(input.value, input.selectionStart ?? input.value.length);
    const atEnd = (input.selectionStart ?? input.value.length) >= input.value.length;
    const shaped = shapeDateText(text, { deleting });
    if (shaped === null) {
      input.value = previous;
      return;
    }
    input.value = shaped;
    const pos = atEnd ? shaped.length : caretAfterDigits(shaped, caretDigits);
    input.setSelectionRange?.(pos, pos);
    previous = shaped;
    preview();
  });

  input.addEventListener('blur', () => {
    if (scope && scope.contains(doc.activeElement)) return;
    commitShort({ allowComplete: commitCompleteOnBlur });
  });
  confirm.addEventListener('click', () => commitAny());

  function reset(value = committed) {
    committed = value || '';
    input.value = committed ? fmtDateFRShort(committed) : '';
    previous = input.value;
    setError('');
  }
  reset(committed);

  return {
    el,
    input,
    reset,
    focus: ({ select = false } = {}) => {
      input.focus();
      if (select) input.select();
    },
    commitShort: () => commitShort(),
    commit: () => commitAny(),
    get committed() { return committed; },
  };
}

