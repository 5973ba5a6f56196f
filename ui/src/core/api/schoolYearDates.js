// School years as the handlers count them: named by the calendar year they start in,
// from 1 August to 31 July. Days travel as local "YYYY-MM-DD" texts.
import { daysBetween, parseLocalDate, toLocalDateText } from '../localDate.js';

export { daysBetween, parseLocalDate };
export const formatLocalDate = toLocalDateText;

/** The fixed reference day of the planning views and its school year. */
export const PLANNING_REFERENCE_DATE = '2025-09-01';
export const PLANNING_REFERENCE_YEAR = 2025;

const asDate = (value) => (value instanceof Date ? value : (parseLocalDate(String(value)) ?? new Date()));

export function schoolYearRange(startYear) {
  return { from: `${startYear}-08-01`, to: `${startYear + 1}-07-31` };
}

export function schoolYearOf(date = new Date()) {
  const d = asDate(date);
  return d.getMonth() >= 7 ? d.getFullYear() : d.getFullYear() - 1;
}

export function yearLabel(startYear) {
  return `${startYear}-${startYear + 1}`;
}

export function schoolYearLabel() {
  return yearLabel(schoolYearOf());
}

/** From June on, planning looks at the year that starts next. */
export function planningYearOf(date = new Date()) {
  const d = asDate(date);
  return d.getMonth() >= 5 ? d.getFullYear() : schoolYearOf(d);
}

export function schoolYearOfText(text) {
  const m = /^(\d{4})-(\d{2})/.exec(String(text ?? ''));
  if (!m) return schoolYearOf();
  const year = Number(m[1]);
  return Number(m[2]) >= 8 ? year : year - 1;
}

export function schoolYearSpan(a, b) {
  const ya = schoolYearOfText(a);
  const yb = schoolYearOfText(b);
  return { from: schoolYearRange(Math.min(ya, yb)).from, to: schoolYearRange(Math.max(ya, yb)).to };
}

export function eventsInSchoolYear(events, startYear) {
  const { from, to } = schoolYearRange(startYear);
  return (events ?? []).filter((e) => {
    const day = String(e?.event_date ?? '').slice(0, 10);
    return day >= from && day <= to;
  });
}

export function startOfDay(date) {
  const d = asDate(date);
  return new Date(d.getFullYear(), d.getMonth(), d.getDate());
}

export function todayText() {
  return formatLocalDate(new Date());
}
