// The pupils workspace of the frame: its presentation (list header and count, detail, close
// commands, roll-call surface) and the pupils centre that chooses it for each view.
import { test, beforeEach } from 'node:test';
import assert from 'node:assert/strict';
import { Window } from 'happy-dom';
import '../scripts/nodeRawImports.mjs';

const window = new Window({ url: 'vantrel://localhost/index.html' });
globalThis.window = window;
globalThis.document = window.document;
globalThis.CustomEvent = window.CustomEvent;
const { provideServices, clearServices } = await import('../src/features/shell/services.js');
const ws = await import('../src/features/shell/schoolWorkspace.js');
const { state, resetState } = await import('../src/core/state.js');

const tick = (ms = 0) => new Promise((r) => setTimeout(r, ms));
const FRAME = `<div class="app"><div class="pane-left"><div class="right-section" data-right-mode="school"></div></div>
  <div class="pane-center"><div class="pane-stack"><div id="centerSingle"><div id="mailHeader"></div><div id="mailBody"></div></div></div></div></div>`;
const rows = (n) => Array.from({ length: n }, (_, i) => `<li data-qz-v2-row="${i + 1}"><button type="button">Élève ${i + 1}</button></li>`).join('');

beforeEach(() => {
  ws.unmountSchoolCenter();
  document.body.innerHTML = FRAME;
  clearServices();
  resetState();
  state.compactTab = 'school';
  state.mode = 'school';
  state.schoolBoxPath = '/ecoles/tilleuls';
});

test('directory presentation: list header, a count that follows the list, the context button', async () => {
  const hosts = ws.ensureSchoolWorkspace();
  let opened = 0;
  const p = ws.presentSchoolWorkspace(hosts, { title: 'CE1 A', description: 'Mme Martin', onOpenContext: () => { opened += 1; }, contextLabel: 'Informations de la classe' });
  assert.equal(hosts.root.dataset.schoolDetail, 'preview');
  assert.equal(hosts.root.dataset.schoolSurface, 'directory');
  assert.equal(hosts.pilotageHost.hidden, true);
  assert.ok(hosts.detailRoot.classList.contains('qz-v2-detail'));
  assert.ok(hosts.headerHost.classList.contains('qz-v2-header--context'));
  assert.equal(hosts.headerHost.querySelector('h2.qz-v2-header__title').textContent, 'CE1 A');
  assert.equal(hosts.headerHost.querySelector('.qz-v2-header__description').textContent, 'Mme Martin');
  assert.equal(hosts.navigationHeaderHost.hidden, true, 'no navigation header unless the detail is open');
  assert.equal(hosts.detailHeaderHost.hidden, true);
  assert.equal(p.listToolsHost, null);

  const chip = hosts.headerHost.querySelector('[data-school-count]');
  const counts = [
    ['<div class="qz-skeleton" role="status" aria-busy="true" data-qz-v2-collection-state="loading"></div>', null],
    [`<ul>${rows(1)}</ul>`, '1 élève'],
    [`<ul>${rows(3)}</ul>`, '3 élèves'],
    ['<div data-qz-v2-collection-state="error"></div>', null],
    ['<div data-qz-v2-collection-state="unavailable"></div>', null],
    ['<div data-qz-v2-collection-state="empty"></div>', '0 élèves'],
  ];
  for (const [html, text] of counts) {
    hosts.listHost.innerHTML = html;
    await tick();
    assert.deepEqual([chip.hidden, chip.textContent], [text === null, text ?? ''], html);
  }
  const context = hosts.headerHost.querySelector('[data-school-context]');
  assert.equal(context.title, 'Informations de la classe');
  assert.equal(context.disabled, false);
  context.click();
  assert.equal(opened, 1);

  // Destroy undoes it: no header, no count that still follows, no detail binding.
  p.destroy();
  assert.equal(hosts.headerHost.innerHTML, '');
  assert.equal(hosts.root.dataset.schoolDetail, undefined);
  hosts.listHost.innerHTML = `<ul>${rows(2)}</ul>`;
  await tick();
  assert.equal(chip.textContent, '0 élèves', 'the old chip no longer follows');
});

