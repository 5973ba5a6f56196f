// The band at the top of the home: greeting, day, school, the "moment" line of the school
// calendar, two alert chips and the weather.
import { apiPost } from '../../core/api/index.js';
import { initDb, setting } from '../../core/db/client.js';
import { log } from '../../core/log/index.js';
import { toLocalDateText } from '../../core/localDate.js';
import { state } from '../../core/state.js';
import { esc, renderIcon } from '../../shared/kit/index.js';
import { addDays, isChristmas, isSummer, lastSchoolDayBefore, loadHomeCalendar, midnight, nextSchoolDay, ofHolidays } from './calendar.js';
import { loadSchoolContext } from './schoolContext.js';
import { loadMyWeek } from './week.js';
import { fillWeather, placeKey } from './weather.js';

const capitalise = (s) => (s ? s[0].toUpperCase() + s.slice(1) : s);
const frLongDay = new Intl.DateTimeFormat('fr-FR', { weekday: 'long', day: 'numeric', month: 'long' });
const frWeekday = new Intl.DateTimeFormat('fr-FR', { weekday: 'long' });
const frNumber = new Intl.NumberFormat('fr-FR');

// ---- Greeting --------------------------------------------------------------------------

export function greetingFor(date, firstName) {
  const name = firstName ? String(firstName) : '';
  if (date.getDay() === 5 && date.getHours() >= 16) return name ? `Bonne fin de journée, ${name}` : 'Bonne fin de journée';
  const word = date.getHours() >= 18 ? 'Bonsoir' : 'Bonjour';
  return name ? `${word} ${name}` : word;
}

