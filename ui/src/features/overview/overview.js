// The school overview ("Vue d’ensemble de l’école"): what the pupils tab shows for the whole
// school, in four tabs (summary, follow-up and evaluations, organisation, documents). It only
// reads and counts, through the cached action reads, and opens the screens that do the work.
import { apiGet, apiPost, cachedApiGet, readCached } from '../../core/api/index.js';
import { log } from '../../core/log/index.js';
import { toLocalDateText } from '../../core/localDate.js';
import { state } from '../../core/state.js';
import {
  bindWorkspaceTabs, buttonHtml, collectionStateHtml, distributionLegendHtml, distributionRowsHtml, documentWorkshopHtml,
  emptyHeroHtml, esc, renderIcon, setWorkspaceTab, toastError, workspaceTabPanelHtml, workspaceTabsHtml,
} from '../../shared/kit/index.js';
import { callService, service } from '../shell/services.js';
import { ensureCampaignReady, isMailConfigured } from '../home/readiness.js';

export const OVERVIEW_TABS = Object.freeze([
  { id: 'summary', label: 'Synthèse', iconName: 'chart' },
  { id: 'support', label: 'Dispositifs', iconName: 'clipboard' },
  { id: 'organization', label: 'Organisation', iconName: 'users' },
  { id: 'documents', label: 'Documents', iconName: 'folder' },
]);
const TABS_ID = 'school-overview-tabs';

export const SCHOOL_DOCUMENTS = Object.freeze([
  { key: 'parent-messages', title: 'Messages aux parents', description: 'Rédiger un message et préparer les exemplaires à distribuer aux familles', preview: 'letter' },
  { key: 'certif-familles', title: 'Certificats de scolarité', description: 'Envoyer à chaque famille les certificats de scolarité de ses enfants', preview: 'certificate' },
  { key: 'package-rentree', title: 'Package de rentrée', description: 'Générer, par classe, la liste, la liste à cocher, les fiches de renseignements, le calendrier et la charte de la laïcité', preview: 'stack' },
  { key: 'doc-fiche-renseignements-vierge', title: 'Fiche de renseignements vierge', description: 'Sortir une fiche de renseignements à faire remplir par une famille', preview: 'information' },
  { key: 'doc-fiche-urgence-vierge', title: "Fiche d'urgence vierge", description: "Sortir une fiche d'urgence à faire remplir par une famille", preview: 'emergency' },
  { key: 'doc-calendrier', title: 'Calendrier scolaire', description: "Le calendrier de l'année, deux exemplaires A5 par page", preview: 'calendar' },
  { key: 'doc-charte', title: 'Charte de la laïcité', description: "La charte de la laïcité à l'école, deux exemplaires A5 par page", preview: 'certificate' },
  { key: 'liste-classe', title: 'Listes de classes et de dortoirs', description: 'Éditer les listes avec les colonnes de votre choix', preview: 'stack' },
  { key: 'liste-cocher', title: 'Liste à cocher', description: "Éditer une liste d'élèves avec des colonnes de cases à cocher", preview: 'checklist' },
  { key: 'anniversaires', title: 'Anniversaires par mois', description: "Une feuille de douze mois pour une classe ou toute l'école", preview: 'calendar' },
  { key: 'pyramide-ages', title: 'Pyramide des âges', description: "La répartition des âges pour une classe ou toute l'école", preview: 'chart' },
  { key: 'personnes-autorisees', title: 'Personnes autorisées et urgences', description: "Lister les parents et les autres personnes autorisées à venir chercher les enfants ou à contacter en cas d'urgence", preview: 'information' },
  { key: 'note-rentree', title: 'Note de rentrée', description: 'Préparer la note de rentrée à distribuer aux familles', preview: 'letter' },
]);
const documentOf = (key) => SCHOOL_DOCUMENTS.find((d) => d.key === key) ?? null;

const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;
const errText = (err) => String(err?.message ?? err ?? '');

// ---- Loading ---------------------------------------------------------------------------

