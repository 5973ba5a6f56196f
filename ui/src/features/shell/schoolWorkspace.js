// The pupils workspace lives half in the left pane (the list) and half in the centre (the
// detail). Its hosts are created once per page; a render holds a ticket and writes only while
// the ticket is current, so a late render of another pupil or school never lands.
import { log } from '../../core/log/index.js';
import { state } from '../../core/state.js';
import {
  applyWorkspaceDetailPresentation, bindWorkspaceDetail, bindWorkspaceHeader, clearCenterHeader, collectionStateHtml, esc,
  renderIcon, setCenterHeader,
} from '../../shared/kit/index.js';
import { callService, service } from './services.js';
import { checkpointCenterNav, recordCenterNav, renderCenter } from './center.js';

const doc = () => globalThis.document;
const HOST_IDS = Object.freeze(['schoolWorkspace', 'schoolDetail', 'schoolDetailHeader', 'schoolDetailBody', 'schoolDirectory',
  'schoolDirectoryToolbar', 'schoolAppelPilotage', 'schoolListHeader', 'schoolWorkMain', 'schoolList']);

function need(root, id) {
  const found = root.querySelector(`#${id}`);
  if (!found) throw new Error(`Hôte Élèves manquant : ${id}`);
  return found;
}

/** The hosts, or nothing while the workspace is not created. */
export function getSchoolWorkspaceHosts() {
  const d = doc();
  const root = d.getElementById('schoolWorkspace');
  if (!root) return undefined;
  const listRoot = d.getElementById('schoolDirectory');
  if (!listRoot) throw new Error('Hôte Élèves manquant : schoolDirectory');
  if (!d.querySelector('.pane-left')?.contains(listRoot) || !d.querySelector('.pane-center')?.contains(root)) {
    throw new Error('Les hôtes Élèves doivent appartenir aux panes gauche et central');
  }
  return Object.freeze({
    root, detailRoot: need(root, 'schoolDetail'), listRoot, headerHost: need(listRoot, 'schoolListHeader'),
    navigationHeaderHost: d.getElementById('mailHeader'), listHost: need(listRoot, 'schoolList'),
    toolbarHost: need(listRoot, 'schoolDirectoryToolbar'), pilotageHost: need(listRoot, 'schoolAppelPilotage'),
    detailHost: need(root, 'schoolDetailBody'), detailHeaderHost: need(root, 'schoolDetailHeader'),
  });
}

function create(tag, id, attrs = {}) {
  const node = doc().createElement(tag);
  if (id) node.id = id;
  for (const [k, v] of Object.entries(attrs)) node.setAttribute(k, v);
  return node;
}

/** Creates the hosts once (or checks the existing ones); answers getSchoolWorkspaceHosts(). */
export function ensureSchoolWorkspace({ parent = doc().getElementById('centerSingle'), listParent = doc().querySelector('.pane-left') } = {}) {
  const d = doc();
  if (!parent || !listParent) throw new Error('Conteneur Élèves manquant');
  const ws = d.getElementById('schoolWorkspace');
  const dir = d.getElementById('schoolDirectory');
  if (ws || dir) {
    if (!ws || !dir) throw new Error('Hôtes Élèves incomplets');
    if (ws.parentElement !== parent || !listParent.contains(dir)) throw new Error('L’espace Élèves appartient à un autre conteneur');
    const toolbar = need(dir, 'schoolDirectoryToolbar');
    let pilotage = d.getElementById('schoolAppelPilotage');
    if (pilotage && !toolbar.contains(pilotage)) {
      if (!dir.contains(pilotage)) throw new Error('Hôte Élèves déjà utilisé : schoolAppelPilotage');
      toolbar.append(pilotage);
    } else if (!pilotage) {
      pilotage = create('div', 'schoolAppelPilotage');
      pilotage.hidden = true;
      toolbar.append(pilotage);
    }
    for (const id of HOST_IDS) {
      if (d.querySelectorAll(`[id="${id}"]`).length !== 1) throw new Error(`Hôte Élèves dupliqué : ${id}`);
    }
    return getSchoolWorkspaceHosts();
  }
  for (const id of HOST_IDS) if (d.getElementById(id)) throw new Error(`Hôte Élèves déjà utilisé : ${id}`);
  const directory = create('div', 'schoolDirectory', { class: 'nav-rail-layout' });
  const toolbar = create('section', 'schoolDirectoryToolbar', { 'aria-label': 'Rechercher et filtrer les élèves' });
  const pilotage = create('div', 'schoolAppelPilotage');
  pilotage.hidden = true;
  toolbar.append(pilotage);
  const main = create('div', 'schoolWorkMain');
  main.append(create('div', 'schoolList', { 'data-context-list-surface': '' }));
  directory.append(toolbar, create('div', 'schoolListHeader'), main);
  const workspace = create('div', 'schoolWorkspace');
  const detail = create('div', 'schoolDetail');
  detail.append(create('div', 'schoolDetailHeader'), create('div', 'schoolDetailBody'));
  workspace.append(detail);
  const section = listParent.querySelector('.right-section[data-right-mode="school"]') ?? listParent;
  section.append(directory);
  parent.append(workspace);
  return getSchoolWorkspaceHosts();
}

