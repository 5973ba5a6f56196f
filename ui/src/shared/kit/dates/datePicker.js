// The date pop-over and the inline calendar: a typed field over a month grid that also
// switches to months and to twelve-year groups. Weeks start on Monday.
import { parseLocalDate, toLocalDateText } from '../../../core/localDate.js';
import { fmtDateFRLong } from '../../format/dates.js';
import { esc } from '../guards.js';
import { focusableIn } from '../focus.js';
import { emitDirty } from '../modal.js';
import { createDateEntry } from './dateEntry.js';
import { createButton } from '../dom.js';

export const MONTH_NAMES = Object.freeze(['janvier', 'février', 'mars', 'avril', 'mai', 'juin', 'juillet', 'août', 'septembre', 'octobre', 'novembre', 'décembre']);
const HEADS_SHORT = ['L', 'M', 'M', 'J', 'V', 'S', 'D'];
const HEADS_INLINE = ['lun', 'mar', 'mer', 'jeu', 'ven', 'sam', 'dim'];
const pad2 = (n) => String(n).padStart(2, '0');
const todayText = () => toLocalDateText(new Date());
const yearOf = (v) => (v ? Number(v.slice(0, 4)) : null);

// The 42 days of the grid: six weeks from the Monday on or before the first of the month.
export function monthGridDays(year, month) {
  const first = new Date(year, month - 1, 1);
  const offset = (first.getDay() + 6) % 7;
  return Array.from({ length: 42 }, (_, i) => {
    const d = new Date(year, month - 1, 1 - offset + i);
    return { value: toLocalDateText(d), day: d.getDate(), inMonth: d.getMonth() === month - 1 };
  });
}