/** Whether the back-to-school banner is due on `today` (20 August to 30 September). */
export function showPackageBanner({ usedAt, dismissed }, today = new Date()) {
  if (String(usedAt ?? '').trim() || String(dismissed ?? '') === '1') return false;
  const md = (today.getMonth() + 1) * 100 + today.getDate();
  return md >= 820 && md <= 930;
}

function openToday(items, today) {
  const key = toLocalDateText(today);
  const ids = new Set();
  for (const it of Array.isArray(items) ? items : []) {
    const from = String(it?.opened_at ?? it?.start_date ?? '').slice(0, 10);
    const to = String(it?.closed_at ?? it?.end_date ?? '').slice(0, 10);
    if ((!from || from <= key) && (!to || to >= key) && it?.student_id !== undefined) ids.add(it.student_id);
  }
  return ids.size;
}

const okList = (answer, field = 'items') => (answer?.ok === true && Array.isArray(answer[field]) ? answer[field] : null);

/**
 * {signature, data} of the overview, or null when `isCurrent` says the caller moved on;
 * throws "school_overview_unavailable" without classes or pupils.
 */
export async function loadSchoolOverview(isCurrent = () => true, { allowStale = false, force = false, pass, today = new Date() } = {}) {
  const read = (args) => cachedApiGet(apiGet, args, { allowStale, force, pass }).catch((err) => ({ ok: false, error: errText(err) }));
  const [classes, students, ebep, load, imports, flags, dortoirs, apc, accompagnants, mailReady] = await Promise.all([
    read({ action: 'classes_list' }),
    read({ action: 'students_list' }),
    read({ action: 'ebep_overview' }),
    read({ action: 'ebep_collective_load' }),
    read({ action: 'national_eval_imports_list' }),
    read({ action: 'settings_get', keys: ['package_rentree_used_at', 'package_rentree_banner_dismissed'] }),
    read({ action: 'appel_dortoir_list' }),
    read({ action: 'apc_period_overview' }),
    read({ action: 'accompagnants_list' }),
    readCached('mail-configured:school', () => isMailConfigured('school'), { allowStale, force }).catch(() => true),
  ]);
  if (!okList(classes) || !okList(students)) throw new Error('school_overview_unavailable');
  const campaigns = okList(imports);
  let nationalEvaluationOverview = null;
  let evalRaw = [];
  if (campaigns?.length) {
    const [summary, candidates] = await Promise.all([
      read({ action: 'national_eval_import_get', id: campaigns[0].id, summary: true }),
      read({ action: 'national_eval_apc_candidates', import_id: campaigns[0].id }),
    ]);
    evalRaw = [summary, candidates];
    const priorities = summary?.ok === true ? (summary.summary?.priorities ?? summary.item?.priorities ?? summary.priorities ?? []) : [];
    const groups = candidates?.ok === true ? (candidates.groups ?? candidates.items ?? []) : [];
    nationalEvaluationOverview = {
      campaigns, priorities: Array.isArray(priorities) ? priorities : [], prioritiesKnown: summary?.ok === true,
      groupsKnown: candidates?.ok === true, groupCount: Array.isArray(groups) ? groups.length : 0,
    };
  }
  const flagItems = flags?.ok === true ? flags.items ?? {} : null;
  const data = {
    classes: classes.items,
    students: students.items,
    ebepOverview: ebep?.ok === true ? { ...ebep, students_count: okList(load) ? openToday(load.items, today) : ebep.students_count } : null,
    ebepKnown: ebep?.ok === true,
    nationalEvaluationOverview,
    evaluationsKnown: Boolean(campaigns),
    showPackageBanner: flagItems ? showPackageBanner({ usedAt: flagItems.package_rentree_used_at, dismissed: flagItems.package_rentree_banner_dismissed }, today) : false,
    mailReady: mailReady !== false,
    organization: {
      dortoirs: okList(dortoirs)?.filter((d) => d && typeof d === 'object') ?? null,
      apc: apc?.ok === true && typeof apc === 'object' ? apc : null,
      accompagnants: okList(accompagnants),
    },
  };
  if (!isCurrent()) return null;
  const signature = JSON.stringify([toLocalDateText(today), classes, students, ebep, load, imports, ...evalRaw, flags, dortoirs, apc, accompagnants, mailReady]);
  return { signature, data };
}

