// What the centre of the window shows for the current mode, and the places it records in the
// navigation history. Each screen comes from its own area through the services; a screen
// whose area is not there yet leaves the centre empty.
import { log } from '../../core/log/index.js';
import { state } from '../../core/state.js';
import { callService, service } from './services.js';
import { flushNav, recordNav } from './navHistory.js';
import { unmountSchoolCenter, renderSchoolCenter } from './schoolWorkspace.js';

const doc = () => globalThis.document;
const el = (id) => doc().getElementById(id);

const router = { lastMailId: null, returnMode: 'read', settings: null };

export function invalidateMailRender() {
  router.lastMailId = null;
}

function showHeader(shown) {
  const header = el('mailHeader');
  if (header) header.hidden = !shown;
}

// A section that is the only child of the centre body ("settingsOverlay", "ressourcesOverlay").
function overlaySection(id, label) {
  const body = el('mailBody');
  let section = doc().querySelector(`section#${id}`);
  if (!section) {
    section = doc().createElement('section');
    section.id = id;
    section.className = 'settings-workspace nav-rail-layout';
    section.setAttribute('aria-label', label);
  }
  if (body && (body.children.length !== 1 || body.firstElementChild !== section)) body.replaceChildren(section);
  return section;
}

function disposeSettings() {
  const s = router.settings;
  router.settings = null;
  try {
    s?.dispose?.();
  } catch (err) {
    log.warn('settings.workspace', 'fermeture des réglages interrompue', { error: String(err?.message ?? err) });
  }
  // Only the centre's workspace: the settings opened as a modal carry the same id.
  doc().querySelector('section#settingsOverlay')?.remove();
}

async function renderSettings() {
  showHeader(false);
  const section = overlaySection('settingsOverlay', 'Réglages');
  const school = state.schoolBoxPath;
  const current = () => state.mode === 'settings' && school === state.schoolBoxPath && section.isConnected;
  try {
    if (!router.settings || router.settings.school !== school) {
      const load = service('loadSettingsWorkspace');
      if (!load) throw new Error('Les réglages ne sont pas encore disponibles dans cette version.');
      const ready = Promise.resolve(load(section, {
        onClose: () => import('./navHistory.js').then((m) => m.navBack()),
        onSectionChange: (name) => {
          state.settingsSection = name;
          recordCenterNav();
        },
      }));
      router.settings = { school, ready, view: null, dispose: null };
      const view = await ready;
      if (router.settings?.ready === ready) {
        router.settings.view = view;
        router.settings.dispose = view?.dispose;
      }
    }
    const view = await router.settings.ready;
    if (current()) await view?.open?.(state.settingsSection || 'compte');
  } catch (err) {
    router.settings = null;
    if (!current()) return;
    section.textContent = 'Impossible de charger les réglages.';
    log.error('settings.workspace', err);
  }
}

async function renderRessources() {
  showHeader(false);
  if (el('ressourcesOverlay')) return;
  const section = overlaySection('ressourcesOverlay', 'Ressources');
  try {
    const load = service('loadRessources');
    if (!load) throw new Error('Les ressources ne sont pas encore disponibles dans cette version.');
    await load(section);
  } catch (err) {
    if (section.isConnected) section.textContent = 'Impossible de charger les ressources.';
    log.error('ressources.workspace', err);
  }
}

function renderRead() {
  const selected = state.selectedMailIds?.length ?? 0;
  const demo = Boolean(callService('isMailDemonstrationEngaged'));
  if (!state.selectedMail || selected > 1 || demo) {
    callService('closeMailOverList', { keepFocus: true });
    if (demo) return undefined;
    if (selected > 1) {
      callService('clearCenterHeader');
      const body = el('mailBody');
      if (body) {
        body.textContent = `${selected} ${selected === 1 ? 'mail sélectionné.' : 'mails sélectionnés.'} Utilisez la barre d'actions au-dessus de la liste.`;
      }
    }
    return undefined;
  }
  if (router.lastMailId === state.selectedMail.id) return undefined;
  router.lastMailId = state.selectedMail.id;
  return callService('renderMailRead', state.selectedMail);
}