// The calendar body: state and rendering shared by both pickers.
function createCalendar(doc, { selected = '', min, max, heads, onDay }) {
  const root = doc.createElement('div');
  root.className = 'ep-cal';
  const start = parseLocalDate(selected) ?? new Date();
  const state = { year: start.getFullYear(), month: start.getMonth() + 1, mode: 'days', groupStart: 0, selected, preview: '' };
  const minYear = yearOf(min);
  const maxYear = yearOf(max);
  const outside = (v) => (min && v < min) || (max && v > max);

  function step(dir) {
    if (state.mode === 'days') {
      const d = new Date(state.year, state.month - 1 + dir, 1);
      state.year = d.getFullYear();
      state.month = d.getMonth() + 1;
    } else if (state.mode === 'months') state.year += dir;
    else state.groupStart += 12 * dir;
    render();
  }
  function canStep(dir) {
    if (state.mode === 'days') {
      const d = new Date(state.year, state.month - 1 + dir, 1);
      const key = `${d.getFullYear()}-${pad2(d.getMonth() + 1)}`;
      if (min && dir < 0 && key < min.slice(0, 7)) return false;
      if (max && dir > 0 && key > max.slice(0, 7)) return false;
      return true;
    }
    const target = state.mode === 'months' ? state.year + dir : state.groupStart + 12 * dir;
    const last = state.mode === 'months' ? target : target + 11;
    if (minYear !== null && dir < 0 && last < minYear) return false;
    if (maxYear !== null && dir > 0 && target > maxYear) return false;
    return true;
  }
  const unit = () => ({ days: 'Mois', months: 'Année', years: 'Groupe d’années' })[state.mode];

  function render() {
    const height = root.querySelector('.ep-cal__body')?.offsetHeight;
    const yearLabel = state.mode === 'years' ? `${state.groupStart}–${state.groupStart + 11}` : String(state.year);
    const prevName = `${unit()} précédent`;
    let bodyHtml = '';
    if (state.mode === 'days') {
      const today = todayText();
      bodyHtml = `<div class="ep-cal__heads">${heads.map((h) => `<span>${esc(h)}</span>`).join('')}</div><div class="ep-cal__grid" role="grid">${monthGridDays(state.year, state.month).map((d) => {
        const cls = ['ep-cal__day', !d.inMonth && 'is-outside', d.value === today && 'is-today', d.value === state.selected && 'is-selected', d.value === state.preview && 'is-preview'].filter(Boolean).join(' ');
        return `<button type="button" class="${cls}" data-date="${d.value}"${outside(d.value) ? ' disabled' : ''} aria-label="${esc(fmtDateFRLong(d.value))}"${d.value === state.selected ? ' aria-pressed="true"' : ''}>${d.day}</button>`;
      }).join('')}</div>`;
    } else if (state.mode === 'months') {
      bodyHtml = `<div class="ep-cal__choices">${MONTH_NAMES.map((name, i) => {
        const key = `${state.year}-${pad2(i + 1)}`;
        const off = (min && key < min.slice(0, 7)) || (max && key > max.slice(0, 7));
        return `<button type="button" class="ep-cal__choice${i + 1 === state.month ? ' is-active' : ''}" data-month="${i + 1}"${off ? ' disabled' : ''}>${esc(name)}</button>`;
      }).join('')}</div>`;
    } else {
      bodyHtml = `<div class="ep-cal__choices">${Array.from({ length: 12 }, (_, i) => state.groupStart + i).map((y) => {
        const off = (minYear !== null && y < minYear) || (maxYear !== null && y > maxYear);
        return `<button type="button" class="ep-cal__choice${y === state.year ? ' is-active' : ''}" data-year="${y}"${off ? ' disabled' : ''}>${y}</button>`;
      }).join('')}</div>`;
    }
    root.innerHTML = `<div class="ep-cal__head"><button type="button" class="ep-cal__nav" data-nav="-1" aria-label="${esc(prevName)}" title="${esc(prevName)}"${canStep(-1) ? '' : ' disabled'}>‹</button><button type="button" class="ep-cal__month" aria-label="Choisir le mois" title="Choisir le mois">${esc(MONTH_NAMES[state.month - 1])}</button><button type="button" class="ep-cal__year" aria-label="Choisir l’année" title="Choisir l’année">${esc(yearLabel)}</button><button type="button" class="ep-cal__nav" data-nav="1" aria-label="${esc(`${unit()} suivant`)}" title="${esc(`${unit()} suivant`)}"${canStep(1) ? '' : ' disabled'}>›</button></div><div class="ep-cal__body">${bodyHtml}</div>`;
    if (height && state.mode !== 'days') root.querySelector('.ep-cal__body').style.minHeight = `${height}px`;
  }

  function clampMonth() {
    if (min && `${state.year}-${pad2(state.month)}` < min.slice(0, 7)) state.month = Number(min.slice(5, 7));
    if (max && `${state.year}-${pad2(state.month)}` > max.slice(0, 7)) state.month = Number(max.slice(5, 7));
  }

  root.addEventListener('click', (e) => {
    const b = e.target.closest?.('button');
    if (!b || b.disabled) return;
    if (b.dataset.nav) step(Number(b.dataset.nav));
    else if (b.classList.contains('ep-cal__month')) {
      state.mode = state.mode === 'months' ? 'days' : 'months';
      render();
    } else if (b.classList.contains('ep-cal__year')) {
      state.mode = state.mode === 'years' ? 'days' : 'years';
      state.groupStart = Math.floor(state.year / 12) * 12;
      render();
    } else if (b.dataset.month) {
      state.month = Number(b.dataset.month);
      state.mode = 'days';
      render();
    } else if (b.dataset.year) {
      state.year = Number(b.dataset.year);
      clampMonth();
      state.mode = 'days';
      render();
    } else if (b.dataset.date) onDay(b.dataset.date);
  });

  // Arrow keys move between days (crossing months), Home/End to the ends of the week.
  root.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && state.mode !== 'days') {
      e.preventDefault();
      e.stopPropagation();
      state.mode = 'days';
      render();
      return;
    }
    const day = e.target.closest?.('.ep-cal__day');
    if (!day) return;
    const moves = { ArrowLeft: -1, ArrowRight: 1, ArrowUp: -7, ArrowDown: 7 };
    const base = parseLocalDate(day.dataset.date);
    let next = null;
    if (e.key in moves) next = new Date(base.getFullYear(), base.getMonth(), base.getDate() + moves[e.key]);
    else if (e.key === 'Home') next = new Date(base.getFullYear(), base.getMonth(), base.getDate() - ((base.getDay() + 6) % 7));
    else if (e.key === 'End') next = new Date(base.getFullYear(), base.getMonth(), base.getDate() + (6 - ((base.getDay() + 6) % 7)));
    if (!next) return;
    e.preventDefault();
    const value = toLocalDateText(next);
    if (outside(value)) return;
    if (next.getMonth() + 1 !== state.month || next.getFullYear() !== state.year) {
      state.year = next.getFullYear();
      state.month = next.getMonth() + 1;
      render();
    }
    root.querySelector(`[data-date="${value}"]`)?.focus();
  });

  render();
  return {
    root,
    state,
    render,
    getPeriod: () => ({ year: state.year, month: state.month }),
    preview(value) {
      state.preview = value;
      const d = parseLocalDate(value);
      if (d) {
        state.year = d.getFullYear();
        state.month = d.getMonth() + 1;
        state.mode = 'days';
      }
      render();
    },
    select(value) {
      state.selected = value;
      state.preview = '';
      render();
    },
  };
}