/** A mount of the hosts with render tickets. */
export function createSchoolWorkspaceMount(hosts, { getWorkspace, getDetailKey } = {}) {
  if (typeof getWorkspace !== 'function' || typeof getDetailKey !== 'function') {
    throw new Error('Les identités d’école et de détail doivent être fournies');
  }
  let generation = 0;
  let disposed = false;
  const connected = () => hosts.listRoot.isConnected && hosts.root.isConnected
    && [hosts.listHost, hosts.toolbarHost, hosts.pilotageHost, hosts.detailHost, hosts.detailHeaderHost].every((h) => h.isConnected);
  const mine = new WeakSet();
  return {
    hosts,
    beginDetailRender(key) {
      if (disposed) throw new Error('Le montage Élèves est fermé');
      if (typeof key !== 'string') throw new Error('La clé du détail doit être une chaîne opaque');
      generation += 1;
      const ticket = Object.freeze({ generation, workspace: getWorkspace(), key });
      mine.add(ticket);
      return ticket;
    },
    isCurrent(ticket) {
      return Boolean(ticket) && mine.has(ticket) && !disposed && ticket.generation === generation
        && ticket.workspace === getWorkspace() && ticket.key === getDetailKey() && connected();
    },
    dispose() {
      disposed = true;
    },
  };
}

// ---- presentation ----------------------------------------------------------------------

const DETAILS = Object.freeze(['preview', 'open', 'closed']);
const presented = new WeakSet();
const CLOSE_LABEL = 'Fermer la fiche';
// States of the list in which it has no count to show.
const UNCOUNTED = new Set(['loading', 'error', 'unavailable']);

/** "<n> élève" / "<n> élèves" from the list host's rows, or null while it has none to count. */
export function pupilCountText(listHost) {
  const marker = listHost.querySelector('[data-qz-v2-collection-state]');
  if (marker && UNCOUNTED.has(marker.dataset.qzV2CollectionState)) return null;
  if (listHost.querySelector('.qz-skeleton[aria-busy="true"]')) return null;
  const n = listHost.querySelectorAll('[data-qz-v2-row]').length;
  return `${n} ${n === 1 ? 'élève' : 'élèves'}`;
}

// The count chip follows every change of the list.
function followCount(chip, listHost) {
  const refresh = () => {
    const text = pupilCountText(listHost);
    chip.textContent = text ?? '';
    chip.hidden = text === null;
  };
  refresh();
  const view = listHost.ownerDocument.defaultView;
  const observer = new view.MutationObserver(refresh);
  observer.observe(listHost, { childList: true, subtree: true, attributes: true, attributeFilter: ['data-qz-v2-collection-state', 'aria-busy'] });
  return () => observer.disconnect();
}

