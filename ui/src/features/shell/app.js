// The frame every screen lives in: the top bar and its tabs, the left pane and the centre,
// the tab switch that every screen and link goes through, the window's shortcuts, the top
// bar's menu, the mail search field, the routing of the in-page requests, the compose
// requests, the undo of mail actions, the network indicator and the close guard.
import { log } from '../../core/log/index.js';
import { bumpApiCacheGeneration } from '../../core/api/index.js';
import { state } from '../../core/state.js';
import { bindTabsHighlight } from '../../shared/kit/index.js';
import { callService, service } from './services.js';
import { TAB_COUNTERS, TAB_MODES, applyTabLayout } from './tabs.js';
import { canLeaveCompose } from './leaveGuard.js';
import { checkpointCenterNav, renderCenter } from './center.js';
import { navBack, navForward, onNavChange, setNavRestorer } from './navHistory.js';
import { shortcutLabel } from './menu/shortcuts.js';
import { installKeyboard } from './keyboard.js';
import { installMailUndo } from './mailUndo.js';
import { handleComposeRequest, openNextQueued } from './composeRequests.js';
import { installCloseGuard } from './closeGuard.js';
import { restoreNavEntry } from './restoreNav.js';
import { installSchoolPaneHooks, openAbsences, openAbsencesTeam } from './schoolRoutes.js';
import { ecranPleinCadreOuvert, remonterDansLEcranDuDessus } from './fullFrame/screenStack.js';

export { applyTabLayout } from './tabs.js';
export { canLeaveCompose } from './leaveGuard.js';

const NARROW_MAX = 859;
const doc = () => globalThis.document;
const win = () => globalThis.window;
const frame = () => doc().querySelector('.app');
const isNarrow = () => win().innerWidth <= NARROW_MAX;
const mailOverList = () => isNarrow() && Boolean(callService('isMailOverList'));
let switchSeq = 0;

// ---- the tab switch --------------------------------------------------------------------

/** Counts the left panes that have a layout box; more than one is a fault of the style sheet. */
export function checkSingleLeftPane() {
  const visible = ['mailList', 'compactContent', 'docsLeftPane', 'tachLeftPane', 'appelLeftPane']
    .filter((id) => {
      const el = doc().getElementById(id);
      return el && el.getClientRects().length > 0;
    });
  if (visible.length > 1) log.error('ui.pane-left', new Error('Volets gauche multiples visibles'), { tab: state.compactTab, visible });
  return visible;
}

async function ask(name, ...args) {
  const fn = service(name);
  return fn ? fn(...args) : undefined;
}

export function setRightMode(mode) {
  state.rightMode = mode;
  for (const section of doc().querySelectorAll('.right-section[data-right-mode]')) {
    section.classList.toggle('is-active', section.dataset.rightMode === mode);
  }
  if (mode === 'journal') {
    return Promise.resolve(ask('loadJournal')).catch((err) => log.error('app.journal', err));
  }
  if (mode === 'school') return Promise.resolve(ask('renderSchoolPane')).catch((err) => log.error('app.school', err));
  return Promise.resolve();
}

function markActive(tab) {
  for (const button of doc().querySelectorAll('[data-compact-tab]')) {
    if (button === frame()) continue;
    button.classList.toggle('is-active', button.dataset.compactTab === tab);
    if (button.getAttribute('role') === 'tab') button.setAttribute('aria-selected', String(button.dataset.compactTab === tab));
  }
  const prefs = doc().getElementById('topbarPrefsBtn');
  if (tab === 'settings') prefs?.setAttribute('aria-current', 'page');
  else prefs?.removeAttribute('aria-current');
  doc().querySelector(`#compactTabs [data-compact-tab="${tab}"]`)?.scrollIntoView?.({ block: 'nearest', inline: 'nearest', behavior: 'instant' });
}

/**
 * Shows a tab. Options: waitForRender, schoolScope, prepareSchool, settingsSection.
 * Answers true when shown, false when a guard refused or a newer switch overtook it.
 */
