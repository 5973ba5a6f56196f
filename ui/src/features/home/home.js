// The home ("accueil"): the hero, the time saved and five cards (mails, today's roll call,
// tasks, special-needs follow-up, today's agenda), each opening its tab. Cards whose data do
// not exist yet are left out, or invite the director to set it up; each fails alone.
import { apiGet, apiPost, setting } from '../../core/api/index.js';
import { initDb } from '../../core/db/client.js';
import { formatTimeSaved, TIME_SAVED_ACTIONS, TIME_SAVED_CHANGED_EVENT, timeSavedSummary } from '../../core/db/timeSaved.js';
import { log } from '../../core/log/index.js';
import { toLocalDateText } from '../../core/localDate.js';
import { state } from '../../core/state.js';
import { trackAppEvent } from '../../core/usage/analytics.js';
import { esc, renderIcon, skeletonHtml } from '../../shared/kit/index.js';
import { callService } from '../shell/services.js';
import { loadHomeCalendar } from './calendar.js';
import { fillHeroMoment, fillHomeHero, homeHeroHtml, setHeroChip } from './hero.js';
import {
  hasAnyStudent, isMailConfigured, mailUnavailableCompactHtml, runMiseEnRouteChecks,
  studentsUnavailableCompactHtml, wireMailUnavailableCta, wireStudentsUnavailableCta,
} from './readiness.js';
import { loadMyWeek } from './week.js';
import { startYearReview } from './yearReview.js';

export const HOME_CARDS = Object.freeze([
  { key: 'mail', loading: 'Chargement des mails…', cta: 'Voir les mails', requires: 'messagerie', opens: 'vantrel:open-mails' },
  { key: 'appel', loading: 'Chargement de l’appel du jour…', cta: "Ouvrir le cahier d'appel", requires: 'eleves', opens: 'vantrel:open-absences' },
  { key: 'late', loading: 'Chargement des tâches…', cta: 'Ouvrir les tâches', requires: null, opens: 'vantrel:open-taches' },
  { key: 'ebep', loading: 'Chargement des dispositifs…', cta: 'Ouvrir les dispositifs', requires: 'eleves', opens: 'vantrel:open-students' },
  { key: 'journee', loading: 'Chargement de la journée…', cta: 'Ouvrir le calendrier', requires: null, opens: 'vantrel:open-pilotage' },
]);

const plural = (n, one, many) => (n === 1 ? one : many);
const frWeekday = new Intl.DateTimeFormat('fr-FR', { weekday: 'long' });
const frShort = new Intl.DateTimeFormat('fr-FR', { day: 'numeric', month: 'long' });
const send = (name, detail) => globalThis.window?.dispatchEvent(new CustomEvent(name, detail === undefined ? undefined : { detail }));
const errText = (err) => String(err?.message ?? err ?? '');

// ---- Card pieces ----------------------------------------------------------------------

function headHtml({ icon, label, tone = 'muted', scope = '' }) {
  return `<div class="accueil-card__head">${icon ? renderIcon(icon) : ''}<span class="accueil-card__label accueil-card__label--${tone}">${esc(label)}</span>`
    + `${scope ? `<span class="accueil-card__scope">${esc(scope)}</span>` : ''}</div>`;
}
const errorLineHtml = (text) => `<p class="accueil-card__error">${renderIcon('warning')} ${esc(text)}</p>`;

function initials(name) {
  return String(name ?? '').split(/\s+/).filter(Boolean).slice(0, 2).map((w) => w[0].toUpperCase()).join('') || '?';
}

function personRowHtml({ name, second = '', tag = null, studentId = null, photo = null }) {
  const avatar = photo
    ? `<img class="avatar-photo" src="${esc(photo)}" alt="" data-initials="${esc(initials(name))}">`
    : `<span class="avatar-initials">${esc(initials(name))}</span>`;
  const body = `${avatar}<span class="person-row__text"><span class="person-row__name">${esc(name)}</span>${second ? `<span class="person-row__second">${esc(second)}</span>` : ''}</span>`
    + `${tag ? `<span class="chip chip--${esc(tag.tone)}">${esc(tag.text)}</span>` : ''}`;
  return Number.isInteger(studentId) && studentId > 0
    ? `<button type="button" class="person-row" data-student="${studentId}">${body}</button>`
    : `<div class="person-row">${body}</div>`;
}

const scrollListHtml = (label, rowsHtml, count) =>
  `<div class="accueil-scroll-list${count > 3 ? ' is-scrolling' : ''}" role="list" aria-label="${esc(label)}">${rowsHtml}</div>`;