/** Renders the centre for the current mode; answers the screen's render promise, or nothing. */
export function renderCenter() {
  const mode = state.mode;
  if (mode === 'compose' && callService('isComposeOpen')) return callService('renderCompose', router.returnMode);
  if (!callService('isComposeOpen')) callService('disposeComposePresentation');
  router.returnMode = mode;
  if (mode !== 'settings' || (router.settings && router.settings.school !== state.schoolBoxPath)) disposeSettings();
  if (mode !== 'ressources') el('ressourcesOverlay')?.remove();
  if (!(state.compactTab === 'school' && state.schoolScope?.kind === 'evaluations')) callService('unmountEvaluationsView');
  if (mode !== 'school' && mode !== 'school-student') unmountSchoolCenter();
  showHeader(true);
  if (mode !== 'read') callService('disposeMailRead');
  let render;
  try {
    switch (mode) {
      case 'accueil': render = callService('renderAccueil'); break;
      case 'settings': render = renderSettings(); break;
      case 'ressources': render = renderRessources(); break;
      case 'taches': showHeader(false); render = callService('renderTaches'); break;
      case 'journal':
        if (!(['entry', 'entry-edit'].includes(state._journalView) && state.selectedJournalId)) {
          state._journalView = 'new-note';
          state.selectedJournalId = null;
          state.selectedJournalEntry = null;
        }
        render = callService('renderJournalDetail');
        break;
      case 'school':
      case 'school-student': render = renderSchoolCenter(); break;
      case 'calendar': showHeader(false); break;
      case 'documents': showHeader(false); break;
      default: render = renderRead();
    }
  } catch (err) {
    log.error('app.center', err, { mode });
  }
  if (mode !== 'read') router.lastMailId = null;
  recordCenterNav();
  return render === undefined ? undefined : Promise.resolve(render).catch((err) => log.error('app.center', err, { mode }));
}

const copy = (v) => (v && typeof v === 'object' ? JSON.parse(JSON.stringify(v)) : v ?? null);

/** Records the current place in the history (nothing while composing or on the documents). */
export function recordCenterNav() {
  if (callService('isMailDiscoveryActive') || state.mode === 'compose' || state.mode === 'documents') return;
  if (state.mode === 'settings') {
    flushNav();
    recordNav({ tab: 'settings', mode: 'settings', sel: { settingsSection: state.settingsSection || 'compte' } });
    flushNav();
    return;
  }
  const tab = state.compactTab;
  const sel = {
    mail: state.selectedMail ?? null, studentId: state.selectedStudentId, student: state.selectedStudent,
    studentWorkspace: copy(state.studentWorkspace), task: state.selectedTask, journalId: state.selectedJournalId,
    journalEntry: state.selectedJournalEntry,
  };
  if (tab === 'school') {
    Object.assign(sel, {
      schoolScope: copy(state.schoolScope), schoolDirectoryView: copy(state.schoolDirectoryView),
      schoolEbepView: copy(state.schoolEbepView), schoolContextOpen: Boolean(state.schoolContextOpen),
      schoolScopeLabel: state.schoolScopeLabel,
    });
    if (el('schoolWorkspace')) sel.schoolAbsencesNav = copy(callService('rollCallLiveNav') ?? state.schoolAbsencesNav);
  }
  if (tab === 'mails') Object.assign(sel, { folder: state.folder, mailboxView: copy(state.mailboxView) });
  if (tab === 'pilotage') sel.calNav = copy(state.calNav);
  recordNav({ tab, mode: state.mode, journalView: state._journalView ?? null, sel });
}

/** Stores the roll call's live state, then records and commits the place at once. */
export function checkpointCenterNav() {
  if (state.compactTab === 'school' && el('schoolWorkspace')) {
    const live = callService('rollCallLiveNav');
    if (live) state.schoolAbsencesNav = copy(live);
  }
  recordCenterNav();
  flushNav();
}