export async function switchTab(tab, { waitForRender = false, schoolScope, prepareSchool, settingsSection } = {}) {
  const seq = ++switchSeq;
  const school = state.schoolBoxPath;
  const overtaken = () => seq !== switchSeq || school !== state.schoolBoxPath;
  if (!(await canLeaveCompose()) || overtaken()) return false;
  const changes = tab !== state.compactTab;
  if (changes || schoolScope) {
    const guard = service('pupilsLeaveGuard');
    if (guard && !(await guard(schoolScope ?? { kind: 'leave' }))) return false;
    if (overtaken()) return false;
  }
  if (state.compactTab === 'school' && (changes || schoolScope)) checkpointCenterNav();
  if (typeof prepareSchool === 'function') await prepareSchool();
  if (overtaken()) return false;
  if (changes && TAB_COUNTERS[tab]) callService('countUse', TAB_COUNTERS[tab]);
  state.compactTab = tab;
  if (tab === 'settings' && settingsSection) state.settingsSection = settingsSection;
  const app = frame();
  if (app) app.dataset.compactTab = tab;
  applyTabLayout(tab);
  win().requestAnimationFrame?.(() => checkSingleLeftPane());
  markActive(tab);
  state.mode = Object.hasOwn(TAB_MODES, tab) ? TAB_MODES[tab] : 'read';
  const renders = [];
  if (tab === 'documents') {
    renders.push(renderCenter(), ask('renderDocuments'));
  } else if (tab === 'pilotage') {
    callService('resetCalendarLens');
    renders.push(renderCenter());
    if (!state.bundlesLoaded) renders.push(ask('loadTasks'), ask('loadBundles'));
    renders.push(setRightMode('calendar'), ask('renderCalendarHub'));
  } else {
    renders.push(renderCenter());
    if (tab !== 'mails') renders.push(setRightMode(tab));
  }
  if (waitForRender) await Promise.allSettled(renders);
  return true;
}

// ---- Back and Forward ------------------------------------------------------------------

export async function navigateBack() {
  if (remonterDansLEcranDuDessus()) return true;
  if (callService('isComposeOpen') && !callService('isComposeMinimized')) {
    await callService('closeComposeKeepingDraft');
    return true;
  }
  if (state.compactTab === 'mails' && mailOverList()) {
    callService('closeMailOverList');
    refreshBackButton();
    return true;
  }
  return navBack();
}

let lastNav = { canBack: false, canForward: false, backLabel: '', forwardLabel: '' };

/** Writes the titles and states of Précédent and Suivant. */
export function refreshBackButton(nav = lastNav) {
  lastNav = nav;
  const back = doc().getElementById('navBackBtn');
  const fwd = doc().getElementById('navFwdBtn');
  const k = shortcutLabel('[');
  const k2 = shortcutLabel(']');
  if (back) {
    let title;
    let enabled;
    if (state.compactTab === 'mails' && mailOverList() && !ecranPleinCadreOuvert()) {
      [enabled, title] = [true, `Précédent : revenir à la liste (${k})`];
    } else if (ecranPleinCadreOuvert()) {
      [enabled, title] = [true, `Précédent : fermer l'écran (${k})`];
    } else if (nav.canBack) {
      [enabled, title] = [true, `Précédent : ${nav.backLabel} (${k})`];
    } else {
      [enabled, title] = [false, `Précédent (${k})`];
    }
    back.disabled = !enabled;
    back.title = title;
    back.setAttribute('aria-label', title);
  }
  if (fwd) {
    fwd.disabled = !nav.canForward;
    fwd.title = nav.canForward ? `Suivant : ${nav.forwardLabel} (${k2})` : `Suivant (${k2})`;
    fwd.setAttribute('aria-label', fwd.title);
  }
}

// ---- the top bar -----------------------------------------------------------------------