let openPicker = null;

/**
 * @typedef {object} OpenDatePickerOptions
 * @property {HTMLElement} anchor required: where the pop-over opens; the focus comes back to it
 * @property {string} [current] the selected date (YYYY-MM-DD); wins over value
 * @property {string} [value] the selected date when current is absent
 * @property {(value: string) => void} [onPick] the chosen date, '' when it was cleared
 * @property {string} [mode='deadline'] "deadline" adds the shortcuts (today, tomorrow, +3 days, +1 week) and a "remove the deadline" button; any other value a plain "clear" button
 * @property {'below'|'side'} [placement='below'] under the anchor (above without room), or beside it
 * @property {boolean} [required=false] no clear button, and an empty entry is refused
 * @property {string} [min] the earliest date (YYYY-MM-DD)
 * @property {string} [max] the latest date (YYYY-MM-DD)
 */
/** @param {OpenDatePickerOptions} options */
export function openDatePicker({ anchor, current, value, onPick, mode = 'deadline', placement = 'below', required = false, min, max } = {}) {
  openPicker?.close();
  const doc = anchor.ownerDocument;
  const view = doc.defaultView;
  const selected = current ?? value ?? '';
  const overlay = doc.createElement('div');
  overlay.className = 'ep-date-overlay';
  const dialog = doc.createElement('div');
  dialog.className = 'ep-date-pop';
  dialog.setAttribute('role', 'dialog');
  dialog.setAttribute('aria-label', 'Choisir une date');
  overlay.append(dialog);

  let closed = false;
  const choose = (v) => {
    if (closed) return;
    close();
    onPick?.(v);
    emitDirty(anchor);
  };
  const calendar = createCalendar(doc, { selected, min, max, heads: HEADS_SHORT, onDay: (v) => choose(v) });
  const entry = createDateEntry(doc, {
    current: selected, min, max, required, scope: dialog,
    getPeriod: calendar.getPeriod,
    onPreview: (v) => calendar.preview(v),
    onPick: (v) => choose(v),
    onConfirmSame: () => close(),
    onCancel: () => close(),
    onResize: () => place(),
  });
  dialog.append(entry.el, calendar.root);
  if (mode === 'deadline') {
    const shortcuts = doc.createElement('div');
    shortcuts.className = 'ep-date-pop__shortcuts';
    for (const [label, days] of [["Aujourd'hui", 0], ['Demain', 1], ['+3 j', 3], ['+1 sem.', 7]]) {
      const b = createButton(doc, { label, variant: 'ghost', size: 'sm' });
      b.addEventListener('click', () => {
        const d = new Date();
        choose(toLocalDateText(new Date(d.getFullYear(), d.getMonth(), d.getDate() + days)));
      });
      shortcuts.append(b);
    }
    dialog.append(shortcuts);
  }
  if (!required) {
    const clear = createButton(doc, { label: mode === 'deadline' ? 'Retirer la deadline' : 'Effacer la date', variant: 'ghost', size: 'sm' });
    clear.classList.add('ep-date-pop__clear');
    clear.addEventListener('click', () => choose(''));
    const foot = doc.createElement('div');
    foot.className = 'ep-date-pop__foot';
    foot.append(clear);
    dialog.append(foot);
  }
  doc.body.append(overlay);

  function place() {
    const a = anchor.getBoundingClientRect();
    const box = dialog.getBoundingClientRect();
    const margin = 8;
    const gap = 6;
    let left;
    let top;
    if (placement === 'side') {
      left = a.right + gap;
      if (left + box.width > view.innerWidth - margin) left = a.left - gap - box.width;
      top = a.top;
    } else {
      left = a.left;
      top = a.bottom + gap;
      if (top + box.height > view.innerHeight - margin && a.top - gap - box.height >= margin) top = a.top - gap - box.height;
    }
    left = Math.max(margin, Math.min(left, view.innerWidth - margin - box.width));
    top = Math.max(margin, Math.min(top, view.innerHeight - margin - box.height));
    dialog.style.left = `${Math.round(left)}px`;
    dialog.style.top = `${Math.round(top)}px`;
  }
  place();

  const onKey = (e) => {
    if (e.key === 'Escape') {
      e.preventDefault();
      e.stopPropagation();
      close();
    } else if (e.key === 'Tab') {
      const items = focusableIn(dialog);
      if (!items.length) return;
      const i = items.indexOf(doc.activeElement);
      e.preventDefault();
      const next = e.shiftKey ? items[i <= 0 ? items.length - 1 : i - 1] : items[i < 0 || i === items.length - 1 ? 0 : i + 1];
      next.focus();
    }
  };
  dialog.addEventListener('keydown', onKey);
  overlay.addEventListener('mousedown', (e) => {
    if (e.target !== overlay) return;
    if (!entry.commitShort()) close();
  });
  view.addEventListener('resize', place);

  function close() {
    if (closed) return;
    closed = true;
    const hadFocus = dialog.contains(doc.activeElement);
    view.removeEventListener('resize', place);
    overlay.remove();
    if (openPicker === handle) openPicker = null;
    if (hadFocus && anchor.isConnected) anchor.focus();
  }
  const handle = { close };
  openPicker = handle;
  setTimeout(() => { if (!closed) entry.focus({ select: true }); }, 0);
  return handle;
}