/** Loads the overview into the read cache. */
export function prefetchSchoolOverview() {
  if (state.pupilsStoryActive) return Promise.resolve(null);
  return loadSchoolOverview().catch(() => null);
}

// ---- Summary ---------------------------------------------------------------------------

const LEVEL_ORDER = ['TPS', 'PS', 'MS', 'GS', 'CP', 'CE1', 'CE2', 'CM1', 'CM2'];
const levelKey = (level) => String(level ?? '').trim().toUpperCase();
function compareLevels(a, b) {
  const ra = LEVEL_ORDER.indexOf(a);
  const rb = LEVEL_ORDER.indexOf(b);
  return (ra < 0 ? 99 : ra) - (rb < 0 ? 99 : rb) || a.localeCompare(b, 'fr');
}

/** Age in whole years at `today`, or null without a valid birth date. */
export function ageAt(birthDate, today = new Date()) {
  const m = /^(\d{4})-(\d{2})-(\d{2})/.exec(String(birthDate ?? ''));
  if (!m) return null;
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const born = new Date(y, mo - 1, d);
  if (born.getMonth() !== mo - 1 || born > today) return null;
  let age = today.getFullYear() - y;
  if (today.getMonth() < mo - 1 || (today.getMonth() === mo - 1 && today.getDate() < d)) age -= 1;
  return age;
}

/** The figures of the summary: classes, levels, ages, sexes and the pupils not distributed. */
export function summaryFigures(classes, students, today = new Date()) {
  const classIds = new Set(classes.map((c) => c.id));
  const placed = students.filter((s) => classIds.has(s.class_id));
  const levels = [...new Set(placed.map((s) => levelKey(s.level)).filter(Boolean))].sort(compareLevels);
  const colour = (lvl) => (lvl ? levels.indexOf(lvl) % 10 : null);
  const byClass = classes.map((c) => {
    const pupils = placed.filter((s) => s.class_id === c.id);
    const counts = new Map();
    for (const s of pupils) counts.set(levelKey(s.level), (counts.get(levelKey(s.level)) ?? 0) + 1);
    return { id: c.id, name: String(c.name ?? ''), count: pupils.length, levels: [...counts].sort((a, b) => compareLevels(a[0], b[0])) };
  }).filter((c) => c.count > 0);
  const levelCounts = levels.map((l) => ({ level: l, count: placed.filter((s) => levelKey(s.level) === l).length }));
  const noLevel = placed.filter((s) => !levelKey(s.level)).length;
  const ages = new Map();
  let noBirth = 0;
  for (const s of placed) {
    const age = ageAt(s.birth_date, today);
    if (age === null) noBirth += 1;
    else ages.set(age, (ages.get(age) ?? 0) + 1);
  }
  const girls = students.filter((s) => s.sex === 'F').length;
  const boys = students.filter((s) => s.sex === 'M').length;
  return {
    levels, colour, byClass, levelCounts, noLevel, ages: [...ages].sort((a, b) => a[0] - b[0]), noBirth,
    girls, boys, unknownSex: students.length - girls - boys, notDistributed: students.length - placed.length,
  };
}

