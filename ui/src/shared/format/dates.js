// French date and time labels. Dates without a time are local calendar days YYYY-MM-DD;
// today and yesterday are compared as local days, not 24-hour spans.
import { parseLocalDate, sameLocalDay } from '../../core/localDate.js';

const LOCALE = 'fr-FR';
const YMD_ONLY = /^\d{4}-\d{2}-\d{2}$/;
const YMD_PREFIX = /^(\d{4})-(\d{2})-(\d{2})/;

const pad2 = (n) => String(n).padStart(2, '0');

// A Date for a YYYY-MM-DD text (local midnight), an ISO date-time, a Date or a time stamp;
// null when empty or invalid.
export function toDate(value) {
  if (value === null || value === undefined || value === '') return null;
  if (value instanceof Date) return Number.isNaN(value.getTime()) ? null : value;
  if (typeof value === 'string' && YMD_ONLY.test(value.trim())) return parseLocalDate(value.trim());
  if (typeof value !== 'string' && typeof value !== 'number') return null;
  const d = new Date(value);
  return Number.isNaN(d.getTime()) ? null : d;
}

const hhmm = (d) => `${pad2(d.getHours())}:${pad2(d.getMinutes())}`;
const dayMonthShort = (d) => d.toLocaleDateString(LOCALE, { day: '2-digit', month: 'short' });

function yesterdayOf(now) {
  return new Date(now.getFullYear(), now.getMonth(), now.getDate() - 1);
}

export function fmtDateFRShort(value) {
  if (value === null || value === undefined || value === '') return '';
  const m = YMD_PREFIX.exec(String(value));
  return m ? `${m[3]}/${m[2]}/${m[1]}` : String(value);
}

export function fmtDateFRLong(value) {
  if (value === null || value === undefined || value === '') return '';
  const d = parseLocalDate(String(value));
  if (!d) return value;
  return d.toLocaleDateString(LOCALE, { weekday: 'long', day: 'numeric', month: 'long', year: 'numeric' });
}

export function fmtShortDate(value, fallback = '') {
  const d = toDate(value);
  return d ? dayMonthShort(d) : fallback;
}

export function fmtDateBtnLabel(value) {
  const d = typeof value === 'string' ? parseLocalDate(value) : null;
  return d ? d.toLocaleDateString(LOCALE, { day: 'numeric', month: 'short', year: 'numeric' }) : '';
}

export function fmtDate(value, now = new Date()) {
  const d = toDate(value);
  if (!d) return '—';
  if (sameLocalDay(d, now)) return hhmm(d);
  if (sameLocalDay(d, yesterdayOf(now))) return 'Hier';
  if (d.getFullYear() === now.getFullYear()) return dayMonthShort(d);
  return `${pad2(d.getDate())}/${pad2(d.getMonth() + 1)}/${pad2(d.getFullYear() % 100)}`;
}

export function fmtDateTime(value, now = new Date()) {
  const d = toDate(value);
  if (!d) return '—';
  let day;
  if (sameLocalDay(d, now)) day = 'Aujourd\'hui';
  else if (sameLocalDay(d, yesterdayOf(now))) day = 'Hier';
  else if (d.getFullYear() === now.getFullYear()) day = dayMonthShort(d);
  else day = `${pad2(d.getDate())}/${pad2(d.getMonth() + 1)}/${d.getFullYear()}`;
  return `${day}, ${hhmm(d)}`;
}

export function fmtQuoteDate(value) {
  const d = toDate(value);
  if (!d) return '';
  const day = d.toLocaleDateString(LOCALE, { weekday: 'short', day: 'numeric', month: 'long', year: 'numeric' });
  return `${day} à ${hhmm(d)}`;
}
