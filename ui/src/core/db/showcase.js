// The demonstration school at opening: its clock moved to the day it was prepared
// for (the time of day kept), its classes given their school year, and the views
// whose state is remembered started from their defaults.
import { log, errorMessage } from './log.js';
import { parseLocalDate } from '../localDate.js';

export const SHOWCASE_VIEW_MARKERS = Object.freeze([
  'vantrel.calendarHub.v3',
  'vantrel:folder-collapsed',
  'vantrel.pilotage.108expanded.v1',
]);
const DAY = /^\d{4}-\d{2}-\d{2}$/;
const DAY_MS = 86400000;
const RealDate = globalThis.Date;
const clock = { offset: null };

// Local midnight of a "YYYY-MM-DD" day, or null when the text is no real day.
function midnightOf(text) {
  return typeof text === 'string' && DAY.test(text) ? parseLocalDate(text) : null;
}

// The school year of a demonstration day: from September on, the one starting that year.
export function showcaseSchoolYear(day) {
  const y = day.getFullYear();
  const start = day.getMonth() >= 8 ? y : y - 1;
  return `${start}-${start + 1}`;
}

// Replaces the page's Date, once per page: "now" is the real time plus the offset;
// a date built from arguments is unchanged.
function installClockShift(offset) {
  if (clock.offset !== null) return;
  clock.offset = offset;
  const shiftedNow = () => RealDate.now() + offset;
  globalThis.Date = new Proxy(RealDate, {
    construct(target, args, newTarget) {
      return Reflect.construct(target, args.length === 0 ? [shiftedNow()] : args, newTarget);
    },
    apply() {
      return new RealDate(shiftedNow()).toString();
    },
    get(target, prop, receiver) {
      if (prop === 'now') return shiftedNow;
      return Reflect.get(target, prop, receiver);
    },
  });
}

async function readShowcaseSettings(db) {
  const rows = await db.select("SELECT key, value FROM settings WHERE key IN ('showcase_seed', $1)", ['showcase_today']);
  const map = new Map(rows.map((r) => [r.key, r.value]));
  return { seed: String(map.get('showcase_seed') ?? '').trim(), today: map.get('showcase_today') };
}

/** Applies the demonstration clock; answers the offset in milliseconds (0 when none). */
export async function applyShowcaseClock(db) {
  try {
    const { seed, today } = await readShowcaseSettings(db);
    if (!seed) return 0;
    const day = midnightOf(today);
    if (day) {
      const annee = showcaseSchoolYear(day);
      try {
        const { rowsAffected } = await db.execute(
          "UPDATE classes SET year = $1, updated_at = datetime('now') WHERE year IS NULL OR year = ''",
          [annee],
        );
        if (rowsAffected > 0) {
          log.info('showcase.classes', 'classes de démonstration rattachées à leur année', { annee, classes: rowsAffected });
        }
      } catch (err) {
        log.warn('showcase.classes', 'année des classes de démonstration non réparée', { error: errorMessage(err) });
      }
    }
    const realToday = new RealDate(RealDate.now());
    realToday.setHours(0, 0, 0, 0);
    const offset = day ? day.getTime() - realToday.getTime() : 0;
    if (offset === 0) return 0;
    installClockShift(offset);
    log.info('showcase.clock', 'horloge décalée sur le jour de démonstration', {
      jour: today,
      decalage_jours: Math.round(offset / DAY_MS),
    });
    return offset;
  } catch (err) {
    log.warn('showcase.clock', 'décalage non appliqué', { error: errorMessage(err) });
    return 0;
  }
}

/** Removes the remembered view states of a demonstration school; answers how many went. */
export async function resetShowcaseViewMarkers(db) {
  try {
    const rows = await db.select("SELECT value FROM settings WHERE key = 'showcase_seed' LIMIT 1", []);
    if (!String(rows[0]?.value ?? '').trim()) return 0;
    const storage = globalThis.localStorage;
    let removed = 0;
    for (const key of SHOWCASE_VIEW_MARKERS) {
      try {
        if (storage.getItem(key) === null) continue;
        storage.removeItem(key);
        removed += 1;
      } catch {
        // one key that cannot be read or removed does not stop the others
      }
    }
    return removed;
  } catch (err) {
    log.warn('showcase.views', 'repères non réinitialisés', { error: errorMessage(err) });
    return 0;
  }
}