function summaryHtml(data, today) {
  const parts = [];
  if (data.showPackageBanner) {
    parts.push(`<div class="overview-banner" data-package-banner><div><p class="overview-banner__title">Préparez la rentrée en un seul PDF par classe</p>
      <ul><li>la liste de la classe et la liste à cocher</li><li>les fiches de renseignements</li><li>le calendrier scolaire et la charte de la laïcité</li></ul>
      ${buttonHtml({ variant: 'primary', label: 'Préparer les packages', attributesHtml: 'data-act="school-document" data-doc="package-rentree"' })}</div>
      <button type="button" class="icon-btn" data-act="dismiss-package-banner" aria-label="Ne plus mettre en avant le package de rentrée" title="Masquer">${renderIcon('close')}</button></div>`);
  }
  if (!data.students.length) {
    parts.push(emptyHeroHtml({
      title: 'Vos élèves, classe par classe', iconHtml: renderIcon('users', { size: 'feature' }),
      text: 'Importez-les depuis ONDE en quelques minutes, ou saisissez-les vous-même. Les fichiers restent sur cet ordinateur.',
      actionsHtml: buttonHtml({ variant: 'primary', label: 'Ajouter mes élèves', attributesHtml: 'data-act="add-pupils"' }),
    }));
    return parts.join('');
  }
  const f = summaryFigures(data.classes, data.students, today);
  const legend = distributionLegendHtml({ label: 'Couleurs des niveaux', items: [...f.levels.map((l) => ({ label: l, paletteIndex: f.colour(l) })), ...(f.noLevel ? [{ label: 'Sans niveau', tone: 'neutral' }] : [])] });
  const classRows = f.byClass.map((c) => ({
    id: c.id, label: c.name, value: c.count, detail: c.levels.length > 1 ? c.levels.map(([l, n]) => `${l || 'Sans niveau'} : ${n}`).join(' · ') : '',
    description: `${c.name}, ${plural(c.count, 'élève', 'élèves')}. ${c.levels.map(([l, n]) => `${l || 'Sans niveau'} : ${n}`).join(', ')}`,
    segments: c.levels.map(([l, n]) => ({ value: n, paletteIndex: f.colour(l) ?? undefined, tone: l ? undefined : 'neutral', title: `${l || 'Sans niveau'} : ${n}` })),
  }));
  const emptyClasses = emptyHeroHtml({ title: 'La répartition prendra forme ici', text: "Elle s'affichera dès qu'un élève sera rattaché à une classe.", iconHtml: renderIcon('chart', { size: 'feature' }) });
  const none = '<p class="overview-empty">Aucun élève rattaché à une classe.</p>';
  const levelRows = [...f.levelCounts.map((l) => ({ label: l.level, value: l.count, paletteIndex: f.colour(l.level) })), ...(f.noLevel ? [{ label: 'Sans niveau', value: f.noLevel, tone: 'neutral' }] : [])];
  const ageRows = [...f.ages.map(([age, n]) => ({ label: `${age} ${age === 1 || age === 0 ? 'an' : 'ans'}`, value: n })), ...(f.noBirth ? [{ label: 'Sans date de naissance', value: f.noBirth }] : [])];
  const sexes = `<p class="overview-figure"><strong>${f.girls}</strong> Filles</p><p class="overview-figure"><strong>${f.boys}</strong> Garçons</p>`
    + (f.unknownSex ? `<p class="overview-figure"><strong>${f.unknownSex}</strong> Sexe non renseigné</p>` : '');
  parts.push(`<section class="overview-group" aria-labelledby="overview-distribution-title"><h3 id="overview-distribution-title">Répartition des élèves</h3>${legend}
    <div class="overview-panel"><h4>Classes</h4>${distributionRowsHtml({ rows: classRows, stacked: true, emptyHtml: emptyClasses })}</div>
    <div class="overview-profiles"><div class="overview-panel"><h4>Niveaux</h4>${distributionRowsHtml({ rows: levelRows, emptyHtml: none })}</div>
    <div class="overview-panel"><h4>Âges</h4>${distributionRowsHtml({ rows: ageRows, emptyHtml: none })}</div>
    <div class="overview-panel"><h4>Filles / garçons</h4>${sexes}</div></div>
    ${f.notDistributed ? `<p class="overview-note">${esc(f.notDistributed === 1 ? '1 élève non réparti dans les classes, niveaux et âges.' : `${f.notDistributed} élèves non répartis dans les classes, niveaux et âges.`)}</p>` : ''}</section>`);
  return parts.join('');
}

// ---- Support, organisation, documents --------------------------------------------------

