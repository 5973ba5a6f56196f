// Deadline labels, timing and grouping of tasks ({deadline: YYYY-MM-DD, status, title,
// abandoned_at, rel_month}).
import { daysBetween, parseLocalDate } from '../../core/localDate.js';
import { fmtShortDate } from './dates.js';

export const URGENCY_HEADINGS = Object.freeze({
  late: 'En retard',
  today: 'À faire aujourd’hui',
  soon: 'À faire cette semaine',
  done: 'Terminées',
});
export const HORIZON_LATER_HEADING = 'Plus tard';

export function taskDaysLeft(task, now = new Date()) {
  const deadline = parseLocalDate(task?.deadline);
  return deadline ? daysBetween(now, deadline) : null;
}

export function fmtTaskDeadline(task, now = new Date()) {
  if (!task?.deadline) return '';
  if (task.status === 'done') {
    const d = parseLocalDate(task.deadline);
    return d ? `Terminée le ${d.toLocaleDateString('fr-FR', { day: 'numeric', month: 'short' })}` : '';
  }
  const d = taskDaysLeft(task, now);
  if (d === 0) return 'Aujourd\'hui';
  if (d === 1) return 'Demain';
  if (d === -1) return 'Hier';
  if (d !== null && d >= 2 && d <= 7) return `Dans ${d} jours`;
  if (d !== null && d < -1) return `${-d} jours de retard`;
  return fmtShortDate(task.deadline);
}

// Month number 1-12 to its rank in the school year (September first, August last).
const schoolRank = (month) => (month - 9 + 12) % 12;

export function taskTimingStatus(task, now = new Date()) {
  if (task?.status === 'done') return 'done';
  if (task?.abandoned_at) return 'abandoned';
  const d = taskDaysLeft(task, now);
  if (d !== null) {
    if (d < 0) return 'late';
    if (d <= 14) return 'now';
    if (d <= 60) return 'soon';
    return 'upcoming';
  }
  const rel = Number(task?.rel_month);
  if (!Number.isInteger(rel) || rel < 1 || rel > 12) return 'upcoming';
  const current = schoolRank(now.getMonth() + 1);
  const wanted = schoolRank(rel);
  if (wanted <= current) return 'now';
  if (wanted === current + 1) return 'soon';
  return 'upcoming';
}

const byDeadline = (a, b) => String(a.deadline).localeCompare(String(b.deadline));
const byTitle = (a, b) => String(a.title ?? '').localeCompare(String(b.title ?? ''), 'fr');

export function groupTasksByUrgency(tasks, now = new Date()) {
  const groups = { late: [], today: [], soon: [], noDeadline: [] };
  for (const task of tasks ?? []) {
    const d = taskDaysLeft(task, now);
    if (d === null) groups.noDeadline.push(task);
    else if (d < 0) groups.late.push(task);
    else if (d === 0) groups.today.push(task);
    else groups.soon.push(task);
  }
  groups.late.sort(byDeadline);
  groups.soon.sort(byDeadline);
  groups.today.sort(byTitle);
  groups.noDeadline.sort(byTitle);
  return groups;
}

export function groupTasksByHorizon(tasks, now = new Date()) {
  const thisWeek = [];
  const thisMonth = [];
  const laterDated = [];
  const undated = [];
  for (const task of tasks ?? []) {
    const d = taskDaysLeft(task, now);
    if (d === null) undated.push(task);
    else if (d <= 7) thisWeek.push(task);
    else if (d <= 30) thisMonth.push(task);
    else laterDated.push(task);
  }
  thisWeek.sort(byDeadline);
  thisMonth.sort(byDeadline);
  return { thisWeek, thisMonth, later: [...laterDated.sort(byDeadline), ...undated.sort(byTitle)] };
}