function bindTabButtons(signal) {
  doc().addEventListener('click', async (event) => {
    const button = event.target.closest?.('button[data-compact-tab]');
    if (!button || !doc().getElementById('compactTabsWrap')?.contains(button)) return;
    const tab = button.dataset.compactTab;
    if (!(await canLeaveCompose())) return;
    if (tab === 'pilotage' && state.compactTab === 'pilotage') {
      state.selectedTaskId = null;
      state.selectedBundleId = null;
      callService('resetCalendarLens');
      callService('invalidateCalendarHub');
      await ask('renderCalendarHub');
      return;
    }
    if (tab === 'mails' && state.compactTab === 'mails' && mailOverList()) {
      callService('closeMailOverList');
      return;
    }
    if (tab === 'school') {
      state.selectedStudentId = null;
      state.selectedStudent = null;
    }
    await switchTab(tab);
  }, { signal });
}

// The highlight that slides under the active tab of the strip (none while the home screen or
// the settings, outside the strip, are shown).
function bindTabStripHighlight(signal) {
  const strip = doc().getElementById('compactTabs');
  if (!strip) return;
  for (const tab of strip.querySelectorAll('[role="tab"][data-compact-tab]')) {
    tab.setAttribute('aria-selected', String(tab.classList.contains('is-active')));
  }
  const highlight = bindTabsHighlight(strip, { tabs: '[data-compact-tab]', keyOf: (t) => t.dataset.compactTab });
  signal.addEventListener('abort', () => highlight.destroy(), { once: true });
}

export const APP_MENU_ITEMS = Object.freeze([
  ['school.config', "Configurer l'école…"], ['backup.open', "Changer d'école…"], ['backup.copy', 'Exporter mon école…'],
  ['help.report', 'J’ai besoin d’aide…'], ['help.about', 'À propos de Vantrel'],
]);

function bindAppMenu(signal) {
  const button = doc().getElementById('appMenuBtn');
  const pop = doc().getElementById('appMenuPop');
  if (!button || !pop) return;
  const setOpen = (open) => {
    pop.hidden = !open;
    button.setAttribute('aria-expanded', String(open));
  };
  button.addEventListener('click', () => {
    const open = pop.hidden;
    if (open) doc().querySelectorAll('.topbar-pop:not([hidden])').forEach((p) => { p.hidden = true; });
    setOpen(open);
  }, { signal });
  pop.addEventListener('click', (event) => {
    const item = event.target.closest?.('[data-action]');
    if (!item) return;
    setOpen(false);
    win().dispatchEvent(new CustomEvent('app-menu-action', { detail: item.dataset.action }));
  }, { signal });
  doc().addEventListener('click', (event) => {
    if (!pop.hidden && !pop.contains(event.target) && !button.contains(event.target)) setOpen(false);
  }, { signal });
  doc().addEventListener('keydown', (event) => {
    if (event.key === 'Escape' && !pop.hidden) setOpen(false);
  }, { signal });
}

function bindLeftToggle(signal) {
  const app = frame();
  let stored = null;
  try {
    stored = win().localStorage.getItem('vantrel:left-collapsed');
  } catch {
    // storage unavailable: open
  }
  if (stored === '1') app?.classList.add('left-collapsed');
  doc().getElementById('leftToggle')?.addEventListener('click', () => {
    const collapsed = app.classList.toggle('left-collapsed');
    try {
      win().localStorage.setItem('vantrel:left-collapsed', collapsed ? '1' : '0');
    } catch {
      // the choice lasts for this page only
    }
  }, { signal });
}