function supportHtml(data) {
  const ebep = data.ebepOverview
    ? `<section class="overview-panel"><h3>Dispositifs</h3><p class="overview-figure"><strong>${Number(data.ebepOverview.students_count) || 0}</strong> ${Number(data.ebepOverview.students_count) === 1 ? 'élève suivi' : 'élèves suivis'}</p>
       ${buttonHtml({ label: 'Ouvrir le suivi', attributesHtml: 'data-act="ebep-suivi"' })}</section>`
    : collectionStateHtml('unavailable', { title: 'Dispositifs indisponibles' });
  const ev = data.nationalEvaluationOverview;
  let evaluations;
  if (!data.evaluationsKnown) evaluations = '<p class="overview-empty">Évaluations indisponibles</p>';
  else if (!ev) evaluations = '<p class="overview-row__label">Pas encore de campagne</p><p class="overview-row__second">Importez la première depuis les évaluations nationales.</p>';
  else {
    const latest = ev.campaigns[0] ?? {};
    const second = [latest.level, latest.period].filter(Boolean).join(' · ') || 'Dernière campagne importée';
    const labels = ev.priorities.slice(0, 3).map((p) => `<li>${esc(p?.label ?? p)}</li>`).join('');
    evaluations = `<div class="overview-row"><span class="overview-row__label">Campagnes importées</span><strong>${ev.campaigns.length}</strong><span class="overview-row__second">${esc(second)}</span></div>
      <div class="overview-row"><span class="overview-row__label">Compétences à renforcer</span><strong>${ev.prioritiesKnown ? ev.priorities.length : '—'}</strong>${ev.prioritiesKnown ? '' : '<span class="overview-row__second">Analyse indisponible</span>'}</div>
      <div class="overview-row"><span class="overview-row__label">Groupes APC proposés</span><strong>${ev.groupsKnown ? ev.groupCount : '—'}</strong>${ev.groupsKnown ? '' : '<span class="overview-row__second">Propositions indisponibles</span>'}</div>
      ${labels ? `<ul class="overview-priorities">${labels}</ul>` : ''}`;
  }
  return `${ebep}<section class="overview-panel overview-evaluations"><h3>Évaluations nationales</h3>${evaluations}
    <footer>${buttonHtml({ label: 'Ouvrir les évaluations', attributesHtml: 'data-act="national-evaluations"' })}</footer></section>`;
}

const warn = (text) => `<span class="chip chip--warning">${esc(text)}</span>`;
function orgRowHtml({ icon, label, second, attention, button, act }) {
  return `<li class="overview-org-row">${renderIcon(icon)}<span class="overview-org-row__text"><span class="overview-org-row__label">${esc(label)}</span>`
    + `<span class="overview-org-row__second">${attention ? warn(second) : esc(second)}</span></span>`
    + `${buttonHtml({ size: 'sm', label: button, attributesHtml: `data-act="${act}" aria-label="${esc(`${button} · ${label}`)}"` })}</li>`;
}

function apcLine(apc, today) {
  if (!apc) return { second: 'Affecter les élèves par période' };
  if (apc.zone_known === false) return { second: 'Zone de vacances à renseigner', attention: true };
  const key = toLocalDateText(today);
  const period = (apc.periods ?? []).find((p) => String(p.coversFrom ?? '') <= key && key <= String(p.coversTo ?? ''));
  if (!period) return { second: 'Affecter les élèves par période' };
  let sessions = 0;
  const pupils = new Set();
  for (const c of apc.classes ?? []) {
    for (const p of c.periods ?? []) {
      if (p.index !== period.index) continue;
      sessions += Number(p.session_count) || 0;
      for (const id of p.student_ids ?? []) pupils.add(id);
    }
  }
  if (!sessions) return { second: `${period.label} · aucune séance planifiée`, attention: true };
  return { second: `${period.label} · ${plural(pupils.size, 'élève inscrit', 'élèves inscrits')}`, attention: pupils.size === 0 };
}