// ---- Mails -----------------------------------------------------------------------------

async function mountMail(body) {
  if (!(await isMailConfigured())) {
    body.innerHTML = headHtml({ icon: 'mail', label: 'Mails' })
      + mailUnavailableCompactHtml("Les mails à traiter et les non-lus s'afficheront ici dès que votre messagerie sera branchée.");
    wireMailUnavailableCta(body, 'accueil');
    return;
  }
  try {
    let folders = Array.isArray(state.folders) && state.folders.length ? state.folders : null;
    if (!folders) {
      const answer = await apiGet('api.php', { action: 'imap_folders_list' });
      if (answer?.ok !== true) throw new Error(answer?.error ?? 'dossiers illisibles');
      folders = answer.items ?? answer.folders ?? [];
    }
    const stats = await apiGet('api.php', { action: 'state_stats', folder: '__INBOX_ALL__' });
    if (stats?.ok === false) throw new Error(stats.error ?? 'compteurs illisibles');
    const inboxes = folders.filter((f) => f?.is_inbox || f?.is_school_inbox);
    const unread = inboxes.reduce((n, f) => n + (Number(f.unread) || 0), 0);
    const todo = Number(stats?.todo ?? stats?.stats?.todo) || 0;
    const doing = Number(stats?.doing ?? stats?.stats?.doing) || 0;
    let html = headHtml({ icon: 'mail', label: 'Mails', scope: 'Boîte nominative + boîte fonctionnelle' })
      + `<p class="accueil-card__figure"><strong>${unread}</strong> ${plural(unread, 'message non lu', 'messages non lus')}</p>`
      + `<p class="accueil-card__pills"><span class="chip chip--${todo > 0 ? 'danger' : 'success'}">${todo} à traiter</span>`
      + `${doing > 0 ? `<span class="chip chip--info">${doing} en cours</span>` : ''}</p>`;
    if (unread === 0 && todo === 0) html += '<p class="accueil-card__calm">Réception à jour — rien n\'attend de réponse.</p>';
    else if (inboxes.length > 1 && unread > 0) {
      html += inboxes.map((f) => `<p class="accueil-card__line">${f.is_school_inbox ? 'Boîte fonctionnelle' : 'Boîte nominative'} <strong>${Number(f.unread) || 0}</strong></p>`).join('');
    }
    body.innerHTML = html;
  } catch (err) {
    log.warn('accueil.mail', 'compteurs non chargés', { error: errText(err) });
    body.innerHTML = headHtml({ icon: 'mail', label: 'Mails' }) + errorLineHtml('Les compteurs n’ont pas chargé. Réessayez dans un instant.');
  }
}

// ---- Roll call -------------------------------------------------------------------------

function slotsOf(item) {
  try {
    const slots = typeof item?.slots_json === 'string' ? JSON.parse(item.slots_json) : item?.slots;
    return Array.isArray(slots) ? slots : [];
  } catch {
    return [];
  }
}

/** Today's absences, one per pupil (by id, else lower-case name; the first wins). */
export function todaysAbsences(items, today) {
  const key = toLocalDateText(today);
  const seen = new Set();
  const out = [];
  for (const item of Array.isArray(items) ? items : []) {
    const slots = slotsOf(item);
    const covers = slots.length
      ? slots.some((s) => String(typeof s === 'string' ? s : s?.date ?? '').slice(0, 10) === key)
      : (() => {
        const from = String(item?.start_date ?? '').slice(0, 10);
        const to = String(item?.end_date ?? '').slice(0, 10) || from;
        return from !== '' && from <= key && key <= to;
      })();
    if (!covers) continue;
    const who = Number.isInteger(item.student_id) ? `id:${item.student_id}` : `nom:${String(item.student_name ?? '').trim().toLowerCase()}`;
    if (seen.has(who)) continue;
    seen.add(who);
    out.push(item);
  }
  return out;
}

const NEEDS_JUSTIFICATION = new Set(['', 'a motiver', 'non justifiee', 'non justifie', 'sans motif', 'inconnu']);
const fold = (s) => String(s ?? '').normalize('NFD').replace(/\p{Diacritic}/gu, '').trim().toLowerCase();