const CIVILITIES = new Set(['m', 'mr', 'mme', 'mlle', 'monsieur', 'madame', 'mademoiselle', 'dr']);
const NAME_WORD = /^\p{L}+(?:['’-]\p{L}+)*$/u;

function validName(word) {
  if (word.includes('.') || CIVILITIES.has(word.toLowerCase())) return false;
  return NAME_WORD.test(word) && (word.match(/\p{L}/gu) ?? []).length >= 2;
}
const inCapitals = (word) => /\p{L}/u.test(word) && word === word.toUpperCase();

/** The first name within `director_name`, or null. */
export function directorFirstName(directorName) {
  const words = String(directorName ?? '').trim().split(/\s+/).filter(Boolean);
  if (words.length < 2 || !validName(words[0])) return null;
  let chosen = words[0];
  if (inCapitals(words[0])) {
    if (inCapitals(words[1])) return null;
    chosen = words[1];
  }
  if (!validName(chosen)) return null;
  return chosen[0].toUpperCase() + chosen.slice(1).toLowerCase();
}

// ---- Moment line -----------------------------------------------------------------------

const COUNCIL_TITLE = /conseil\s*d\s*['’]\s*[ée]cole/i;
const isCouncil = (event) => event?.category === 'conseil_ecole' || COUNCIL_TITLE.test(String(event?.title ?? ''));

function councilTime(value) {
  const m = /^(\d{1,2}):(\d{2})/.exec(String(value ?? '').trim());
  if (!m || Number(m[1]) > 23) return '';
  return m[2] === '00' ? ` à ${Number(m[1])} h` : ` à ${Number(m[1])} h ${m[2]}`;
}

const NUMBERS = ['Un', 'Deux', 'Trois', 'Quatre', 'Cinq', 'Six', 'Sept', 'Huit', 'Neuf', 'Dix'];
const WINK_VALUE = /^(\d{4}-\d{2}-\d{2})\|(\d{4}-\d{2}-\d{2})$/;
const parseWink = (value) => {
  const m = WINK_VALUE.exec(String(value ?? ''));
  return m ? { occurrence: m[1], shown: m[2] } : null;
};

// The anniversary of `install` in `year` (29 February falls back to the last day of February).
function anniversaryIn(install, year) {
  const last = new Date(year, install.getMonth() + 1, 0).getDate();
  return new Date(year, install.getMonth(), Math.min(install.getDate(), last));
}

/** The once-a-day rule: whether a wink of that occurrence shows today, and the value to store. */
export function onceADay(stored, occurrence, today) {
  const seen = parseWink(stored);
  if (seen && seen.occurrence === occurrence) return { show: seen.shown === today, record: null };
  return { show: true, record: `${occurrence}|${today}` };
}

/**
 * The moment line. Input: {now, calendar (normalised) or null, events, delights, motion,
 * winks {summer_confetti, anniversary}, installDate (Date or null), mailsSinceInstall}.
 * Answers {text, highlight (the part shown highlighted) or null, kind, confetti, records}
 * with records the wink settings to write; text null when there is no line.
 */
export function computeHeroMoment({ now, calendar, events = [], delights = true, motion = true, winks = {}, installDate = null, mailsSinceInstall = null }) {
  const today = midnight(now);
  const todayKey = toLocalDateText(today);
  const out = { text: null, highlight: null, kind: null, confetti: false, records: {} };
  const set = (kind, text, highlight = null) => Object.assign(out, { kind, text, highlight });
  const cal = calendar;
  const line = () => {
    if (!cal) return;
    if (cal.zone && cal.years.some((y) => toLocalDateText(y.start) === todayKey)) return set('rentree', "Jour de rentrée. Il ne reste qu'à ouvrir le portail.");
    const next = nextSchoolDay(cal, today);
    if (next && (cal.isSchoolDay(today) || toLocalDateText(next) === toLocalDateText(addDays(today, 1)))) {
      const key = toLocalDateText(next);
      const council = events.filter((e) => String(e?.event_date ?? '').slice(0, 10) === key && isCouncil(e))
        .sort((a, b) => String(a.start_time ?? '99').localeCompare(String(b.start_time ?? '99')))[0];
      if (council) {
        const when = key === toLocalDateText(addDays(today, 1)) ? 'demain' : frWeekday.format(next);
        return set('conseil', `Conseil d'école ${when}${councilTime(council.start_time)}.`);
      }
    }
    if (!cal.zone || cal.inHolidays(today)) return;
    const coming = cal.holidays.find((h) => h.from > today);
    if (!coming) return;
    const label = coming.label;
    if (cal.isSchoolDay(today) && toLocalDateText(lastSchoolDayBefore(cal, coming.from) ?? new Date(0)) === todayKey) {
      if (isSummer(label)) {
        set('derniere', "Dernière sonnerie de l'année. Bel été.");
        if (motion) {
          const occurrence = toLocalDateText(coming.from);
          if (parseWink(winks.summer_confetti)?.occurrence !== occurrence) {
            out.confetti = true;
            out.records.summer_confetti = `${occurrence}|${todayKey}`;
          }
        }
        return;
      }
      if (isChristmas(label)) return set('derniere', 'Dernière sonnerie avant les vacances. Bonnes fêtes.');
      return set('derniere', `Dernière sonnerie avant les vacances ${ofHolidays(label)}. Bonnes vacances.`);
    }
    const days = Math.round((Date.UTC(coming.from.getFullYear(), coming.from.getMonth(), coming.from.getDate())
      - Date.UTC(today.getFullYear(), today.getMonth(), today.getDate())) / 86400000);
    if (days >= 1 && days <= 30) {
      const count = days === 1 ? 'un jour' : `${days} jours`;
      set('compte', `${days === 1 ? "Plus qu'" : 'Plus que '}${count} avant les vacances ${ofHolidays(label)}.`, count);
    }
  };
  line();
  if ((out.text === null || out.kind === 'compte') && delights && installDate) {
    for (const year of [today.getFullYear(), today.getFullYear() - 1]) {
      const date = anniversaryIn(installDate, year);
      const age = Math.round((Date.UTC(today.getFullYear(), today.getMonth(), today.getDate()) - Date.UTC(date.getFullYear(), date.getMonth(), date.getDate())) / 86400000);
      const years = year - installDate.getFullYear();
      if (years < 1 || age < 0 || age > 6) continue;
      const rule = onceADay(winks.anniversary, toLocalDateText(date), todayKey);
      if (!rule.show) break;
      if (rule.record) out.records.anniversary = rule.record;
      const head = years <= 10 ? `${NUMBERS[years - 1]} an${years > 1 ? 's' : ''} avec Vantrel.` : `${years} ans avec Vantrel.`;
      const n = Number(mailsSinceInstall);
      const tail = Number.isInteger(n) && n > 0 ? ` ${frNumber.format(n)} ${n === 1 ? 'mail reçu' : 'mails reçus'} depuis le premier jour.` : '';
      set('anniversaire', head + tail);
      break;
    }
  }
  return out;
}

/** The april-fish wink of the mail screen's logo: whether it shows today (recorded once a day). */
export async function aprilFishWink(now = new Date()) {
  if (now.getMonth() !== 3 || now.getDate() !== 1) return false;
  if ((await setting('delights_enabled')) === '0') return false;
  const today = toLocalDateText(now);
  const rule = onceADay(await setting('delights_wink_april_fish'), today, today);
  if (rule.record) await writeWinks({ april_fish: rule.record });
  return rule.show;
}

async function writeWinks(records) {
  const items = Object.fromEntries(Object.entries(records).map(([id, value]) => [`delights_wink_${id}`, value]));
  if (!Object.keys(items).length) return;
  const answer = await apiPost('api.php', { action: 'settings_set', items });
  if (answer?.ok !== true) log.warn('accueil.hero.winks', 'mémoire non écrite', { error: String(answer?.error ?? '') });
}

// ---- Markup and filling ----------------------------------------------------------------

export function homeHeroHtml(now = new Date()) {
  return `<header class="accueil-hero" data-accueil-hero>
    <span class="accueil-hero__icon">${renderIcon('home', { size: 'feature' })}</span>
    <div class="accueil-hero__text">
      <h1 class="accueil-hero__greeting qz-paper-pen" data-hero-greeting>${esc(greetingFor(now, null))} !</h1>
      <p class="accueil-hero__day" data-hero-day>${esc(capitalise(frLongDay.format(now)))}</p>
      <p class="accueil-hero__school" data-hero-school></p>
      <p class="accueil-hero__moment" data-hero-moment hidden></p>
      <div class="accueil-hero__chips"><span class="hero-chip" data-hero-chip="late" hidden></span><span class="hero-chip" data-hero-chip="absences" hidden></span></div>
    </div>
    <div class="accueil-weather" data-weather data-state="sans-lieu" hidden></div>
  </header>`;
}

export function setHeroChip(page, chip, tone, text) {
  const el = page?.querySelector?.(`[data-hero-chip="${chip}"]`);
  if (!el) return;
  el.textContent = text || '';
  el.hidden = !text;
  el.className = text ? `hero-chip hero-chip--${tone}` : 'hero-chip';
}

export async function fillHomeHero(page, now = new Date()) {
  const school = state.schoolBoxPath;
  const ctx = await loadSchoolContext();
  if (!page.isConnected || school !== state.schoolBoxPath) return;
  if (ctx.settingsUnavailable) {
    log.warn('accueil.hero.school', 'réglages de l’école illisibles');
    return;
  }
  const line = [ctx.cfg.school_name.trim(), ctx.cfg.school_city.trim()].filter(Boolean).join(' — ');
  const schoolEl = page.querySelector('[data-hero-school]');
  if (schoolEl) schoolEl.textContent = line;
  const greeting = page.querySelector('[data-hero-greeting]');
  if (greeting) greeting.textContent = `${greetingFor(now, directorFirstName(ctx.cfg.director_name))} !`;
  const place = { city: ctx.cfg.school_city, postalCode: ctx.cfg.school_postal_code };
  if (placeKey(place)) await fillWeather(page.querySelector('[data-weather]'), place);
}

/** The installation day: `install_date`, else the earliest `updated_at` of the settings (UTC). */
export async function installDateOf(db) {
  const stored = String((await setting('install_date')) ?? '').trim();
  const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(stored);
  if (m) return new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3]));
  const rows = await db.select('SELECT MIN(updated_at) AS at FROM settings', []);
  const at = rows[0]?.at ? Date.parse(`${String(rows[0].at).replace(' ', 'T')}Z`) : Number.NaN;
  return Number.isFinite(at) ? midnight(new Date(at)) : null;
}