function organizationHtml(data, today) {
  const { dortoirs, apc, accompagnants } = data.organization;
  let dorm;
  if (!dortoirs) dorm = { second: 'Composer les dortoirs de la sieste' };
  else if (!dortoirs.length) dorm = { second: 'Aucun dortoir créé' };
  else {
    const children = dortoirs.reduce((n, d) => n + (Array.isArray(d.students) ? d.students.length : 0), 0);
    const empty = dortoirs.filter((d) => !(Array.isArray(d.students) && d.students.length)).length;
    dorm = { second: `${plural(dortoirs.length, 'dortoir', 'dortoirs')} · ${plural(children, 'enfant', 'enfants')}${empty ? ` · ${empty} sans enfant` : ''}`, attention: empty > 0 };
  }
  const withPhoto = data.students.filter((s) => String(s.photo_file ?? '').trim()).length;
  let photos;
  if (!data.students.length) photos = { second: 'Aucun élève inscrit' };
  else if (!withPhoto) photos = { second: 'Aucune photo importée', attention: true };
  else photos = { second: `${withPhoto} / ${data.students.length} élèves ont une photo`, attention: withPhoto < data.students.length };
  const staff = accompagnants
    ? { second: accompagnants.length ? plural(accompagnants.length, 'accompagnant', 'accompagnants') : 'Aucun accompagnant enregistré' }
    : { second: 'Emplois du temps des AESH' };
  return `<section class="overview-panel"><h3>Vie de l’école</h3><ul class="overview-org">
    ${orgRowHtml({ icon: 'home', label: 'Dortoirs', button: 'Répartir', act: 'dortoirs', ...dorm })}
    ${orgRowHtml({ icon: 'image', label: 'Photos des élèves', button: 'Importer', act: 'photos', ...photos })}
    ${orgRowHtml({ icon: 'puzzle', label: 'Le jeu des prénoms', button: 'Jouer', act: 'photo-quiz', second: 'Reconnaître les élèves à partir de leur photo' })}
    </ul></section><section class="overview-panel"><h3>Équipe et accompagnement</h3><ul class="overview-org">
    ${orgRowHtml({ icon: 'calendar', label: 'APC', button: 'Planifier', act: 'apc', ...apcLine(apc, today) })}
    ${orgRowHtml({ icon: 'handshake', label: 'Accompagnants', button: 'Ouvrir', act: 'accompagnants', ...staff })}
    </ul></section>`;
}

function documentsHtml(data, story = false) {
  const offer = (key, extra = {}) => {
    const d = documentOf(key);
    return {
      title: d.title, description: story ? 'Disponible dans votre école.' : d.description, preview: d.preview, ...extra,
      attributesHtml: `data-act="school-document" data-doc="${key}"${story ? ' disabled' : ''}`,
    };
  };
  const featureText = `Réunissez les listes et les documents de rentrée dans un PDF par classe.${data.mailReady ? '' : " L'envoi aux enseignants demandera d'abord votre messagerie."}`;
  return documentWorkshopHtml({
    title: 'Préparer les documents de l’école', showHeading: false,
    feature: offer('package-rentree', { description: story ? 'Disponible dans votre école.' : featureText, actionLabel: 'Préparer le package' }),
    mainGroup: { title: 'Pour les familles', offers: ['parent-messages', 'certif-familles', 'note-rentree'].map((k) => offer(k)) },
    groups: [
      { title: 'Listes et repères', offers: ['liste-classe', 'liste-cocher', 'personnes-autorisees', 'anniversaires', 'pyramide-ages'].map((k) => offer(k)) },
      { title: 'Prêts à imprimer', offers: ['doc-fiche-renseignements-vierge', 'doc-fiche-urgence-vierge', 'doc-calendrier', 'doc-charte'].map((k) => offer(k)) },
    ],
  });
}

// ---- Ids -------------------------------------------------------------------------------

const ID_ATTRS = /\b(id|aria-controls|aria-labelledby|aria-describedby|for|headers)="([^"]*)"/g;
/** The markup with every id, and every reference to one, prefixed. */
export function prefixIds(html, prefix) {
  return html.replace(ID_ATTRS, (_, name, value) => `${name}="${value.split(/\s+/).filter(Boolean).map((v) => prefix + v).join(' ')}"`);
}

// ---- Rendering -------------------------------------------------------------------------