function bindSearch(signal) {
  const q = doc().getElementById('q');
  if (!q) return;
  let timer = null;
  q.addEventListener('input', () => {
    const bar = q.closest('.search-bar');
    bar?.classList.toggle('has-value', q.value.trim() !== '');
    const scope = doc().getElementById('searchScope');
    if (scope && !q.value.trim()) scope.hidden = true;
    else callService('refreshSearchScope');
    clearTimeout(timer);
    timer = setTimeout(() => {
      state.q = q.value.trim();
      if (!state.q) state.searchAllFolders = false;
      Promise.resolve(callService('loadList')).catch((err) => log.error('app.mail', err));
    }, 160);
  }, { signal });
  doc().getElementById('searchScope')?.addEventListener('click', () => {
    Promise.resolve(callService('loadList')).catch((err) => log.error('app.mail', err));
  }, { signal });
  doc().getElementById('searchClearBtn')?.addEventListener('click', () => {
    q.value = '';
    q.dispatchEvent(new Event('input'));
    q.focus();
  }, { signal });
  const compose = doc().getElementById('composeNew');
  if (compose) {
    compose.title = `Rédiger un message (${shortcutLabel('N')})`;
    compose.setAttribute('aria-keyshortcuts', shortcutLabel('N').replace('Ctrl+', 'Control+'));
    compose.addEventListener('click', () => {
      compose.focus({ preventScroll: true });
      callService('openBlankCompose');
    }, { signal });
  }
  const contacts = doc().getElementById('mailContactsBtn');
  if (contacts) {
    contacts.title = `Carnet de contacts (${shortcutLabel('K', { shift: true })})`;
    contacts.addEventListener('click', () => callService('openContactBook', { mode: 'browse' }), { signal });
  }
  const unsubscribe = doc().getElementById('mailUnsubscribeBtn');
  if (unsubscribe && unsubscribe.dataset.ready !== '1') {
    unsubscribe.dataset.ready = '1';
    unsubscribe.addEventListener('click', () => callService('openUnsubscribeManager'), { signal });
  }
}

export const NET_OFFLINE_TITLE = "Hors ligne — Vantrel continue de fonctionner sur les données déjà présentes. La relève des mails et l'accès aux services académiques reprendront au retour du réseau.";

export function refreshNetIndicator(online = globalThis.navigator?.onLine !== false) {
  const el = doc().getElementById('netIndicator');
  if (!el) return;
  el.dataset.net = online ? 'online' : 'offline';
  el.title = online ? 'Connecté à Internet' : NET_OFFLINE_TITLE;
  el.dataset.tooltip = el.title;
  el.setAttribute('aria-label', online ? 'Connecté' : 'Hors ligne');
}

// ---- in-page requests ------------------------------------------------------------------

async function guarded(fn) {
  if (!(await canLeaveCompose())) return false;
  return fn();
}

function findIn(list, id) {
  return (list ?? []).find((x) => String(x?.id) === String(id)) ?? null;
}

function logged(scope, promise) {
  return Promise.resolve(promise).catch((err) => log.error(scope, err));
}

async function composeFrom(detail, scope) {
  const { attachments, ...opts } = detail ?? {};
  const request = { opts, attachments: attachments ?? [] };
  if (!(await canLeaveCompose())) return handleComposeRequest(request, { toOpen: false });
  const configured = service('isMailConfigured');
  if (configured && !(await configured())) {
    return logged(scope, callService('offerMailExternalFallback', {
      to: opts.to, cc: opts.cc, bcc: opts.bcc, subject: opts.subject, text: opts.initialText ?? '',
      attachments: request.attachments.map((a) => ({ filename: a.file?.name || a.filename, base64: a.data_base64, contentType: a.file?.type || a.content_type })),
    }));
  }
  if (!(await switchTab('mails'))) return handleComposeRequest(request, { toOpen: false });
  return handleComposeRequest(request);
}