/**
 * Presents the hosts for one view of the pupils workspace. Options: detail ("preview", "open",
 * "closed"), title ("Élèves"), description, onOpenContext, onClose, manageHeader (true),
 * pilotage (false: the directory; true: the roll call), closeInDetail (false), contextLabel
 * ("Vue d’ensemble"). Answers {listToolsHost, destroy}.
 */
export function presentSchoolWorkspace(hosts, {
  detail = 'preview', title = 'Élèves', description, onOpenContext, onClose, manageHeader = true, pilotage = false,
  closeInDetail = false, contextLabel = 'Vue d’ensemble',
} = {}) {
  if (!DETAILS.includes(detail)) throw new TypeError(`Détail Élèves inconnu : ${detail}`);
  const d = hosts.root.ownerDocument;
  const undo = [];
  if (!presented.has(hosts.root)) {
    presented.add(hosts.root);
    applyWorkspaceDetailPresentation(hosts.detailRoot, { headerHost: hosts.detailHeaderHost, bodyHost: hosts.detailHost });
  }
  hosts.root.dataset.schoolDetail = detail;
  hosts.root.dataset.schoolSurface = pilotage ? 'appel' : 'directory';
  hosts.pilotageHost.hidden = !pilotage;
  const detailBinding = bindWorkspaceDetail(hosts.detailRoot, { controlled: true, onRequestClose: () => onClose?.() });
  undo.push(() => detailBinding.destroy());

  const nav = hosts.navigationHeaderHost;
  const navVisible = !closeInDetail && (manageHeader || pilotage) && detail === 'open';
  if (nav) nav.hidden = !navVisible;

  hosts.detailHeaderHost.querySelectorAll('[data-school-close]').forEach((b) => b.remove());
  if (closeInDetail) {
    const close = d.createElement('button');
    close.type = 'button';
    close.className = 'qz-v2-detail__close';
    close.dataset.qzV2Close = '';
    close.dataset.schoolClose = '';
    close.setAttribute('aria-label', CLOSE_LABEL);
    close.title = CLOSE_LABEL;
    close.innerHTML = renderIcon('close');
    hosts.detailHeaderHost.append(close);
    hosts.detailHeaderHost.hidden = false;
    undo.push(() => close.remove());
  } else {
    hosts.detailHeaderHost.hidden = true;
  }

  let listToolsHost = null;
  if (manageHeader || pilotage) {
    // The list tools keep the focus across a new presentation: the same slot moves over.
    const previousTools = hosts.headerHost.querySelector('[data-school-list-tools]');
    const hadFocus = Boolean(previousTools?.contains(d.activeElement));
    const focused = hadFocus ? d.activeElement : null;
    const tail = pilotage
      ? '<div class="school-list-tools" data-school-list-tools></div>'
      : `<span class="chip school-count-chip" data-school-count hidden></span>`
        + `<button type="button" class="qz-v2-command" data-school-context title="${esc(contextLabel)}"${detail === 'open' ? ' disabled' : ''}>`
        + `<span class="qz-v2-command__text"><span class="qz-v2-command__label">${esc(contextLabel)}</span></span></button>`;
    setCenterHeader({ target: hosts.headerHost, appearance: 'workspace-v2', density: 'context', titleLevel: 2, title, subtitle: description, actionsHtml: tail });
    undo.push(() => clearCenterHeader(hosts.headerHost));
    if (pilotage) {
      listToolsHost = hosts.headerHost.querySelector('[data-school-list-tools]');
      if (hadFocus && previousTools) {
        listToolsHost.replaceWith(previousTools);
        listToolsHost = previousTools;
        focused?.focus?.({ preventScroll: true });
      }
    } else {
      undo.push(followCount(hosts.headerHost.querySelector('[data-school-count]'), hosts.listHost));
      const button = hosts.headerHost.querySelector('[data-school-context]');
      const open = () => onOpenContext?.();
      button.addEventListener('click', open);
      undo.push(() => button.removeEventListener('click', open));
    }
  }

  if (nav && navVisible) {
    setCenterHeader({ target: nav, appearance: 'workspace-v2', title, commands: [{ id: 'close', label: CLOSE_LABEL, iconName: 'close' }] });
    const binding = bindWorkspaceHeader(nav, { onCommand: (id) => (id === 'close' ? onClose?.() : undefined) });
    undo.push(() => {
      binding.destroy();
      clearCenterHeader(nav);
    });
  }

  let destroyed = false;
  return {
    listToolsHost,
    destroy() {
      if (destroyed) return;
      destroyed = true;
      for (const step of undo.reverse()) step();
      delete hosts.root.dataset.schoolDetail;
      delete hosts.root.dataset.schoolSurface;
      hosts.pilotageHost.hidden = true;
    },
  };
}