export function overviewHtml(data, tab, today = new Date()) {
  const n = data.students.length;
  const panels = {
    summary: () => summaryHtml(data, today), support: () => supportHtml(data),
    organization: () => organizationHtml(data, today), documents: () => documentsHtml(data, Boolean(state.pupilsStoryActive)),
  };
  return `<div class="school-overview"><header class="school-overview__head">${renderIcon('school')}<h2 id="school-overview-title">${esc(plural(n, 'élève', 'élèves'))}</h2></header>
    ${workspaceTabsHtml({ id: TABS_ID, label: 'Rubriques de l’école', tabs: OVERVIEW_TABS, activeId: tab })}
    <div class="school-overview__panels">${OVERVIEW_TABS.map((t) => workspaceTabPanelHtml({ tabsId: TABS_ID, id: t.id, activeId: tab, bodyHtml: panels[t.id]() })).join('')}</div></div>`;
}

const contexts = new WeakMap();
let prefixCounter = 0;

function contextOf(target) {
  let ctx = contexts.get(target);
  if (!ctx) {
    prefixCounter += 1;
    ctx = { prefix: `school-dashboard-${prefixCounter}-`, render: null, dispose: null, memory: null };
    contexts.set(target, ctx);
  }
  return ctx;
}

// The screen of each action, from the area that owns it; late arrivals are dropped.
const ACTION_SERVICES = { apc: 'openApcStudents', accompagnants: 'openAccompagnants', 'ebep-suivi': 'followUpStepPupil' };
const ACTION_FAILURES = {
  dortoirs: ['La répartition des dortoirs n’a pas pu s’ouvrir.', 'dortoirs'],
  'national-evaluations': ["Le pilotage des évaluations n'a pas pu s'ouvrir.", 'nationalEvaluations.pilotage'],
  photos: ["L'import des photos n'a pas pu s'ouvrir.", 'school.photoImport'],
  'photo-quiz': ['Le jeu des prénoms n’a pas pu s’ouvrir.', 'school.photoQuiz'],
};

/** Opens the screen of an action id (see ACTION_SERVICES); answers whether it opened. */
export async function openSchoolAction(actionId, { isCurrent = () => true, step, data } = {}) {
  if (actionId === 'absents') {
    if (!state.pupilsStoryActive) globalThis.window?.dispatchEvent(new CustomEvent('vantrel:open-absences'));
    return true;
  }
  if (actionId === 'certif-familles' && !(await ensureCampaignReady('les certificats aux familles'))) return false;
  try {
    const name = ACTION_SERVICES[actionId];
    const fn = name ? service(name) : null;
    if (!fn) throw new Error(`écran absent : ${actionId}`);
    if (!isCurrent()) return false;
    await fn({ step, data, offer: documentOf(actionId) });
    return true;
  } catch (err) {
    const failure = ACTION_FAILURES[actionId];
    if (failure && isCurrent()) toastError(failure[0], err, { scope: failure[1] });
    else log.info('school.overview', 'écran non ouvert', { action: actionId, error: errText(err) });
    return false;
  }
}

function headerHostOf(headerTarget) {
  if (headerTarget?.nodeType === 1) return headerTarget;
  return headerTarget?.detailHeaderHost ?? null;
}