/** Event name → handler of its detail. */
export const REQUESTS = {
  'vantrel:open-student': (id) => guarded(async () => {
    if (state.compactTab !== 'school' && !(await switchTab('school'))) return;
    await logged('app.open-student', callService('focusStudent', id));
  }),
  'vantrel:open-school': () => guarded(() => switchTab('school')),
  'vantrel:open-students': () => guarded(() => switchTab('school')),
  'vantrel:open-journal-entry': (detail) => guarded(async () => {
    const id = typeof detail === 'object' && detail ? detail.id : detail;
    if (typeof detail === 'object' && detail?.from) state._journalOpenFrom = detail.from;
    let entry = findIn(state.journalEntries, id);
    if (!entry) {
      await logged('app.open-journal-entry', callService('loadJournal', { render: false }));
      entry = findIn(state.journalEntries, id);
    }
    if (entry?.kind === 'cr') return logged('app.open-journal-entry', callService('openMeetingReportFromEntry', entry));
    state.selectedJournalId = entry?.id ?? id;
    state.selectedJournalEntry = entry;
    state._journalView = 'entry';
    callService('revealJournalEntry', id);
    return switchTab('journal');
  }),
  'vantrel:journal-capture': (detail) => guarded(async () => {
    state.selectedJournalId = null;
    state.selectedJournalEntry = null;
    state._journalView = 'new-note';
    if (!(await switchTab('journal'))) return;
    await logged('app.journal-capture', callService('openNewJournalEntry', { text: detail?.text, links: detail?.links }));
  }),
  'vantrel:open-task': (id) => guarded(async () => {
    let task = findIn(state.tasks, id);
    if (!task) {
      await logged('app.open-task', callService('loadTasks'));
      task = findIn(state.tasks, id);
    }
    state.selectedTaskId = task?.id ?? id;
    state.selectedTask = task;
    return switchTab('taches');
  }),
  'vantrel:open-mail': (id) => guarded(async () => {
    if (!(await switchTab('mails'))) return;
    await logged('app.open-mail', callService('selectMail', id));
  }),
  'vantrel:open-event': () => guarded(() => switchTab('pilotage')),
  'vantrel:open-accompagnants': () => {
    const school = state.schoolBoxPath;
    if (school === state.schoolBoxPath) return logged('app.open-accompagnants', callService('openAccompagnants', 'aesh'));
    return undefined;
  },
  'vantrel:open-parcours': (id) => guarded(async () => {
    if (!state.bundlesLoaded) await logged('app.open-parcours', callService('loadBundles'));
    state.tachesSelectedBundleId = id;
    return switchTab('taches');
  }),
  'vantrel:open-apc-period': (detail) => logged('app.open-apc-period', callService('openApcStudents', detail?.classId)),
  'vantrel:open-student-documents': (pupil) => guarded(async () => {
    callService('focusStudentDocuments', pupil);
    return switchTab('documents');
  }),
  'vantrel:open-documents-folder': (folder) => guarded(async () => {
    callService('focusDocumentsFolder', folder);
    return switchTab('documents');
  }),
  'vantrel:open-documents': () => guarded(() => switchTab('documents')),
  'vantrel:open-documents-forms': () => logged('app.open-documents-forms', callService('openDocumentsFormsModal')),
  'vantrel:compose-mail': (detail) => composeFrom(detail, 'app.compose-mail'),
  'vantrel:compose-attachment': (detail) => composeFrom({
    subject: detail?.subject, attachments: [...(state.composeAttachments ?? [])], draft_id: globalThis.crypto.randomUUID(),
  }, 'app.compose-attachment'),
  'vantrel:compose-closed': () => logged('app.compose-closed', openNextQueued()),
  'vantrel:open-settings': (detail, event) => {
    const navigation = switchTab('settings', { waitForRender: true, settingsSection: detail?.section });
    if (event.detail && typeof event.detail === 'object') event.detail.navigation = navigation;
    return navigation;
  },
  'vantrel:open-absences': (detail) => {
    if (detail?.section === 'team') return openAbsencesTeam();
    return guarded(() => openAbsences(detail?.classId));
  },
  'vantrel:open-accueil': () => guarded(() => switchTab('accueil')),
  'vantrel:open-mails': () => guarded(() => switchTab('mails')),
  'vantrel:open-pilotage': () => guarded(() => switchTab('pilotage')),
  'vantrel:open-taches': () => guarded(() => switchTab('taches')),
  'vantrel:messagerie-branchee': () => {
    bumpApiCacheGeneration();
    if (state.compactTab === 'accueil') return renderCenter();
    return undefined;
  },
  'vantrel:absences-changed': () => logged('app.absences', callService('refreshRollCall')),
  'vantrel:bundles-changed': async () => {
    await logged('app.bundles', Promise.all([ask('loadBundles'), ask('loadTasks')]));
    if (state.compactTab === 'pilotage') {
      callService('invalidateCalendarHub');
      await logged('app.bundles', ask('renderCalendarHub'));
    }
  },
  'vantrel:teachers-changed': async () => {
    callService('invalidateCalendarHub');
    if (state.compactTab === 'pilotage') await logged('app.teachers', ask('renderCalendarHub'));
  },
};