// ---- the pupils centre -----------------------------------------------------------------

const centre = { key: null, presentation: null, rollCallMounted: false };

/** The identity of the pupils centre: school, scope, class, device, pupil selected outside the roll call. */
export function schoolCenterKey() {
  const scope = state.schoolScope ?? { kind: 'school' };
  const pupil = scope.kind !== 'absences' && state.selectedStudentId != null;
  return [state.schoolBoxPath, scope.kind, scope.classId ?? '', scope.deviceId ?? '', pupil ? '1' : '0'].join('|');
}

function destroyPresentation() {
  const p = centre.presentation;
  centre.presentation = null;
  p?.destroy();
}

/** Leaves the pupils centre: the roll call's place is kept, its views and its header presentation disposed. */
export function unmountSchoolCenter() {
  destroyPresentation();
  if (centre.key === null) return;
  centre.key = null;
  if (centre.rollCallMounted) {
    const live = callService('rollCallLiveNav');
    if (live) state.schoolAbsencesNav = JSON.parse(JSON.stringify(live));
  }
  centre.rollCallMounted = false;
  callService('unmountSchoolCenter');
  callService('unmountEvaluationsView');
}

export const SCHOOL_TITLES = Object.freeze({ absences: 'Absents', evaluations: 'Évaluations nationales' });
const CONTEXT_LABELS = Object.freeze({
  evaluations: 'Consulter les résultats', absences: 'Suivi de l’appel', class: 'Informations de la classe', device: 'Dossiers et actions',
});

/** Title, context label, detail and header options of the current pupils view. */
export function schoolViewOptions(scope = state.schoolScope ?? { kind: 'school' }) {
  const pupil = state.selectedStudentId != null;
  const rollCall = scope.kind === 'absences';
  let title = 'Élèves';
  if (rollCall) title = SCHOOL_TITLES.absences;
  else if (scope.kind === 'class') title = state.schoolScopeLabel || 'Classe';
  else if (scope.kind === 'device') title = state.schoolScopeLabel || 'Dispositifs';
  else if (scope.kind === 'evaluations') title = SCHOOL_TITLES.evaluations;
  let detail = 'preview';
  if (pupil || state.schoolContextOpen) detail = 'open';
  else if (rollCall) detail = 'closed';
  return {
    title,
    contextLabel: CONTEXT_LABELS[scope.kind] ?? 'Vue d’ensemble',
    detail,
    manageHeader: !(rollCall && !pupil),
    pilotage: rollCall,
    closeInDetail: pupil || (['class', 'evaluations'].includes(scope.kind) && Boolean(state.schoolContextOpen)),
  };
}

// The screen of a later area that is not there yet: its host says so.
function unavailable(host) {
  host.innerHTML = collectionStateHtml('unavailable', { text: 'Cet écran n’est pas encore disponible dans cette version.' });
}

async function renderService(name, host, ...args) {
  const fn = service(name);
  if (!fn) {
    unavailable(host);
    return undefined;
  }
  return fn(...args);
}

function focusFirst(...targets) {
  for (const target of targets) {
    if (target?.isConnected && typeof target.focus === 'function') {
      target.focus({ preventScroll: false });
      return target;
    }
  }
  return null;
}