async function mountAppel(body, { page, now }) {
  if (!(await hasAnyStudent())) {
    body.innerHTML = headHtml({ icon: 'clipboard', label: 'Appel du jour' })
      + studentsUnavailableCompactHtml("Les absences du jour s'afficheront ici dès qu'une classe sera renseignée.");
    wireStudentsUnavailableCta(body);
    return;
  }
  const today = toLocalDateText(now);
  const [absences, status, calendar, photos] = await Promise.allSettled([
    apiGet('api.php', { action: 'absences_list' }),
    apiGet('api.php', { action: 'appel_day_status', date: today }),
    loadHomeCalendar(),
    Promise.resolve(callService('photoRoot')),
  ]);
  if (photos.status === 'rejected') log.warn('accueil.appel.photo', 'racine des photos indisponible : repli sur les initiales', { error: errText(photos.reason) });
  const list = absences.status === 'fulfilled' && absences.value?.ok === true ? absences.value.items : null;
  if (!Array.isArray(list)) {
    log.warn('accueil.appel.absences', 'absences non chargées', { error: errText(absences.reason ?? absences.value?.error) });
    body.innerHTML = headHtml({ icon: 'clipboard', label: 'Appel du jour' }) + errorLineHtml('Absences indisponibles pour le moment.');
    return;
  }
  const absent = todaysAbsences(list, now);
  const n = absent.length;
  setHeroChip(page, 'absences', 'warning', n ? `${n} ${plural(n, 'élève absent', 'élèves absents')}` : '');
  const cal = calendar.status === 'fulfilled' ? calendar.value : null;
  const afternoon = now.getHours() >= 12 && (cal ? cal.hasAfternoon(now.getDay()) : true);
  const half = afternoon ? 'pm' : 'am';
  let classes = null;
  if (status.status === 'fulfilled' && status.value?.ok !== false && status.value?.enabled) classes = Array.isArray(status.value.classes) ? status.value.classes : [];
  else if (status.status === 'rejected' || status.value?.ok === false) log.warn('accueil.appel.status', 'état de l’appel illisible', { error: errText(status.reason ?? status.value?.error) });
  const counted = classes ? classes.filter((c) => Number(c?.teachers_count) > 0) : [];
  const missing = counted.filter((c) => !c[`done_${half}`]);
  const rows = absent.map((a) => {
    const reason = String(a.effective_reason ?? a.reason ?? '').trim();
    const tag = NEEDS_JUSTIFICATION.has(fold(reason)) ? { tone: 'danger', text: 'à motiver' } : { tone: 'success', text: reason };
    return personRowHtml({ name: String(a.student_name ?? '').trim() || 'Élève', second: a.class_name ?? '', tag });
  }).join('');
  let html = headHtml({
    icon: 'clipboard', label: 'Appel du jour', tone: missing.length ? 'danger' : 'muted',
    scope: classes ? `${counted.length} ${plural(counted.length, 'classe', 'classes')}` : '',
  });
  html += `<p class="accueil-card__title">${n ? `${n} ${plural(n, 'élève absent', 'élèves absents')}` : 'Aucune absence signalée'}</p>`;
  if (n) html += scrollListHtml('Absents', rows, n);
  if (classes) {
    const moment = half === 'am' ? 'du matin' : "de l'après-midi";
    const m = counted.length;
    let footer = '';
    if (missing.length) {
      footer = esc(`${missing.length} ${plural(missing.length, 'classe', 'classes')} sur ${m} ${plural(missing.length, "n'a", "n'ont")} pas fait l'appel ${moment}`);
    } else if (m) {
      footer = `${esc(`Appel ${moment} fait ${m === 1 ? 'dans la classe' : `dans les ${m} classes`}`)} <span class="stamp">Appel complet</span>`;
    }
    const chips = counted.map((c) => `<span class="chip chip--${c[`done_${half}`] ? 'success' : 'danger'}">${esc(c.name ?? '')}</span>`).join('');
    const without = classes.length - counted.length;
    html += `<div class="accueil-card__footer">${footer ? `<p>${footer}</p>` : ''}`
      + `${chips ? `<p class="accueil-card__chips">${chips}</p>` : ''}`
      + `${without > 0 ? `<p class="accueil-card__note">${esc(`${without} ${plural(without, 'classe sans enseignant affecté n\'est pas comptée', 'classes sans enseignant affecté ne sont pas comptées')} ici.`)}</p>` : ''}</div>`;
  }
  body.innerHTML = html;
}

// ---- Tasks and today -------------------------------------------------------------------

const whenLabel = (offset, key) => (offset === 0 ? 'aujourd’hui' : offset === 1 ? 'demain' : frWeekday.format(new Date(`${key}T12:00:00`)));

