// The director's week as the home reads it: the late tasks, and the events and tasks of the
// next eight days. One load at a time, shared by the cards and the hero.
import { apiGet } from '../../core/api/index.js';
import { log } from '../../core/log/index.js';
import { daysBetween, parseLocalDate, toLocalDateText } from '../../core/localDate.js';
import { state } from '../../core/state.js';
import { callService } from '../shell/services.js';

const DAYS = 8;
const collator = new Intl.Collator('fr', { sensitivity: 'base' });
const capitalise = (s) => (s ? s[0].toUpperCase() + s.slice(1) : s);
const frDay = new Intl.DateTimeFormat('fr-FR', { weekday: 'long', day: 'numeric', month: 'long' });

export function isOpenTask(task) {
  return task && task.status !== 'done' && !task.abandoned_at && !task.archived_at;
}

const dayOf = (value) => {
  const m = /^\d{4}-\d{2}-\d{2}/.exec(String(value ?? ''));
  return m && parseLocalDate(m[0]) ? m[0] : null;
};

function timeOf(value) {
  const m = /^(\d{1,2}):(\d{2})/.exec(String(value ?? '').trim());
  if (!m || Number(m[1]) > 23 || Number(m[2]) > 59) return null;
  return `${m[1].padStart(2, '0')}:${m[2]}`;
}

export function dayLabel(offset, date) {
  if (offset === 0) return "Aujourd'hui";
  if (offset === 1) return 'Demain';
  return capitalise(frDay.format(date));
}

const GROUP = (item) => (item.kind === 'task' ? 2 : item.time ? 1 : 0);
function compareItems(a, b) {
  return GROUP(a) - GROUP(b) || String(a.time ?? '').localeCompare(String(b.time ?? '')) || collator.compare(a.title, b.title);
}

/** The week model for `today` from the tasks and events given. */
export function buildWeekModel({ tasks = [], events = [], today = new Date() } = {}) {
  const start = new Date(today.getFullYear(), today.getMonth(), today.getDate());
  const late = [];
  const days = [];
  for (let offset = 0; offset < DAYS; offset += 1) {
    const date = new Date(start.getFullYear(), start.getMonth(), start.getDate() + offset);
    days.push({ key: toLocalDateText(date), offset, label: dayLabel(offset, date), items: [] });
  }
  const byKey = new Map(days.map((d) => [d.key, d]));
  let eventCount = 0;
  let taskCount = 0;
  for (const task of tasks) {
    if (!isOpenTask(task)) continue;
    const key = dayOf(task.deadline);
    if (!key) continue;
    const daysLate = daysBetween(parseLocalDate(key), start);
    if (daysLate > 0) late.push({ task, daysLate });
    const day = byKey.get(key);
    if (day) {
      day.items.push({ kind: 'task', id: task.id, title: String(task.title ?? '').trim() || '(Sans titre)', time: null, bundleId: task.bundle_id ?? null });
      taskCount += 1;
    }
  }
  for (const event of events) {
    const day = byKey.get(dayOf(event?.event_date));
    if (!day) continue;
    day.items.push({
      kind: 'event', id: event.id, title: String(event.title ?? '').trim() || '(Sans titre)', time: timeOf(event.start_time),
      location: event.location ?? '',
    });
    eventCount += 1;
  }
  late.sort((a, b) => b.daysLate - a.daysLate || collator.compare(String(a.task.title ?? ''), String(b.task.title ?? '')));
  for (const day of days) day.items.sort(compareItems);
  return { late, days, counts: { events: eventCount, tasks: taskCount } };
}

async function readTasks() {
  const answer = await apiGet('api.php', { action: 'tasks_list' });
  if (answer?.ok === true && Array.isArray(answer.items)) return answer.items;
  log.warn('accueil.myWeek.tasks', 'tâches relues depuis l’état', { error: String(answer?.error ?? '') });
  return Array.isArray(state.tasks) ? state.tasks : [];
}

async function readEvents(today) {
  try {
    const from = toLocalDateText(today);
    const to = toLocalDateText(new Date(today.getFullYear(), today.getMonth(), today.getDate() + DAYS - 1));
    await callService('ensureEventsWindow', from, to);
  } catch (err) {
    log.warn('accueil.myWeek.events', 'agenda non élargi', { error: String(err?.message ?? err) });
  }
  return Array.isArray(state.events) ? state.events : [];
}

let running = null;

/** The week model of today; one load at a time. */
export function loadMyWeek(today = new Date()) {
  if (running) return running;
  running = (async () => {
    const [tasks] = await Promise.all([
      readTasks(),
      state.bundlesLoaded ? null : Promise.resolve(callService('loadBundles')).catch((err) => {
        log.warn('accueil.myWeek.bundles', 'dossiers non chargés', { error: String(err?.message ?? err) });
      }),
    ]);
    const events = await readEvents(today);
    return buildWeekModel({ tasks, events, today });
  })();
  running.then(() => { running = null; }, () => { running = null; });
  return running;
}
