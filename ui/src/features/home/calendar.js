// The school calendar as the hero and the year review read it, from the calendar area
// ('loadSchoolCalendar'): {zone, schoolDays (weekday numbers, 0 = Sunday), years: [{start,
// start_year, holidays: [{label, from, to}] or {zone: [...]}}], isSchoolDay?, hasAfternoon?}.
// Holiday periods run from their first day `from` to their last day `to`, both included.
// Without the calendar area, or with an unknown zone, the calendar is null.
import { parseLocalDate, toLocalDateText } from '../../core/localDate.js';
import { callService } from '../shell/services.js';

const day = (text) => parseLocalDate(String(text ?? ''));
export const addDays = (date, n) => new Date(date.getFullYear(), date.getMonth(), date.getDate() + n);
export const midnight = (date) => new Date(date.getFullYear(), date.getMonth(), date.getDate());

/** The calendar in the one shape the home uses, or null. */
export function normalizeCalendar(raw) {
  if (!raw || typeof raw !== 'object') return null;
  const zone = typeof raw.zone === 'string' && raw.zone.trim() ? raw.zone.trim() : null;
  const schoolDays = Array.isArray(raw.schoolDays) ? raw.schoolDays.map(Number) : [1, 2, 4, 5];
  const years = (Array.isArray(raw.years) ? raw.years : []).map((y) => {
    const list = Array.isArray(y?.holidays) ? y.holidays : (zone && Array.isArray(y?.holidays?.[zone]) ? y.holidays[zone] : []);
    const holidays = list
      .map((h) => ({ label: String(h?.label ?? ''), from: day(h?.from), to: day(h?.to ?? h?.from) }))
      .filter((h) => h.from && h.to)
      .sort((a, b) => a.from - b.from);
    return { start: day(y?.start), startYear: Number(y?.start_year ?? y?.startYear), holidays };
  }).filter((y) => y.start && Number.isInteger(y.startYear)).sort((a, b) => a.start - b.start);
  const holidays = years.flatMap((y) => y.holidays.map((h) => ({ ...h, year: y })));
  const inHolidays = (date) => holidays.find((h) => date >= h.from && date <= h.to) ?? null;
  const givenSchoolDay = typeof raw.isSchoolDay === 'function' ? raw.isSchoolDay : null;
  const isSchoolDay = (date) => (givenSchoolDay
    ? Boolean(givenSchoolDay(toLocalDateText(date), schoolDays, zone))
    : schoolDays.includes(date.getDay()) && !inHolidays(date) && years.some((y) => date >= y.start));
  const hasAfternoon = typeof raw.hasAfternoon === 'function' ? (weekday) => Boolean(raw.hasAfternoon(weekday)) : () => true;
  return { zone, schoolDays, years, holidays, inHolidays, isSchoolDay, hasAfternoon };
}

/** The school calendar of the open school, or null while the calendar area is absent. */
export async function loadHomeCalendar() {
  return normalizeCalendar(await callService('loadSchoolCalendar'));
}

/** The first school day after `date` within `limit` days, or null. */
export function nextSchoolDay(calendar, date, limit = 21) {
  for (let i = 1; i <= limit; i += 1) {
    const d = addDays(date, i);
    if (calendar.isSchoolDay(d)) return d;
  }
  return null;
}

/** The last school day before `first` (at most 21 days back), or null. */
export function lastSchoolDayBefore(calendar, first, limit = 21) {
  for (let i = 1; i <= limit; i += 1) {
    const d = addDays(first, -i);
    if (calendar.isSchoolDay(d)) return d;
  }
  return null;
}

const fold = (s) => String(s ?? '').normalize('NFD').replace(/\p{Diacritic}/gu, '').trim().toLowerCase();
export const isSummer = (label) => fold(label) === 'ete';
export const isChristmas = (label) => fold(label) === 'noel';

/** "de la Toussaint", "d'hiver", "de printemps", "d'été", "d'Automne", "de Noël". */
export function ofHolidays(label) {
  const known = { toussaint: 'de la Toussaint', hiver: "d'hiver", printemps: 'de printemps', ete: "d'été" };
  const key = fold(label);
  if (known[key]) return known[key];
  const text = String(label ?? '').trim();
  return /^[aeiouyhàâäéèêëîïôöùûü]/i.test(text) ? `d'${text}` : `de ${text}`;
}