/** The task card's rows: every late task, then coming tasks until three rows. */
export function taskRows(week) {
  const rows = week.late.map(({ task, daysLate }) => ({
    id: task.id, title: String(task.title ?? '').trim() || '(Sans titre)', tag: `${daysLate} j`, tone: daysLate > 30 ? 'danger' : 'warning',
    second: `Échéance du ${frShort.format(new Date(`${String(task.deadline).slice(0, 10)}T12:00:00`))}`,
  }));
  for (const day of week.days) {
    for (const item of day.items) {
      if (rows.length >= 3) return rows;
      if (item.kind === 'task') rows.push({ id: item.id, title: item.title, tag: whenLabel(day.offset, day.key), tone: 'info', second: '' });
    }
  }
  return rows;
}

// The week model, or null after writing the card's failure line.
async function weekOrFailure(body, now, { scope, head, failure }) {
  try {
    return await loadMyWeek(now);
  } catch (err) {
    log.warn(scope, 'semaine non chargée', { error: errText(err) });
    body.innerHTML = headHtml(head) + errorLineHtml(failure);
    return null;
  }
}

async function mountLate(body, { page, card, now }) {
  const week = await weekOrFailure(body, now, {
    scope: 'accueil.late', head: { icon: 'check', label: 'Tâches' }, failure: 'Les échéances n’ont pas chargé. Réessayez dans un instant.',
  });
  if (!week) return;
  const late = week.late.length;
  const coming = week.counts.tasks;
  setHeroChip(page, 'late', 'danger', late ? `${late} ${plural(late, 'échéance dépassée', 'échéances dépassées')}` : '');
  card.classList.toggle('is-alert', late > 0);
  const scope = [late ? `${late} ${plural(late, 'échéance dépassée', 'échéances dépassées')}` : 'aucune échéance dépassée',
    coming ? `${coming} d'ici sept jours` : ''].filter(Boolean).join(' · ');
  let html = headHtml({ icon: 'check', label: late ? 'En retard' : 'Tâches', tone: late ? 'danger' : 'muted', scope });
  const rows = taskRows(week);
  if (!rows.length) html += '<p class="accueil-card__calm">Rien en retard, rien d\'ici sept jours.</p>';
  else {
    html += scrollListHtml('Échéances', rows.map((r) => `<button type="button" class="task-row" data-task="${Number(r.id)}">`
      + `<span class="chip chip--${r.tone}">${esc(r.tag)}</span><span class="task-row__title">${esc(r.title)}</span>`
      + `${r.second ? `<span class="task-row__second">${esc(r.second)}</span>` : ''}</button>`).join(''), rows.length);
  }
  body.innerHTML = html;
}

async function mountJournee(body, { now }) {
  const week = await weekOrFailure(body, now, {
    scope: 'accueil.journee', head: { icon: 'calendar', label: 'Aujourd’hui' }, failure: 'La journée n’a pas chargé. Réessayez dans un instant.',
  });
  if (!week) return;
  const items = week.days[0]?.items ?? [];
  let html = headHtml({ icon: 'calendar', label: 'Aujourd’hui' });
  if (!items.length) html += '<p class="accueil-card__calm">Rien de prévu aujourd\'hui.</p>';
  else {
    html += `<ol class="accueil-timeline">${items.map((it) => {
      const when = it.kind === 'task' ? 'Échéance' : it.time ?? 'Toute la journée';
      const mark = it.kind === 'task' ? `data-task="${Number(it.id)}"` : `data-event="${Number(it.id)}"`;
      return `<li><button type="button" class="timeline-row" ${mark}><span class="timeline-row__when">${esc(when)}</span>`
        + `<span class="timeline-row__title">${esc(it.title)}</span>${it.kind === 'event' && it.location ? `<span class="timeline-row__place">${esc(it.location)}</span>` : ''}</button></li>`;
    }).join('')}</ol>`;
  }
  body.innerHTML = html;
}

// ---- Special needs ---------------------------------------------------------------------

const ALERT_TAGS = { pai_preparation: { tone: 'warning', text: 'à compléter' }, relance: { tone: 'danger', text: 'à relancer' } };