async function closeSchoolDetail(hosts, render) {
  const scope = state.schoolScope ?? { kind: 'school' };
  const shown = state.selectedStudentId;
  if (scope.kind === 'absences' && shown == null) {
    checkpointCenterNav();
    callService('closeRollCallDetail');
  } else {
    const guard = service('pupilsLeaveGuard');
    if (guard && !(await guard(scope))) return false;
    checkpointCenterNav();
  }
  const toStep = scope.kind === 'device' && scope.stepId != null;
  state.selectedStudentId = null;
  state.selectedStudent = null;
  state.mode = 'school';
  state.schoolContextOpen = toStep;
  await render();
  const d = hosts.root.ownerDocument;
  const byAttr = (root, name, value) => (value == null ? null : root.querySelector(`[${name}="${String(value).replace(/["\\]/g, '\\$&')}"]`));
  if (toStep) {
    focusFirst(byAttr(d, 'data-step-id', scope.stepId), d.querySelector('[data-qz-v2-command="configure-followups"]'));
  } else {
    focusFirst(byAttr(hosts.listHost, 'data-qz-v2-row', shown), d.getElementById('schoolSearchQ'));
  }
  return true;
}

async function openSchoolContext(render) {
  checkpointCenterNav();
  state.schoolContextOpen = true;
  await render();
}

/** The pupils centre: its header presentation, then the pupil, the roll call or the scope's view. */
export async function renderSchoolCenter() {
  let hosts;
  try {
    hosts = ensureSchoolWorkspace();
  } catch (err) {
    log.error('app.school', err);
    return;
  }
  const key = schoolCenterKey();
  if (centre.key !== null && centre.key !== key) unmountSchoolCenter();
  const sameKey = centre.key === key;
  centre.key = key;
  const school = state.schoolBoxPath;
  const current = () => school === state.schoolBoxPath && state.compactTab === 'school' && centre.key === key;
  const scope = state.schoolScope ?? { kind: 'school' };
  const options = schoolViewOptions(scope);
  const pupil = state.selectedStudentId != null;
  const rerender = () => renderCenter();

  if (sameKey && pupil && scope.kind !== 'absences' && centre.presentation?.title === options.title) {
    if (hosts.navigationHeaderHost) hosts.navigationHeaderHost.hidden = true;
  } else {
    destroyPresentation();
    const presentation = presentSchoolWorkspace(hosts, {
      ...options,
      onClose: () => closeSchoolDetail(hosts, rerender).catch((err) => log.error('app.school', err)),
      onOpenContext: () => openSchoolContext(rerender).catch((err) => log.error('app.school', err)),
    });
    centre.presentation = { ...presentation, title: options.title };
  }
  if (!current()) return;

  if (pupil && (scope.kind !== 'absences' || centre.rollCallMounted)) {
    await renderService('renderStudentDetail', hosts.detailHost, hosts, state.selectedStudentId);
    return;
  }
  if (scope.kind === 'absences') {
    await renderService('mountRollCallWorkspace', hosts.detailHost, hosts, {
      listToolsHost: centre.presentation?.listToolsHost ?? null,
      navigationState: state.schoolAbsencesNav,
      onStudentSelected: (id) => callService('focusStudent', id, { tab: 'absences', preserveAbsenceScope: true }),
      onDetailChange: (detail) => {
        if (!current()) return;
        if (DETAILS.includes(detail)) hosts.root.dataset.schoolDetail = detail;
        const live = callService('rollCallLiveNav');
        if (live) state.schoolAbsencesNav = JSON.parse(JSON.stringify(live));
        recordCenterNav();
      },
    });
    if (!current()) return;
    centre.rollCallMounted = Boolean(service('mountRollCallWorkspace'));
    callService('applyDirectorySearch', state.schoolDirectoryView);
    return;
  }
  if (scope.kind === 'evaluations') {
    if (current()) await renderService('mountEvaluationsView', hosts.detailHost, hosts, scope);
    return;
  }
  if (scope.kind === 'class') await renderService('renderClassView', hosts.detailHost, hosts, scope.classId);
  else if (scope.kind === 'device') await renderService('renderDeviceView', hosts.detailHost, hosts, scope.deviceId);
  else await renderService('renderSchoolOverview', hosts.detailHost, hosts);
}