const pad = (n) => String(n).padStart(2, '0');
/** A local time as the UTC text SQLite's datetime() writes. */
export const sqlUtc = (date) => `${date.getUTCFullYear()}-${pad(date.getUTCMonth() + 1)}-${pad(date.getUTCDate())} ${pad(date.getUTCHours())}:${pad(date.getUTCMinutes())}:${pad(date.getUTCSeconds())}`;

async function mailsSince(db, date) {
  const rows = await db.select("SELECT COUNT(*) AS n FROM mails WHERE folder <> '__TRASH__' AND datetime(received_at) >= $1", [sqlUtc(date)]);
  return Number(rows[0]?.n ?? 0);
}

const reducedMotion = () => Boolean(globalThis.matchMedia?.('(prefers-reduced-motion: reduce)')?.matches);

function throwConfetti(hero) {
  if (!hero || hero.querySelector('.hero-confetti')) return;
  const box = globalThis.document.createElement('div');
  box.className = 'hero-confetti';
  box.setAttribute('aria-hidden', 'true');
  for (let i = 0; i < 12; i += 1) {
    const piece = globalThis.document.createElement('span');
    piece.className = `hero-confetti__piece hero-confetti__piece--${i % 4}`;
    box.append(piece);
  }
  hero.append(box);
  setTimeout(() => box.remove(), 2000);
}

export async function fillHeroMoment(page, now = new Date()) {
  const school = state.schoolBoxPath;
  try {
    const calendar = await loadHomeCalendar();
    if (calendar) await loadMyWeek(now).catch(() => null);
    const delights = (await setting('delights_enabled')) !== '0';
    const winks = {
      summer_confetti: await setting('delights_wink_summer_confetti'),
      anniversary: await setting('delights_wink_anniversary'),
    };
    const db = await initDb();
    const installDate = await installDateOf(db);
    const moment = computeHeroMoment({
      now, calendar, events: Array.isArray(state.events) ? state.events : [], delights, motion: delights && !reducedMotion(),
      winks, installDate, mailsSinceInstall: installDate ? await mailsSince(db, installDate).catch(() => null) : null,
    });
    if (!page.isConnected || school !== state.schoolBoxPath) return;
    const el = page.querySelector('[data-hero-moment]');
    if (el && moment.text) {
      el.innerHTML = moment.highlight
        ? esc(moment.text).replace(esc(moment.highlight), `<mark class="hero-moment__mark">${esc(moment.highlight)}</mark>`)
        : esc(moment.text);
      el.dataset.moment = moment.kind;
      el.hidden = false;
    }
    if (moment.confetti) throwConfetti(page.querySelector('[data-accueil-hero]'));
    await writeWinks(moment.records);
  } catch (err) {
    log.warn('accueil.hero.moment', 'ligne du moment absente', { error: String(err?.message ?? err) });
  }
}