async function mountEbep(body, { card }) {
  if (!(await hasAnyStudent())) {
    body.innerHTML = headHtml({ icon: 'puzzle', label: 'Dispositifs EBEP' })
      + studentsUnavailableCompactHtml('Les dispositifs ouverts pour vos élèves apparaîtront ici.');
    wireStudentsUnavailableCta(body);
    return;
  }
  await Promise.resolve(callService('photoRoot')).catch((err) => log.warn('accueil.ebep.photo', 'racine des photos indisponible : repli sur les initiales', { error: errText(err) }));
  const answer = await apiGet('api.php', { action: 'ebep_overview' });
  if (answer?.ok !== true) {
    log.warn('accueil.ebep', 'dispositifs non chargés', { error: String(answer?.error ?? '') });
    body.innerHTML = headHtml({ icon: 'puzzle', label: 'Dispositifs EBEP' }) + errorLineHtml('Dispositifs indisponibles pour le moment.');
    return;
  }
  const followed = Number.isFinite(Number(answer.students_count)) ? Number(answer.students_count) : (answer.open_student_ids ?? []).length;
  const alerts = Array.isArray(answer.alerts) ? answer.alerts : [];
  card.classList.toggle('is-warning', alerts.length > 0);
  let html = headHtml({ icon: 'puzzle', label: 'Dispositifs EBEP', tone: alerts.length ? 'warning' : 'muted' });
  if (!followed) html += '<p class="accueil-card__calm">Aucun dispositif ouvert. Les élèves suivis apparaîtront ici.</p>';
  else {
    html += `<p class="accueil-card__figures"><span><strong>${followed}</strong> ${plural(followed, 'élève suivi', 'élèves suivis')}</span>`
      + `<span><strong>${alerts.length}</strong> ${plural(alerts.length, 'alerte', 'alertes')}</span></p>`;
    html += alerts.length
      ? alerts.slice(0, 2).map((a) => personRowHtml({
        name: a.student_name ?? '', second: a.title ?? '', studentId: Number(a.student_id),
        tag: ALERT_TAGS[a.kind] ?? { tone: 'info', text: 'échéance' },
      })).join('')
      : '<p class="accueil-card__calm">Aucune échéance proche. Les dispositifs se relisent quand vous avez le temps.</p>';
  }
  body.innerHTML = html;
}

// ---- Time saved ------------------------------------------------------------------------

function timeSavedHtml(summary) {
  const lines = summary.year.actions.map((a) => {
    const label = TIME_SAVED_ACTIONS[a.action]?.label ?? a.action;
    return `<li>${esc(`${label} · ${a.count} ${plural(a.count, 'action', 'actions')} · ${formatTimeSaved(a.seconds)}`)}</li>`;
  }).join('');
  return `<div class="accueil-card__head">${renderIcon('timer')}<span class="accueil-card__label accueil-card__label--accent">Temps gagné estimé</span></div>
    <p class="temps-gagne__week"><span>Cette semaine, vous avez gagné</span> <strong data-temps="week">${esc(formatTimeSaved(summary.week.seconds))}</strong></p>
    <p class="temps-gagne__rest"><span>ce mois-ci</span> <strong data-temps="month">${esc(formatTimeSaved(summary.month.seconds))}</strong>
    · <span>cette année scolaire</span> <strong data-temps="year">${esc(formatTimeSaved(summary.year.seconds))}</strong></p>
    <details class="temps-gagne__how"><summary>Comment c'est calculé ?</summary>
    <p>Chaque action faite dans Vantrel compte le temps qu'elle vous aurait pris autrement, une seule fois par action.</p>${lines ? `<ul>${lines}</ul>` : ''}</details>`;
}

async function fillTimeSaved(card) {
  const refresh = async () => {
    const summary = await timeSavedSummary(await initDb(), new Date());
    if (card.isConnected) card.innerHTML = timeSavedHtml(summary);
  };
  try {
    await refresh();
    const onChange = () => {
      if (!card.isConnected) {
        globalThis.document.removeEventListener(TIME_SAVED_CHANGED_EVENT, onChange);
        return;
      }
      refresh().catch((err) => log.warn('accueil.tempsGagne', 'temps gagné non relu', { error: errText(err) }));
    };
    globalThis.document.addEventListener(TIME_SAVED_CHANGED_EVENT, onChange);
  } catch (err) {
    card.remove();
    log.warn('accueil.tempsGagne', 'temps gagné indisponible', { error: errText(err) });
  }
}

// ---- Mise en route reporting -----------------------------------------------------------

