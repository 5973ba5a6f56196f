// The year review ("bilan") of the end of the school year: a few counters of the year, month
// by month, the main figure and the ones worth telling, shown after the hero from the last
// school day before the summer holidays to 31 August.
import { apiPost } from '../../core/api/index.js';
import { initDb, setting } from '../../core/db/client.js';
import { log } from '../../core/log/index.js';
import { state } from '../../core/state.js';
import { buttonHtml, esc, renderIcon } from '../../shared/kit/index.js';
import { formatTimeSaved } from '../../core/db/timeSaved.js';
import { isSummer, lastSchoolDayBefore, loadHomeCalendar, midnight } from './calendar.js';
import { sqlUtc } from './hero.js';

export const INTERNAL_FOLDERS = Object.freeze(['__TRASH__', '__BOUNCES__', '__QUARANTINE_DIGEST__']);
const MONTHS = ['janvier', 'février', 'mars', 'avril', 'mai', 'juin', 'juillet', 'août', 'septembre', 'octobre', 'novembre', 'décembre'];
const frNumber = new Intl.NumberFormat('fr-FR');

/** The review's window for `now`: {startYear, start (Date)} or null. */
export function reviewWindow(calendar, now) {
  if (!calendar?.zone) return null;
  const today = midnight(now);
  for (const year of calendar.years) {
    const summer = year.holidays.find((h) => isSummer(h.label));
    if (!summer) continue;
    const last = lastSchoolDayBefore(calendar, summer.from);
    const end = new Date(year.startYear + 1, 7, 31);
    if (last && today >= last && today <= end) return { startYear: year.startYear, start: year.start };
  }
  return null;
}

/** The month buckets from the month of `from` to `to`: [{start, end, month}] (local times). */
export function monthBuckets(from, to) {
  const out = [];
  let cursor = new Date(from.getFullYear(), from.getMonth(), 1);
  while (cursor < to) {
    const next = new Date(cursor.getFullYear(), cursor.getMonth() + 1, 1);
    out.push({ start: cursor < from ? from : cursor, end: next < to ? next : to, month: cursor.getMonth() });
    cursor = next;
  }
  return out;
}

// A CASE giving the bucket number of the value `v`, NULL outside the period.
function bucketCase(buckets, bound) {
  const whens = buckets.map((b, i) => `WHEN v < ${bound(b.end)} THEN ${i}`).join(' ');
  return `CASE WHEN v IS NULL OR v < ${bound(buckets[0].start)} THEN NULL ${whens} ELSE NULL END`;
}

const quote = (text) => `'${String(text).replace(/'/g, "''")}'`;
const pad = (n) => String(n).padStart(2, '0');
const localDay = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;

/**
 * The seven counting statements of the review over `buckets`, each answering rows
 * {bucket, n} (and `total` for the group mailings): mails received outside `excludedFolders`,
 * absences entered, tasks done, meeting reports, school councils, group mailings, time saved.
 * Each row's instant is read once (`v`), then placed in its month.
 */
export function yearReviewStatements(buckets, excludedFolders = INTERNAL_FOLDERS) {
  const at = (d) => quote(sqlUtc(d));
  const dayAt = (d) => quote(localDay(d));
  const ms = (d) => String(d.getTime());
  const group = ({ value, from, where, bound, extra = '', agg = 'COUNT(*) AS n' }) =>
    `SELECT ${bucketCase(buckets, bound)} AS bucket, ${agg} FROM (SELECT ${value} AS v${extra} FROM ${from} WHERE ${where}) `
    + 'GROUP BY bucket HAVING bucket IS NOT NULL';
  // Stored instants begin with their day: a day either side of the period keeps every row of
  // it (whatever its time zone) and lets the index skip the others.
  const first = buckets[0].start;
  const last = buckets.at(-1).end;
  const near = (column) => `${column} >= ${quote(localDay(new Date(first.getFullYear(), first.getMonth(), first.getDate() - 1)))}`
    + ` AND ${column} < ${quote(localDay(new Date(last.getFullYear(), last.getMonth(), last.getDate() + 2)))}`;
  const folders = [...new Set(excludedFolders.map(String))].map(quote).join(', ');
  return {
    mails: group({ value: 'datetime(received_at)', from: 'mails', where: `${near('received_at')}${folders ? ` AND folder NOT IN (${folders})` : ''}`, bound: at }),
    absences: group({ value: 'datetime(created_at)', from: 'mail_absences', where: near('created_at'), bound: at }),
    tasks: group({ value: 'datetime(completed_at)', from: 'tasks', where: `status = 'done' AND ${near('completed_at')}`, bound: at }),
    reports: group({ value: 'datetime(created_at)', from: 'direction_journal', where: `kind = 'cr' AND ${near('created_at')}`, bound: at }),
    councils: group({ value: 'substr(event_date, 1, 10)', from: 'events', where: `(category = 'conseil_ecole' OR lower(title) LIKE '%conseil d%cole%') AND ${near('event_date')}`, bound: dayAt }),
    campaigns: group({
      value: 'datetime(finished_at)', from: 'mail_campaigns', where: `status IN ('done', 'cancelled') AND sent_count > 0 AND ${near('finished_at')}`,
      bound: at, extra: ', sent_count', agg: 'COUNT(*) AS n, SUM(sent_count) AS total',
    }),
    timeSaved: group({
      value: 'occurred_at', from: 'time_saved_actions', where: `occurred_at >= ${ms(first)} AND occurred_at < ${ms(last)}`,
      bound: ms, extra: ', seconds', agg: 'SUM(seconds) AS n',
    }),
  };
}

