// The interface's one shared state record: the current tab and centre mode, the mail view,
// the compose, the selections and the identity of the open school. `schoolBoxPath` names
// the open school: every asynchronous step notes it first and drops its result when it
// changed. Screens read and write the fields directly; only the shell switches tabs.
const initial = () => ({
  compactTab: 'accueil',
  mode: 'accueil',
  rightMode: 'tasks',
  settingsSection: null,
  schoolBoxPath: '',
  trashBoxPath: '',
  mairieDomain: '',
  schoolType: null,
  accountEmail: '',
  mailNominativeEmail: '',
  schoolEmail: '',
  accountAcademy: '',
  imapHost: '',
  imapPort: 993,
  smtpHost: '',
  smtpPort: 587,
  smtpSecurity: 'starttls',
  selectedStudentId: null,
  selectedStudent: null,
  studentWorkspace: null,
  schoolScope: { kind: 'school' },
  schoolDirectoryView: { search: '' },
  schoolEbepView: { search: '', classId: null, phaseFilter: null, sort: 'student-asc' },
  schoolContextOpen: false,
  schoolAbsencesNav: null,
  schoolScopeLabel: '',
  selectedTaskId: null,
  selectedTask: null,
  selectedBundleId: null,
  tachesSelectedBundleId: null,
  bundlesLoaded: false,
  tasks: [],
  selectedJournalId: null,
  selectedJournalEntry: null,
  _journalView: null,
  _journalOpenFrom: null,
  journalEntries: [],
  eventsLoaded: false,
  calNav: null,
  docNav: null,
  q: '',
  searchAllFolders: false,
  folder: 'INBOX',
  mailboxView: null,
  mails: [],
  selectedMail: null,
  selectedMailIds: [],
  compose: null,
  composeAttachments: [],
});

export const state = initial();

/** Puts every field back to its value at page load (tests). */
export function resetState() {
  for (const key of Object.keys(state)) delete state[key];
  Object.assign(state, initial());
}
