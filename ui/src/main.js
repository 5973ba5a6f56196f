// The boot entry: the splash first, the frame's listeners, then the school's database and
// the session start behind the splash. A failed start shows its error screen.
import { startSplashMessages, showSplash } from './features/shell/boot/splash.js';
import { startShell } from './features/shell/app.js';
import { installMenuListeners } from './features/shell/menu/menuActions.js';
import { installContextMenu } from './features/shell/menu/contextMenu.js';
import { openHubParcours, openBundleLibrary } from './features/shell/parcoursHooks.js';
import { log } from './core/log/index.js';
import { configureCommands, invokeCommand } from './core/commands.js';
import { initDb, setting } from './core/db/client.js';
import { syncAppVersionSetting } from './core/db/schema.js';
import { getAppVersion } from './core/appVersion.js';
import { installDateFieldUpgrade, watchSelects } from './shared/kit/index.js';
import { callService } from './features/shell/services.js';
import { markBoot, dumpBootMarks, logBootCascade } from './features/shell/boot/marks.js';
import { RECLAIM_MESSAGE, reclaimDatabaseSpace, wantsReclaim } from './features/shell/boot/reclaim.js';
import { showBootError, bootErrorTexts } from './features/shell/boot/bootError.js';
import { startSession } from './features/shell/boot/session.js';
import { markFirstRender } from './features/shell/boot/reveal.js';
import { installWindowControls, trackFullscreen } from './features/shell/boot/windowControls.js';
import { publishLegacyImporter } from './core/db/legacyImport.js';
import { registerActionMap } from './core/api/index.js';
import { SPELL_ACTION_HANDLERS } from './shared/spellcheck/dictionaryActions.js';
import { registerSettingsArea } from './features/settings/index.js';
import { registerUpdatesArea } from './features/updates/index.js';
import { registerOnboardingArea } from './features/onboarding/index.js';
import { registerHomeArea } from './features/home/index.js';
import { registerSchoolsArea } from './features/schools/index.js';

const root = document.documentElement;
const setStage = (stage) => {
  window.__vantrelBoot.stage = stage;
  root.dataset.boot = stage;
};

// 1. the splash, 2. the frame with its areas, 3. the menus.
startSplashMessages();
setStage('module');
registerSettingsArea();
registerUpdatesArea();
registerOnboardingArea();
registerHomeArea();
registerSchoolsArea();
startShell();
installMenuListeners();

// 4. once for the page.
markBoot('app:start');
window.__dumpBootMarks = dumpBootMarks;
configureCommands({ readSetting: setting });
registerActionMap('spelling', SPELL_ACTION_HANDLERS);
installContextMenu();
watchSelects();
installDateFieldUpgrade();
window.openHubParcours = openHubParcours;
window.openBundleLibrary = openBundleLibrary;
// The developer's importer of an older installation, for the web inspector.
publishLegacyImporter(window);
document.addEventListener('securitypolicyviolation', (e) => {
  log.error('csp', new Error('CSP violation'), {
    directive: e.violatedDirective, blockedURI: e.blockedURI, sourceFile: e.sourceFile, lineNumber: e.lineNumber,
    columnNumber: e.columnNumber, disposition: e.disposition, originalPolicy: String(e.originalPolicy ?? '').slice(0, 200),
  });
});
window.addEventListener('error', (e) => {
  log.error('uncaught', e.error ?? new Error(String(e.message)), { source: e.filename, line: e.lineno, col: e.colno });
});
window.addEventListener('unhandledrejection', (e) => {
  const reason = e.reason instanceof Error ? e.reason : new Error(String(e.reason));
  log.error('unhandled.promise', reason);
});

// 5.
installWindowControls().catch((err) => log.error('win-controls', err));
callService('installSentNotArchivedWarning');

// 6. the database chain.
async function boot() {
  const db = await initDb();
  markBoot('db:open');
  await Promise.resolve(callService('preparerBienvenueV2', db)).catch(() => {});
  try {
    await syncAppVersionSetting(db, await getAppVersion());
  } catch {
    // the version is stored again at the next start
  }
  markBoot('schema:applied');
  if (await wantsReclaim(db)) {
    showSplash(RECLAIM_MESSAGE);
    await reclaimDatabaseSpace(db);
    showSplash();
  }
  Promise.resolve()
    .then(() => callService('migrateAttachmentsToFiles', db))
    .then(() => callService('collectOrphanAttachments', db.path))
    .catch(() => {});
  await startSession();
  markBoot('user-ready');
  logBootCascade();
  setStage('ready');
  trackFullscreen().catch((err) => log.warn('win-controls', 'plein écran non suivi', { error: String(err?.message ?? err) }));
}

boot().catch((err) => {
  log.error('boot', err, { detail: 'DB init failed' });
  markFirstRender();
  showBootError(err, bootErrorTexts(err));
  setStage('error');
});

// The native side's version, for the diagnostics of a failed start.
invokeCommand('plugin:app|version', {}).then((v) => { window.__vantrelBoot.version = v; }, () => {});