// ---- start -----------------------------------------------------------------------------

let started = null;

/** Starts the frame once: listeners under one signal, then the start-up routine. */
export function startShell() {
  if (started) return started.routine;
  const controller = new AbortController();
  const { signal } = controller;
  for (const [name, handler] of Object.entries(REQUESTS)) {
    win().addEventListener(name, (event) => {
      Promise.resolve(handler(event.detail, event)).catch((err) => log.error(`app.${name.replace('vantrel:', '')}`, err));
    }, { signal });
  }
  bindTabButtons(signal);
  bindTabStripHighlight(signal);
  bindAppMenu(signal);
  bindLeftToggle(signal);
  bindSearch(signal);
  doc().getElementById('navBackBtn')?.addEventListener('click', () => navigateBack(), { signal });
  doc().getElementById('navFwdBtn')?.addEventListener('click', () => navForward(), { signal });
  installKeyboard({ navigate: { back: navigateBack, forward: navForward }, signal });
  installMailUndo();
  installSchoolPaneHooks();
  setNavRestorer(restoreNavEntry);
  onNavChange(refreshBackButton);
  for (const name of ['vantrel:ecran-plein-cadre', 'vantrel:mail-detail']) win().addEventListener(name, () => refreshBackButton(), { signal });
  let wide = win().innerWidth > 1280;
  win().addEventListener('resize', () => {
    if ((win().innerWidth > 1280) !== wide) {
      wide = !wide;
      refreshBackButton();
    }
  }, { signal });
  win().addEventListener('online', () => refreshNetIndicator(true), { signal });
  win().addEventListener('offline', () => refreshNetIndicator(false), { signal });
  doc().addEventListener('inbox:changed', () => logged('app.inbox', callService('loadList', { background: true })), { signal });
  doc().addEventListener('settings:updated', async (event) => {
    const keys = Object.keys(event.detail?.items ?? event.detail ?? {});
    if (keys.some((k) => /academ|school_days|school_hours|horaires|jours/.test(k))) {
      await logged('app.settings', callService('reloadSchoolCalendarContext'));
    }
    if (await canLeaveCompose()) await switchTab(state.compactTab || 'mails');
  }, { signal });
  started = { controller, routine: startupRoutine() };
  return started.routine;
}

async function startupRoutine() {
  await Promise.all([
    logged('app.boot', callService('installDraftQueue', { log })),
    installCloseGuard().catch((err) => log.error('app.boot', err)),
  ]);
  logged('app.boot', callService('installDraftSync'));
  try {
    await Promise.all(['loadList', 'loadFolderStats', 'loadBundles', 'loadTasks', 'loadJournal'].map((n) => ask(n)));
    callService('installMailStatus');
    refreshNetIndicator();
    callService('installStuckOutboxNotice');
    callService('startInboxPolling', 15000);
    if (state.compactTab === 'accueil') await renderCenter();
    await setRightMode(state.rightMode || 'tasks');
    const idle = win().requestIdleCallback;
    const later = () => logged('app.loadList', callService('preloadDirectory'));
    if (typeof idle === 'function') idle(later, { timeout: 5000 });
    else setTimeout(later, 1500);
  } catch (err) {
    log.error('app.loadList', err);
  }
}