/** The counters: {mails, absences, tasks, reports, councils, campaigns, familyMails, timeSavedSeconds} as month series. */
export async function yearReviewCounters(db, { from, to, excludedFolders = INTERNAL_FOLDERS }) {
  const buckets = monthBuckets(from, to);
  const empty = () => buckets.map(() => 0);
  const out = { months: buckets.map((b) => b.month) };
  if (!buckets.length) return out;
  const statements = yearReviewStatements(buckets, excludedFolders);
  await Promise.all(Object.entries(statements).map(async ([name, sql]) => {
    try {
      const rows = await db.select(sql, []);
      const series = empty();
      const totals = empty();
      for (const row of rows) {
        series[Number(row.bucket)] = Number(row.n ?? 0);
        totals[Number(row.bucket)] = Number(row.total ?? 0);
      }
      if (name === 'timeSaved') out.timeSavedSeconds = series.reduce((a, b) => a + b, 0);
      else out[name] = series;
      if (name === 'campaigns') out.familyMails = totals;
    } catch (err) {
      log.warn('accueil.bilanAnnee', 'compteurs illisibles', { counter: name, error: String(err?.message ?? err) });
    }
  }));
  return out;
}

const LABELS = {
  mails: ['mail reçu', 'mails reçus'], tasks: ['tâche faite', 'tâches faites'], absences: ['absence saisie', 'absences saisies'],
  councils: ["conseil d'école", "conseils d'école"], reports: ['compte rendu', 'comptes rendus'],
  campaigns: ['courrier groupé', 'courriers groupés'], familyMails: ['mail envoyé aux familles', 'mails envoyés aux familles'],
};
const THRESHOLDS = { mails: 50, tasks: 10, absences: 10, councils: 1, reports: 2, campaigns: 1, familyMails: 20 };
const MAIN_ORDER = ['mails', 'tasks', 'absences'];
const SECONDARY_ORDER = ['councils', 'reports', 'campaigns', 'familyMails', 'absences', 'tasks'];
const sum = (series) => (Array.isArray(series) ? series.reduce((a, b) => a + b, 0) : null);
const figure = (key, n) => ({ key, value: n, text: `${frNumber.format(n)} ${LABELS[key][n === 1 ? 0 : 1]}` });

/** The review's content from the counters, or null when it has too little to tell. */
export function computeYearReview(counters, { startYear, delights = true }) {
  const totals = Object.fromEntries(Object.keys(THRESHOLDS).map((k) => [k, sum(counters[k])]));
  const reaches = (k) => totals[k] !== null && totals[k] >= THRESHOLDS[k];
  const mainKey = MAIN_ORDER.find(reaches);
  if (!mainKey) return null;
  const main = figure(mainKey, totals[mainKey]);
  const secondary = SECONDARY_ORDER.filter((k) => k !== mainKey && reaches(k)).slice(0, 4).map((k) => figure(k, totals[k]));
  const seconds = counters.timeSavedSeconds;
  const timeLine = Number.isFinite(seconds) && seconds >= 120 * 60 ? `Temps gagné avec Vantrel sur l'année : ${formatTimeSaved(seconds)}` : null;
  if (1 + secondary.length + (timeLine ? 1 : 0) < 3) return null;
  const series = counters[mainKey];
  let busiest = null;
  if (series.filter((n) => n > 0).length >= 3) {
    let best = 0;
    series.forEach((n, i) => { if (n > series[best]) best = i; });
    busiest = { month: counters.months[best], value: series[best] };
    main.busiest = `Dont ${frNumber.format(busiest.value)} en ${MONTHS[busiest.month]}, le mois le plus chargé.`;
  }
  const closing = delights ? (busiest?.month === 8 ? 'Septembre en tête, sans surprise. Bel été.' : 'Une année bien remplie. Bel été.') : null;
  return { title: `Votre année ${startYear}-${startYear + 1}`, startYear, main, secondary, timeLine, closing };
}

