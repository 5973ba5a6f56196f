// Putting the window back at a place of the history.
import { log } from '../../core/log/index.js';
import { state } from '../../core/state.js';
import { callService, service } from './services.js';
import { canLeaveCompose } from './leaveGuard.js';

const copy = (v) => (v && typeof v === 'object' ? JSON.parse(JSON.stringify(v)) : v ?? null);
const DEFAULT_EBEP_VIEW = Object.freeze({ search: '', classId: null, phaseFilter: null, sort: 'student-asc' });

/** Restores an entry; answers false when a guard refused before anything changed. */
export async function restoreNavEntry(entry) {
  const { switchTab } = await import('./app.js');
  if (!(await canLeaveCompose())) return false;
  const sel = entry.sel ?? {};
  const guard = service('pupilsLeaveGuard');
  const scope = entry.tab === 'school' && !sel.studentId ? sel.schoolScope ?? { kind: 'school' } : { kind: 'leave' };
  if (guard && !(await guard(scope))) return false;
  if (entry.tab === 'school') {
    state.schoolScope = copy(sel.schoolScope) ?? { kind: 'school' };
    state.schoolDirectoryView = copy(sel.schoolDirectoryView) ?? { search: '' };
    state.schoolEbepView = copy(sel.schoolEbepView) ?? { ...DEFAULT_EBEP_VIEW };
    state.schoolContextOpen = sel.schoolContextOpen === true;
    state.schoolAbsencesNav = copy(sel.schoolAbsencesNav);
    state.schoolScopeLabel = sel.schoolScopeLabel ?? '';
  }
  state.selectedStudentId = sel.studentId ?? null;
  state.selectedStudent = sel.student ?? null;
  state.studentWorkspace = sel.studentWorkspace ? { tab: 'information', stepId: null, ...copy(sel.studentWorkspace) } : null;
  state.selectedTaskId = sel.task?.id ?? null;
  state.selectedTask = sel.task ?? null;
  state.selectedJournalId = sel.journalId ?? null;
  state.selectedJournalEntry = sel.journalEntry ?? null;
  state._journalView = entry.journalView ?? null;
  if (entry.tab === 'documents') callService('setDocumentsNav', sel.docNav);
  if (sel.journalId && ['entry', 'entry-edit'].includes(entry.journalView)) {
    const found = await Promise.resolve(callService('fetchJournalEntry', sel.journalId)).catch(() => null);
    if (found || !service('fetchJournalEntry')) {
      state._journalView = 'entry';
      if (found) state.selectedJournalEntry = found;
    } else {
      state._journalView = 'new-note';
      state.selectedJournalId = null;
      state.selectedJournalEntry = null;
    }
  }
  if (entry.tab === 'pilotage') {
    if (sel.calNav?.mode) callService('setCalendarLens', sel.calNav);
    callService('invalidateCalendarHub');
  }
  if (entry.tab === 'mails' && sel.folder) {
    state.mailboxView = copy(sel.mailboxView);
    state.folder = sel.folder;
  }
  if (entry.tab === 'mails') state.selectedMail = sel.mail ?? null;
  const shown = await switchTab(entry.tab || 'mails', { settingsSection: sel.settingsSection });
  if (!shown) return true;
  try {
    if (entry.tab === 'mails' && sel.mail) await callService('selectMail', sel.mail.id);
  } catch (err) {
    log.error('nav.restore-mail', err);
  }
  try {
    if (entry.tab === 'school' && sel.studentId != null) {
      const ws = state.studentWorkspace;
      const pass = state.schoolScope?.kind === 'evaluations' || ws?.tab === 'evaluations'
        || (state.schoolScope?.kind === 'device' && state.schoolScope.deviceId === 'all' && ws?.returnPriorityStepId);
      await callService('focusStudent', sel.studentId, pass ? ws : undefined);
    }
  } catch (err) {
    log.error('nav.restore-student', err);
  }
  try {
    if (entry.tab === 'documents') await callService('renderDocuments');
  } catch (err) {
    log.error('nav.restore-documents', err);
  }
  return true;
}
