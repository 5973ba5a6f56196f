// What the frame asks of the areas that live beside it (mail, pupils, schools and lock,
// backups, onboarding, updates, usage, documents, calendar…). Each area provides its
// functions here when it is loaded; the boot and the shell call them by name. A name that
// no area provides yet is simply absent: its step keeps its place and does nothing.
// Names are a fixed list, so that a misspelt provider or caller fails at once.
export const SERVICE_NAMES = Object.freeze([
  // schools, lock and security
  'isPinEnabled', 'isLockOnLaunch', 'initLockScreen', 'isScreenLocked', 'takeVerifiedPin', 'prepareExit',
  'markSchoolSetupRequested', 'consumeSchoolSetupRequest',
  'migrateImapPasswordToKeychain', 'checkDiskEncryption', 'consumeSchoolChooserRequest', 'openSaveManager',
  'importBackupAsNewSave', 'nameFromFile',
  // mail
  'academyCatalog', 'normalizeSchoolBoxPath', 'guessSchoolType', 'setFirstSyncPending', 'sweepSmtpOutbox',
  'installOutboxListeners', 'installSyncNotice', 'installSentNotArchivedWarning', 'startPeriodicSync',
  'beginFirstSync', 'endFirstSync', 'ensureQuarantineFolder', 'setListRefreshDeferred', 'maybeOpenPendingOptimize', 'loadList',
  'loadFolderStats', 'refreshSearchScope', 'installMailStatus', 'startInboxPolling', 'installStuckOutboxNotice',
  'selectMail', 'closeMailOverList', 'isMailOverList', 'isMailDemonstrationEngaged', 'clearCenterHeader', 'renderMailRead', 'disposeMailRead', 'openCompose',
  'openBlankCompose', 'isComposeOpen', 'isComposeMinimized', 'closeComposeKeepingDraft', 'preserveCompose',
  'renderCompose', 'disposeComposePresentation', 'isMailSending', 'onLastSendEnded', 'saveDraftDurable',
  'offerMailExternalFallback', 'isMailConfigured', 'openContactBook', 'openUnsubscribeManager',
  'pushMailChanges', 'pickMoveTarget', 'manualSync', 'mailContextActions', 'installMailKeyboard',
  'installDraftQueue', 'installDraftSync', 'isMailDiscoveryActive', 'offerMailDemonstration',
  // pupils, roll call, special needs, evaluations
  'focusStudent', 'pupilsLeaveGuard', 'renderSchoolPane', 'preloadDirectory', 'renderStudentDetail',
  'renderSchoolOverview', 'renderClassView', 'renderDeviceView', 'mountRollCallWorkspace',
  'rollCallLiveNav', 'closeRollCallDetail', 'applyDirectorySearch', 'setSchoolPaneHooks', 'followUpStepPupil', 'unmountSchoolCenter', 'mountEvaluationsView',
  'unmountEvaluationsView', 'refreshRollCall', 'focusRollCallTeam', 'openApcStudents', 'openAccompagnants',
  // tasks, dossiers, journal, calendar, documents
  'loadTasks', 'loadBundles', 'renderTaches', 'openTaskCreateFromShortcut', 'loadJournal', 'renderJournalDetail',
  'revealJournalEntry', 'fetchJournalEntry', 'openNewJournalEntry', 'openMeetingReportFromEntry',
  'renderCalendarHub', 'invalidateCalendarHub', 'resetCalendarLens', 'setCalendarLens', 'openEventCreate',
  'warmSchoolCalendar', 'reloadSchoolCalendarContext', 'renderDocuments', 'focusStudentDocuments',
  'focusDocumentsFolder', 'setDocumentsNav', 'openDocumentsFormsModal', 'openPdfViewer',
  'migrateAttachmentsToFiles', 'collectOrphanAttachments', 'sweepOrphanPhotos', 'backfillStudentPhotoBanners',
  'maybeShowOndeSyncReminder', 'refreshParcoursCatalog', 'refreshDeptFormsCatalog', 'deptFormTemplateSha',
  'ouvrirHubParcours',
  // backups
  'startBackupAutoSync', 'startAppelMobileSync', 'ensureBackupSecret', 'discardLegacyBackupFile',
  'importBackupWithPrompt', 'askBackupCode', 'exportSchoolCopy',
  'triggerBackupNow', 'clearAuthFailureNotices',
  'importBackupWithPrompt', 'askBackupCode', 'exportSchoolCopy', 'promptBackupSecret',
  // home, onboarding, tours, help, settings, resources, problem report
  'renderAccueil', 'preparerBienvenueV2', 'ouvrirBienvenueV2', 'ouvrirDecouverteGuidee', 'maybeShowOnboarding',
  'showOnboardingWizard', 'openExistingBackup', 'launchConnectionWizard',
  'installDiscoveryInvitations', 'setAfterMailConnected', 'mountHelpBuoy', 'loadSettingsWorkspace',
  'openSettingsSection', 'loadRessources', 'reportProblem',
  // updates, incidents, usage
  'installIncidentCapture', 'maybeSendIncidents', 'holdUpdateRestartPrompt', 'checkForAppUpdate',
  'startAppUpdateWatch', 'pingFirstLaunchOnce', 'pingSchemaVersion', 'startPresenceSignal',
  'startUsageReport', 'countUse', 'getInstallId',
  // what the home and the school overview read of the calendar, photo and backup areas
  'loadSchoolCalendar', 'ensureEventsWindow', 'installPhotoFallback', 'photoRoot', 'hasBackupSecret', 'mountPcsOnde',
]);

const known = new Set(SERVICE_NAMES);
const provided = new Map();

function check(name) {
  if (!known.has(name)) throw new TypeError(`Service inconnu : ${name}`);
}

/** Provides each function of `functions` (name → function) under its name. */
export function provideServices(functions) {
  for (const [name, fn] of Object.entries(functions ?? {})) {
    check(name);
    if (typeof fn !== 'function') throw new TypeError(`Service ${name} : fonction attendue`);
    provided.set(name, fn);
  }
}

/** The provided function, or null while no area provides it. */
export function service(name) {
  check(name);
  return provided.get(name) ?? null;
}

/** Calls the service when it is there; answers its result, else undefined. */
export function callService(name, ...args) {
  const fn = service(name);
  return fn ? fn(...args) : undefined;
}

/** Forgets every provided function (tests). */
export function clearServices() {
  provided.clear();
}