/** Renders the overview into `target` (with `tab` when it is one of the four). */
export async function renderSchoolOverview(target, headerTarget, tab, { today = new Date(), loader = loadSchoolOverview } = {}) {
  if (!target) return;
  const ctx = contextOf(target);
  try {
    ctx.dispose?.();
  } catch {
    // the previous overview is gone anyway
  }
  ctx.dispose = null;
  const render = {};
  ctx.render = render;
  const start = { school: state.schoolBoxPath, tab: state.compactTab, mode: state.mode, story: state.pupilsStoryGeneration ?? 0 };
  const isCurrent = () => ctx.render === render && target.isConnected && state.schoolBoxPath === start.school && state.compactTab === start.tab
    && state.mode === start.mode && (state.pupilsStoryGeneration ?? 0) === start.story && !state.selectedStudentId
    && (state.schoolScope?.kind ?? 'school') === 'school';
  const header = headerHostOf(typeof headerTarget === 'string' ? null : headerTarget);
  if (header) {
    header.replaceChildren();
    header.hidden = true;
  }
  const ids = OVERVIEW_TABS.map((t) => t.id);
  const chosenTab = () => {
    if (ids.includes(tab)) return tab;
    if (ctx.memory && ctx.memory.school === state.schoolBoxPath && ids.includes(ctx.memory.tab)) return ctx.memory.tab;
    return 'summary';
  };
  const pass = {};
  let first;
  const pending = loader(isCurrent, { allowStale: true, pass, today });
  const skeletonTimer = Promise.resolve().then(() => {
    if (pass.missing && isCurrent()) {
      target.innerHTML = collectionStateHtml('loading', { title: 'Chargement de la vue d’ensemble', rows: 3 });
    }
  });
  try {
    first = await pending;
  } catch (err) {
    await skeletonTimer;
    if (!isCurrent()) return;
    log.warn('school.overview', 'vue d’ensemble non chargée', { error: errText(err) });
    target.innerHTML = collectionStateHtml('error', { title: 'Le tableau de bord n’a pas chargé', text: 'Réessayez dans un instant.' });
    return;
  }
  await skeletonTimer;
  if (!first || !isCurrent()) return;
  let shown = first;
  const draw = (result) => {
    const active = chosenTab();
    target.innerHTML = prefixIds(overviewHtml(result.data, active, today), ctx.prefix);
    ctx.memory = { tab: active, school: state.schoolBoxPath };
  };
  draw(first);

  const onClick = async (event) => {
    if (!isCurrent()) return;
    const el = event.target.closest?.('[data-act]');
    if (!el || !target.contains(el) || el.disabled) return;
    const act = el.dataset.act;
    if (act === 'dismiss-package-banner') {
      el.closest('[data-package-banner]')?.remove();
      apiPost('api.php', { action: 'settings_set', items: { package_rentree_banner_dismissed: '1' } }).catch(() => {});
      return;
    }
    if (act === 'add-pupils') return void callService('preloadDirectory', { import: 'onde' });
    if (act === 'school-document') {
      const key = el.dataset.doc;
      if (documentOf(key)) await openSchoolAction(key, { isCurrent, data: shown.data });
      return;
    }
    if (act === 'dash-student') {
      const id = Number(el.dataset.id);
      if (shown.data.students.some((s) => s.id === id)) callService('focusStudent', id);
      return;
    }
    if (act === 'ebep-suivi-dossier') {
      const step = Number(el.dataset.step);
      if (Number.isInteger(step) && step > 0) await openSchoolAction('ebep-suivi', { isCurrent, step });
      return;
    }
    if (['ebep-suivi', 'national-evaluations', 'photos', 'absents', 'dortoirs', 'apc', 'accompagnants', 'photo-quiz'].includes(act)) {
      await openSchoolAction(act, { isCurrent, data: shown.data });
    }
  };
  target.addEventListener('click', onClick);
  let tabBinding = null;
  const bindTabs = () => {
    tabBinding?.destroy?.();
    const strip = target.querySelector(`#${ctx.prefix}${TABS_ID}`);
    tabBinding = strip ? bindWorkspaceTabs(strip, {
      onSelect: (id) => {
        if (!isCurrent() || !setWorkspaceTab(strip, id)) return;
        ctx.memory = { tab: id, school: state.schoolBoxPath };
        tab = undefined;
        const panels = target.querySelector('.school-overview__panels');
        if (panels) panels.scrollTop = 0;
      },
    }) : null;
  };
  bindTabs();
  ctx.dispose = () => {
    target.removeEventListener('click', onClick);
    tabBinding?.destroy?.();
    tabBinding = null;
  };

  // Values from a stale cache: read again, and draw again only when something changed.
  if (pass.stale) {
    const fresh = await loader(isCurrent, { force: true, today }).catch(() => null);
    if (fresh && isCurrent() && fresh.signature !== shown.signature) {
      shown = fresh;
      draw(fresh);
      bindTabs();
    }
  }
}