export function yearReviewHtml(review) {
  const lines = review.secondary.map((f) => `<li class="bilan-figure">${esc(f.text)}</li>`).join('');
  return `<section class="accueil-card accueil-bilan" data-bilan aria-label="${esc(review.title)}">
    <header class="accueil-bilan__head">${renderIcon('sparkle')}<h2>${esc(review.title)}</h2>${buttonHtml({ variant: 'ghost', size: 'sm', label: 'Masquer le bilan', attributesHtml: 'data-bilan-hide' })}</header>
    <p class="accueil-bilan__main"><strong>${esc(review.main.text)}</strong>${review.main.busiest ? ` <span>${esc(review.main.busiest)}</span>` : ''}</p>
    ${lines ? `<ul class="accueil-bilan__figures">${lines}</ul>` : ''}
    ${review.timeLine ? `<p class="accueil-bilan__time">${esc(review.timeLine)}</p>` : ''}
    ${review.closing ? `<p class="accueil-bilan__closing">${esc(review.closing)}</p>` : ''}
  </section>`;
}

// The folders whose mail the review does not count: the internal ones and, from the mail
// state, those of the roles sent, drafts, trash and junk.
function excludedFolders() {
  const roles = new Set(['sent', 'drafts', 'trash', 'junk']);
  const fromState = (Array.isArray(state.folders) ? state.folders : [])
    .filter((f) => roles.has(String(f?.role ?? f?.special_use ?? '').replace(/^\\/, '').toLowerCase()))
    .map((f) => f.path ?? f.name).filter(Boolean);
  return [...INTERNAL_FOLDERS, ...fromState];
}

/** Places the review (or its link) on the page when the date lies in its window. */
export async function startYearReview(page, now = new Date(), { calendarLoader = loadHomeCalendar } = {}) {
  const school = state.schoolBoxPath;
  try {
    const window_ = reviewWindow(await calendarLoader(), now);
    if (!window_ || !(window_.start < now)) return;
    const db = await initDb();
    const counters = await yearReviewCounters(db, { from: window_.start, to: now, excludedFolders: excludedFolders() });
    const delights = (await setting('delights_enabled')) !== '0';
    const review = computeYearReview(counters, { startYear: window_.startYear, delights });
    if (!review || !page.isConnected || school !== state.schoolBoxPath) return;
    const hidden = String((await setting('year_review_hidden')) ?? '') === String(review.startYear);
    placeReview(page, review, { hidden, motion: delights && !globalThis.matchMedia?.('(prefers-reduced-motion: reduce)')?.matches });
  } catch (err) {
    log.warn('accueil.bilanAnnee', 'bilan absent', { error: String(err?.message ?? err) });
  }
}

function placeReview(page, review, { hidden, motion }) {
  const inner = page.querySelector('.accueil-inner') ?? page;
  const doc = globalThis.document;
  const showCard = (animate) => {
    if (inner.querySelector('[data-bilan]')) return;
    const holder = doc.createElement('div');
    holder.innerHTML = yearReviewHtml(review);
    const card = holder.firstElementChild;
    if (animate) card.classList.add('view-enter');
    const hero = inner.querySelector('[data-accueil-hero]');
    if (hero) hero.after(card);
    else inner.prepend(card);
    card.querySelector('[data-bilan-hide]')?.addEventListener('click', async () => {
      card.remove();
      showLink();
      const answer = await apiPost('api.php', { action: 'settings_set', items: { year_review_hidden: String(review.startYear) } });
      if (answer?.ok !== true) log.warn('accueil.bilanAnnee', 'masquage non retenu', { error: String(answer?.error ?? '') });
    });
  };
  const showLink = () => {
    if (inner.querySelector('[data-bilan-link]')) return;
    const link = doc.createElement('button');
    link.type = 'button';
    link.className = 'btn-link accueil-bilan-link';
    link.dataset.bilanLink = '';
    link.textContent = `Revoir votre année ${review.startYear}-${review.startYear + 1}`;
    link.addEventListener('click', () => {
      link.remove();
      showCard(false);
    });
    inner.append(link);
  };
  if (hidden) showLink();
  else showCard(motion);
}
