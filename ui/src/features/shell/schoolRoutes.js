// The ways into a pupils view that other screens ask for: the roll call (its "team" section
// included) and the special-needs follow-up devices. Each asks the pupils leave guard with
// the scope it is going to, then sets that scope and shows the "Élèves" tab; the pupils area
// receives the last two as its hooks.
import { state } from '../../core/state.js';
import { todayText } from '../../core/api/schoolYearDates.js';
import { callService } from './services.js';
import { switchTab } from './app.js';

/** The half-day of the school day at `now`: "AM" before noon, else "PM". */
export function currentRollCallPeriod(now = new Date()) {
  return now.getHours() < 12 ? 'AM' : 'PM';
}

/**
 * Shows the "Élèves" tab on `scope`: the guard is asked with it, then `prepare` runs with
 * the context panel set to `contextOpen` and no pupil selected. Answers switchTab's answer.
 */
export function showSchoolScope(scope, { contextOpen = false, prepare, waitForRender = true } = {}) {
  return switchTab('school', {
    waitForRender,
    schoolScope: scope,
    prepareSchool: () => {
      state.schoolContextOpen = contextOpen;
      state.schoolScope = scope;
      state.selectedStudentId = null;
      state.selectedStudent = null;
      prepare?.();
    },
  });
}

/** The roll call of a class (or the whole school). */
export function openAbsences(classId = null) {
  return showSchoolScope({ kind: 'absences', classId: classId ?? null }, { waitForRender: false });
}

/** The roll-call navigation state that opens its "team" section on the saved day. */
export function teamNavigationState(saved = state.schoolAbsencesNav, scope = state.schoolScope, now = new Date()) {
  const day = typeof saved?.day === 'string' && saved.day ? saved.day : todayText();
  const classId = scope?.kind === 'absences' ? scope.classId ?? null : null;
  return {
    ...(saved ?? {}),
    day,
    period: saved?.period || currentRollCallPeriod(now),
    monthKey: day.slice(0, 7),
    selection: classId == null ? { kind: 'school' } : { kind: 'class', classId },
    section: 'team',
    temporality: 'month',
    rowId: null,
  };
}

/** The roll call's "team" section; answers true once its tab has the focus. */
export async function openAbsencesTeam() {
  const school = state.schoolBoxPath;
  const nav = teamNavigationState();
  const classId = nav.selection.kind === 'class' ? nav.selection.classId : null;
  const shown = await showSchoolScope({ kind: 'absences', classId }, {
    contextOpen: true,
    prepare: () => {
      state.schoolAbsencesNav = nav;
    },
  });
  const live = callService('rollCallLiveNav') ?? state.schoolAbsencesNav;
  if (!shown || school !== state.schoolBoxPath || state.compactTab !== 'school' || live?.section !== 'team') return false;
  callService('focusRollCallTeam');
  return true;
}

let devicesRequest = null;

/**
 * The follow-up devices view ("all" devices unless one is asked); with a step, the pupil of
 * that step's occurrence is then opened on its follow-up tab at that step, when nothing
 * changed meanwhile. Answers true when the view was shown.
 */
export async function openFollowUpDevices({ deviceId, stepId } = {}) {
  const school = state.schoolBoxPath;
  const scope = { kind: 'device', deviceId: deviceId ?? 'all', stepId: null };
  const request = { stepId: stepId ?? null };
  const shown = await showSchoolScope(scope, {
    prepare: () => {
      devicesRequest = request;
    },
  });
  if (devicesRequest !== request) return shown;
  devicesRequest = null;
  if (!shown || request.stepId === null) return shown;
  const unchanged = () => state.compactTab === 'school' && state.schoolBoxPath === school && state.schoolScope === scope
    && state.selectedStudentId == null;
  if (!unchanged()) return shown;
  const pupil = await callService('followUpStepPupil', request.stepId);
  if (pupil == null || !unchanged()) return shown;
  await callService('focusStudent', pupil, { tab: 'ebep', stepId: request.stepId });
  return shown;
}

/** Hands the two hooks to the pupils area. */
export function installSchoolPaneHooks() {
  callService('setSchoolPaneHooks', { openAbsencesTeam, openFollowUpDevices });
}