test('an open detail: close in the detail, or in the navigation header; Escape asks the same close', async () => {
  const hosts = ws.ensureSchoolWorkspace();
  let closes = 0;
  const onClose = () => { closes += 1; };
  let p = ws.presentSchoolWorkspace(hosts, { detail: 'open', title: 'Élèves', closeInDetail: true, onClose });
  const inDetail = hosts.detailHeaderHost.querySelectorAll('[data-qz-v2-close]');
  assert.equal(inDetail.length, 1);
  assert.equal(inDetail[0].getAttribute('aria-label'), 'Fermer la fiche');
  assert.equal(inDetail[0].title, 'Fermer la fiche');
  assert.equal(hosts.detailHeaderHost.hidden, false);
  assert.equal(hosts.navigationHeaderHost.hidden, true);
  assert.equal(hosts.headerHost.querySelector('[data-school-context]').disabled, true, 'the context waits while the detail is open');
  inDetail[0].click();
  await tick();
  hosts.detailRoot.dispatchEvent(new window.KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
  await tick();
  assert.equal(closes, 2);
  assert.equal(hosts.detailRoot.hidden, false, 'the owner closes the detail, never the binding');
  p.destroy();
  assert.equal(hosts.detailHeaderHost.querySelectorAll('[data-qz-v2-close]').length, 0);

  p = ws.presentSchoolWorkspace(hosts, { detail: 'open', title: 'Dispositifs', onClose });
  assert.equal(hosts.detailHeaderHost.hidden, true);
  assert.equal(hosts.navigationHeaderHost.hidden, false);
  assert.equal(hosts.navigationHeaderHost.querySelector('.qz-v2-header__title').textContent, 'Dispositifs');
  const command = hosts.navigationHeaderHost.querySelector('[data-qz-v2-command="close"]');
  assert.equal(command.textContent.trim(), 'Fermer la fiche');
  command.click();
  await tick();
  assert.equal(closes, 3);
  p.destroy();
  assert.equal(hosts.navigationHeaderHost.querySelector('[data-qz-v2-command]'), null);
  assert.throws(() => ws.presentSchoolWorkspace(hosts, { detail: 'ouvert' }), /Détail Élèves inconnu : ouvert/);
});

test('the roll-call surface: summary host shown, a list-tools slot that keeps its focus; an unmanaged header stops there', () => {
  const hosts = ws.ensureSchoolWorkspace();
  let p = ws.presentSchoolWorkspace(hosts, { detail: 'closed', title: 'Absents', pilotage: true, manageHeader: false });
  assert.equal(hosts.root.dataset.schoolSurface, 'appel');
  assert.equal(hosts.pilotageHost.hidden, false);
  assert.ok(p.listToolsHost && hosts.headerHost.contains(p.listToolsHost));
  assert.equal(hosts.headerHost.querySelector('[data-school-count]'), null);
  const field = document.createElement('input');
  p.listToolsHost.append(field);
  field.focus();
  const tools = p.listToolsHost;
  p = ws.presentSchoolWorkspace(hosts, { detail: 'open', title: 'Absents', pilotage: true });
  assert.equal(p.listToolsHost, tools, 'the focused slot moves into the new header');
  assert.equal(document.activeElement, field);
  p.destroy();
  assert.equal(hosts.pilotageHost.hidden, true);

  p = ws.presentSchoolWorkspace(hosts, { title: 'Élèves', manageHeader: false });
  assert.equal(hosts.headerHost.innerHTML, '');
  assert.equal(p.listToolsHost, null);
  p.destroy();
});

test('view options by scope and selection', () => {
  const cases = [
    [{ kind: 'school' }, {}, ['Élèves', 'Vue d’ensemble', 'preview', true, false, false]],
    [{ kind: 'school' }, { pupil: 4 }, ['Élèves', 'Vue d’ensemble', 'open', true, false, true]],
    [{ kind: 'absences' }, {}, ['Absents', 'Suivi de l’appel', 'closed', false, true, false]],
    [{ kind: 'absences' }, { pupil: 4 }, ['Absents', 'Suivi de l’appel', 'open', true, true, true]],
    [{ kind: 'class', classId: 2 }, { label: 'CE1 A' }, ['CE1 A', 'Informations de la classe', 'preview', true, false, false]],
    [{ kind: 'class', classId: 2 }, { context: true }, ['Classe', 'Informations de la classe', 'open', true, false, true]],
    [{ kind: 'device', deviceId: 'all' }, {}, ['Dispositifs', 'Dossiers et actions', 'preview', true, false, false]],
    [{ kind: 'device', deviceId: 'pap' }, { label: 'PAP', context: true }, ['PAP', 'Dossiers et actions', 'open', true, false, false]],
    [{ kind: 'evaluations' }, { context: true }, ['Évaluations nationales', 'Consulter les résultats', 'open', true, false, true]],
  ];
  for (const [scope, { pupil = null, label = '', context = false }, expected] of cases) {
    Object.assign(state, { schoolScope: scope, selectedStudentId: pupil, schoolScopeLabel: label, schoolContextOpen: context });
    const o = ws.schoolViewOptions(scope);
    assert.deepEqual([o.title, o.contextLabel, o.detail, o.manageHeader, o.pilotage, o.closeInDetail], expected, JSON.stringify([scope, pupil, label, context]));
  }
});

test('the pupils centre: each view from its area, the not-yet-available state without one, and the close back to the list', async () => {
  const calls = [];
  // Without the pupils area, the overview host says the screen is not there yet.
  await ws.renderSchoolCenter();
  assert.equal(document.querySelector('#schoolDetailBody [data-qz-v2-collection-state]').dataset.qzV2CollectionState, 'unavailable');
  assert.equal(document.querySelector('#schoolListHeader .qz-v2-header__title').textContent, 'Élèves');

  provideServices({
    renderSchoolOverview: () => calls.push('overview'),
    renderStudentDetail: (_hosts, id) => calls.push(`pupil:${id}`),
    renderClassView: (_hosts, id) => calls.push(`class:${id}`),
    pupilsLeaveGuard: (scope) => { calls.push(`guard:${scope.kind}`); return true; },
    unmountSchoolCenter: () => calls.push('unmount'),
  });
  state.selectedStudentId = 12;
  await ws.renderSchoolCenter();
  assert.deepEqual(calls, ['unmount', 'pupil:12'], 'a new key unmounts the previous centre first');
  assert.equal(document.getElementById('schoolWorkspace').dataset.schoolDetail, 'open');
  // The same pupil again keeps the presentation.
  const header = document.querySelector('#schoolListHeader .qz-v2-header__title');
  await ws.renderSchoolCenter();
  assert.equal(document.querySelector('#schoolListHeader .qz-v2-header__title'), header);

  // Close: the guard is asked, the pupil cleared, the overview drawn, the focus on the pupil's row.
  document.getElementById('schoolList').innerHTML = `<ul>${rows(12)}</ul>`;
  calls.length = 0;
  document.querySelector('#schoolDetailHeader [data-qz-v2-close]').click();
  await tick(20);
  assert.equal(state.selectedStudentId, null);
  assert.equal(state.mode, 'school');
  assert.ok(calls.includes('guard:school') && calls.includes('overview'), calls.join());
  assert.equal(document.activeElement, document.querySelector('#schoolList [data-qz-v2-row="12"]'));
  assert.equal(document.getElementById('schoolWorkspace').dataset.schoolDetail, 'preview');

  // A refusing guard keeps the pupil.
  provideServices({ pupilsLeaveGuard: () => false });
  state.selectedStudentId = 7;
  await ws.renderSchoolCenter();
  document.querySelector('#schoolDetailHeader [data-qz-v2-close]').click();
  await tick(20);
  assert.equal(state.selectedStudentId, 7);

  // A class with its context panel: "Informations de la classe" opens it; the close comes back.
  provideServices({ pupilsLeaveGuard: () => true });
  Object.assign(state, { selectedStudentId: null, schoolScope: { kind: 'class', classId: 3 }, schoolScopeLabel: 'CM2' });
  calls.length = 0;
  await ws.renderSchoolCenter();
  assert.deepEqual(calls, ['unmount', 'class:3']);
  document.querySelector('#schoolListHeader [data-school-context]').click();
  await tick(20);
  assert.equal(state.schoolContextOpen, true);
  assert.ok(document.querySelector('#schoolDetailHeader [data-qz-v2-close]'), 'a class with its context open closes in the detail');
  // Leaving the pupils centre takes its presentation away.
  ws.unmountSchoolCenter();
  assert.equal(document.getElementById('schoolListHeader').innerHTML, '');
});

const routes = await import('../src/features/shell/schoolRoutes.js');
const { REQUESTS } = await import('../src/features/shell/app.js');

test('the roll call\'s "team" navigation state from the saved one', () => {
  const at = new Date(2026, 9, 21, 14, 5);
  const cases = [
    [null, { kind: 'school' }, { day: null, period: 'PM', monthKey: null, selection: { kind: 'school' } }],
    [{ day: '2026-03-02', period: 'AM', section: 'overview', rowId: 's:4', extra: 1 }, { kind: 'absences', classId: 5 },
      { day: '2026-03-02', period: 'AM', monthKey: '2026-03', selection: { kind: 'class', classId: 5 }, extra: 1 }],
    [{ day: '2026-03-02' }, { kind: 'class', classId: 5 }, { day: '2026-03-02', period: 'PM', monthKey: '2026-03', selection: { kind: 'school' } }],
  ];
  for (const [saved, scope, expected] of cases) {
    const nav = routes.teamNavigationState(saved, scope, at);
    assert.deepEqual([nav.section, nav.temporality, nav.rowId], ['team', 'month', null]);
    assert.equal(nav.monthKey, nav.day.slice(0, 7));
    for (const [k, v] of Object.entries(expected)) if (v !== null) assert.deepEqual(nav[k], v, `${k} of ${JSON.stringify(saved)}`);
    if (expected.day === null) assert.match(nav.day, /^\d{4}-\d{2}-\d{2}$/);
  }
  assert.equal(routes.currentRollCallPeriod(new Date(2026, 0, 5, 11, 59)), 'AM');
  assert.equal(routes.currentRollCallPeriod(new Date(2026, 0, 5, 12, 0)), 'PM');
});

test('openAbsencesTeam: guard asked with the roll call, context open, team tab focused; false when refused or moved on', async () => {
  const calls = [];
  let live = null;
  provideServices({
    pupilsLeaveGuard: (scope) => { calls.push(['guard', JSON.stringify(scope)]); return true; },
    rollCallLiveNav: () => live,
    mountRollCallWorkspace: (_hosts, { navigationState }) => {
      calls.push(['mount', navigationState.section]);
      live = { ...navigationState };
    },
    focusRollCallTeam: () => calls.push(['focus']),
  });
  state.compactTab = 'mails';
  state.schoolAbsencesNav = { day: '2026-05-12', period: 'AM', section: 'overview' };
  state.selectedStudentId = 9;
  assert.equal(await REQUESTS['vantrel:open-absences']({ section: 'team' }), true);
  assert.deepEqual(calls, [['guard', '{"kind":"absences","classId":null}'], ['mount', 'team'], ['focus']]);
  assert.equal(state.compactTab, 'school');
  assert.deepEqual(state.schoolScope, { kind: 'absences', classId: null });
  assert.equal(state.schoolContextOpen, true);
  assert.equal(state.selectedStudentId, null);
  assert.deepEqual([state.schoolAbsencesNav.day, state.schoolAbsencesNav.monthKey, state.schoolAbsencesNav.section], ['2026-05-12', '2026-05', 'team']);

  // The roll call moved to another section meanwhile: no focus, false.
  calls.length = 0;
  provideServices({ mountRollCallWorkspace: () => { live = { section: 'overview' }; } });
  assert.equal(await routes.openAbsencesTeam(), false);
  assert.equal(calls.some(([c]) => c === 'focus'), false);

  // A refusing guard leaves everything where it was.
  provideServices({ pupilsLeaveGuard: () => false });
  state.compactTab = 'mails';
  state.schoolScope = { kind: 'school' };
  assert.equal(await routes.openAbsencesTeam(), false);
  assert.deepEqual([state.compactTab, state.schoolScope.kind], ['mails', 'school']);
});

test('the roll call of a class, and the team section, without the roll-call area: the host says it is not there yet', async () => {
  provideServices({ pupilsLeaveGuard: () => true });
  state.compactTab = 'accueil';
  await REQUESTS['vantrel:open-absences']({ classId: 4 });
  await tick(20);
  assert.deepEqual([state.compactTab, state.schoolScope.kind, state.schoolScope.classId, state.schoolContextOpen], ['school', 'absences', 4, false]);
  assert.equal(document.querySelector('#schoolDetailBody [data-qz-v2-collection-state]')?.dataset.qzV2CollectionState, 'unavailable');
  assert.equal(await routes.openAbsencesTeam(), true, 'the stored state says "team"');
  assert.deepEqual(state.schoolAbsencesNav.selection, { kind: 'class', classId: 4 });
  assert.equal(document.getElementById('schoolWorkspace').dataset.schoolSurface, 'appel');
});

test('follow-up devices: the view first, then the pupil of the step, unless the view moved on; a refusal forgets the request', async () => {
  const calls = [];
  let pick = null;
  provideServices({
    pupilsLeaveGuard: (scope) => { calls.push(`guard:${scope.kind}:${scope.deviceId}`); return true; },
    renderDeviceView: (_hosts, id) => { calls.push(`view:${id}`); if (pick !== null) state.selectedStudentId = pick; },
    followUpStepPupil: async (step) => { calls.push(`step:${step}`); return 31; },
    focusStudent: async (id, options) => { calls.push(`pupil:${id}:${options.tab}:${options.stepId}`); },
  });
  assert.equal(await routes.openFollowUpDevices({ stepId: 'st-7' }), true);
  assert.deepEqual(calls, ['guard:device:all', 'view:all', 'step:st-7', 'pupil:31:ebep:st-7']);
  assert.deepEqual(state.schoolScope, { kind: 'device', deviceId: 'all', stepId: null });

  calls.length = 0;
  await routes.openFollowUpDevices({ deviceId: 'pap' });
  assert.deepEqual(calls, ['guard:device:pap', 'view:pap'], 'no step, no pupil');

  // The user picked a pupil while the view loaded: the step waits for another time.
  calls.length = 0;
  pick = 12;
  await routes.openFollowUpDevices({ stepId: 'st-8' });
  assert.deepEqual(calls, ['guard:device:all', 'view:all']);
  pick = null;

  calls.length = 0;
  provideServices({ pupilsLeaveGuard: () => false });
  assert.equal(await routes.openFollowUpDevices({ stepId: 'st-9' }), false);
  provideServices({ pupilsLeaveGuard: () => true });
  await routes.openFollowUpDevices({});
  assert.ok(!calls.some((c) => c.startsWith('step:')), calls.join());

  // The pupils area receives both hooks.
  let hooks = null;
  provideServices({ setSchoolPaneHooks: (h) => { hooks = h; } });
  routes.installSchoolPaneHooks();
  assert.deepEqual(Object.keys(hooks).sort(), ['openAbsencesTeam', 'openFollowUpDevices']);
});