/**
 * @typedef {object} MountInlineDatePickerOptions
 * @property {HTMLElement} container required: the element that becomes the calendar (its content is replaced; data-value holds the date)
 * @property {string} [current=''] the selected date (YYYY-MM-DD)
 * @property {(value: string) => void} [onPick] the chosen date, '' when it was cleared
 * @property {string} [min] the earliest date (YYYY-MM-DD)
 * @property {string} [max] the latest date (YYYY-MM-DD)
 * @property {boolean} [required=false] no clear button, and an empty entry is refused
 * @property {string} [caption=''] a line under the date's readout
 * @property {boolean} [readout=true] false hides the readout
 * @property {'default'|'full-width'} [layout='default']
 */
/** @param {MountInlineDatePickerOptions} options */
export function mountInlineDatePicker({ container, current = '', onPick, min, max, required = false, caption = '', readout = true, layout = 'default' } = {}) {
  const doc = container.ownerDocument;
  container.dataset.value = current || '';
  container.classList.add('ep-inline-date');
  container.classList.toggle('ep-inline-date--full', layout === 'full-width');
  let previewValue = '';

  const calendar = createCalendar(doc, { selected: current, min, max, heads: HEADS_INLINE, onDay: (v) => pick(v) });
  const entry = createDateEntry(doc, {
    current, min, max, required, scope: container, commitCompleteOnBlur: true,
    getPeriod: calendar.getPeriod,
    onPreview: (v) => { previewValue = v; calendar.preview(v); paintReadout(); },
    onPick: (v) => pick(v),
    onCancel: () => { entry.reset(container.dataset.value); previewValue = ''; calendar.preview(''); paintReadout(); },
  });
  const read = doc.createElement('div');
  read.className = 'ep-inline-date__readout';
  const clear = createButton(doc, { label: 'Effacer la date', variant: 'ghost', size: 'sm' });
  clear.classList.add('ep-inline-date__clear');
  clear.addEventListener('click', () => pick(''));
  container.replaceChildren(entry.el, calendar.root, read, clear);

  function paintReadout() {
    const shown = previewValue || container.dataset.value;
    read.hidden = !readout;
    read.innerHTML = `<span class="ep-inline-date__value">${esc(shown ? fmtDateFRLong(shown) : 'Aucune date sélectionnée')}</span>${caption ? `<span class="ep-inline-date__caption">${esc(caption)}</span>` : ''}`;
    clear.hidden = required || !container.dataset.value;
  }
  function pick(v) {
    container.dataset.value = v;
    previewValue = '';
    entry.reset(v);
    calendar.select(v);
    paintReadout();
    onPick?.(v);
    emitDirty(container);
  }
  paintReadout();
  return {
    getValue: () => container.dataset.value,
    setValue: (v) => { container.dataset.value = v || ''; entry.reset(v || ''); calendar.select(v || ''); paintReadout(); },
    focus: () => entry.focus(),
  };
}