async function reportMiseEnRoute(checks) {
  try {
    let sent;
    try {
      sent = JSON.parse(String((await setting('mer_releves_sent')) ?? '[]'));
    } catch {
      sent = [];
    }
    if (!Array.isArray(sent)) sent = [];
    const before = sent.length;
    for (const { id, faite } of checks) {
      if (!faite || sent.includes(id)) continue;
      if (await trackAppEvent('app_onboard_step', `mer_${id}`).catch(() => false)) sent.push(id);
    }
    if (sent.length > before) await apiPost('api.php', { action: 'settings_set', items: { mer_releves_sent: JSON.stringify(sent) } });
  } catch {
    // the reporting is a courtesy
  }
}

// ---- Rendering -------------------------------------------------------------------------

const MOUNTS = { mail: mountMail, appel: mountAppel, late: mountLate, ebep: mountEbep, journee: mountJournee };
let mailListener = false;

function installMailStatsListener() {
  if (mailListener) return;
  mailListener = true;
  globalThis.document.addEventListener('mail:stats-updated', () => {
    const body = globalThis.document.querySelector('.accueil [data-card="mail"] .accueil-card__body');
    if (body && state.firstSyncDone !== false && state.firstSyncCompleted !== false) {
      mountMail(body).catch((err) => log.warn('accueil.mail', 'compteurs non relus', { error: errText(err) }));
    }
  });
}

function cardHtml(card) {
  return `<section class="accueil-card" data-card="${card.key}" role="button" tabindex="0">
    <div class="accueil-card__body">${skeletonHtml({ shape: 'lines', count: 3, label: card.loading })}</div>
    <p class="accueil-card__cta">${esc(card.cta)} ${renderIcon('chevron-right')}</p></section>`;
}

/** Draws the home into `mount`, or into the centre body; nothing without either. */
export async function renderHome(mount, { now = new Date(), runChecks = runMiseEnRouteChecks } = {}) {
  const page = mount ?? globalThis.document?.getElementById('mailBody');
  if (!page) return;
  callService('installPhotoFallback', page);

  let checks;
  try {
    checks = await runChecks();
  } catch (err) {
    log.warn('accueil.miseEnRoute', 'état illisible', { error: errText(err) });
    checks = null;
  }
  if (checks) reportMiseEnRoute(checks);
  const done = new Set(checks ? checks.filter((c) => c.faite).map((c) => c.id) : ['messagerie', 'eleves']);
  const cards = HOME_CARDS.filter((c) => !c.requires || done.has(c.requires));

  page.innerHTML = `<div class="accueil view-enter"><div class="accueil-inner">${homeHeroHtml(now)}
    <section class="accueil-card accueil-temps-gagne" data-temps-gagne>${skeletonHtml({ shape: 'lines', count: 3, label: 'Temps gagné estimé' })}</section>
    ${cards.map(cardHtml).join('')}</div></div>`;
  const root = page.querySelector('.accueil');

  const hero = fillHomeHero(root, now).catch((err) => log.warn('accueil.hero.school', 'héros non rempli', { error: errText(err) }));
  const moment = fillHeroMoment(root, now);

  for (const card of cards) {
    const el = root.querySelector(`[data-card="${card.key}"]`);
    el.addEventListener('click', () => send(card.opens));
    el.addEventListener('keydown', (e) => {
      if (e.target !== el || (e.key !== 'Enter' && e.key !== ' ')) return;
      e.preventDefault();
      send(card.opens);
    });
  }
  root.addEventListener('click', (e) => {
    const row = e.target?.closest?.('[data-student], [data-task], [data-event], [data-unavailable-cta]');
    if (!row || !root.contains(row)) return;
    if (row.hasAttribute('data-unavailable-cta')) return;
    e.stopPropagation();
    e.preventDefault();
    if (row.dataset.student) send('vantrel:open-student', Number(row.dataset.student));
    else if (row.dataset.task) send('vantrel:open-task', Number(row.dataset.task));
    else send('vantrel:open-event');
  }, true);
  installMailStatsListener();

  const timeSaved = fillTimeSaved(root.querySelector('[data-temps-gagne]'));
  const review = startYearReview(root, now);
  await Promise.all(cards.map(async (card) => {
    const el = root.querySelector(`[data-card="${card.key}"]`);
    const body = el.querySelector('.accueil-card__body');
    try {
      await MOUNTS[card.key](body, { page: root, card: el, now });
    } catch (err) {
      log.error(`accueil.card.${card.key}`, err);
      body.innerHTML = errorLineHtml('Cette carte n’a pas chargé. Réessayez dans un instant.');
    }
  }));
  await Promise.all([hero, moment, timeSaved, review]);
}

