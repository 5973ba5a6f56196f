// The pupils workspace lives half in the left pane (the list) and half in the centre (the
// detail). Its hosts are created once per page; a render holds a ticket and writes only while
// the ticket is current, so a late render of another pupil or school never lands.
import { log } from '../../core/log/index.js';
import { state } from '../../core/state.js';
import { callService } from './services.js';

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

const centre = { key: null };

/** The identity of the pupils centre: school, scope, class, device, pupil selected outside the roll call. */
export function schoolCenterKey() {
  const scope = state.schoolScope ?? { kind: 'school' };
  const pupil = scope.kind !== 'absences' && state.selectedStudentId != null;
  return [state.schoolBoxPath, scope.kind, scope.classId ?? '', scope.deviceId ?? '', pupil ? '1' : '0'].join('|');
}

export function unmountSchoolCenter() {
  if (centre.key === null) return;
  centre.key = null;
  callService('unmountSchoolCenter');
}

export const SCHOOL_TITLES = Object.freeze({ absences: 'Absents', evaluations: 'Évaluations nationales' });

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
  centre.key = key;
  const scope = state.schoolScope ?? { kind: 'school' };
  if (state.selectedStudentId != null && (scope.kind !== 'absences')) {
    await callService('renderStudentDetail', hosts, state.selectedStudentId);
    return;
  }
  if (scope.kind === 'absences') await callService('mountRollCallWorkspace', hosts);
  else if (scope.kind === 'evaluations') await callService('mountEvaluationsView', hosts);
  else if (scope.kind === 'class') await callService('renderClassView', hosts, scope.classId);
  else if (scope.kind === 'device') await callService('renderDeviceView', hosts, scope.deviceId);
  else await callService('renderSchoolOverview', hosts);
}
