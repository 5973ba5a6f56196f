// The session start, once the school's database is open: the steps in their fixed order.
// A step whose area is not there yet keeps its place and does nothing; background steps are
// started without waiting and log their own failures.
import { log } from '../../../core/log/index.js';
import { invokeCommand } from '../../../core/commands.js';
import { consumeQuarantineNotice, initDb, setting } from '../../../core/db/client.js';
import { runStartupCleanups } from '../../../core/db/startupCleanups.js';
import { runCoherenceAutoRepair } from '../../../core/db/coherenceRepair.js';
import { backfillTimeSaved } from '../../../core/db/timeSaved.js';
import { configureDelights, loadDelightsSetting, setMomentGate, delightsEnabled, toast } from '../../../shared/kit/index.js';
import { getAppVersion } from '../../../core/appVersion.js';
import { callService, service } from '../services.js';
import { hydrateSettings } from './hydrate.js';
import { autoloadBackup } from './bootAutoload.js';
import { checkAnnouncement } from './notices.js';
import { revealApp } from './reveal.js';

const errorText = (err) => String(err?.message ?? err);
const background = (promise, scope, message, level = 'warn') => {
  Promise.resolve()
    .then(() => promise())
    .catch((err) => log[level](scope, message, { error: errorText(err) }));
};
const ask = async (name, ...args) => {
  const fn = service(name);
  return fn ? fn(...args) : undefined;
};

/** The first mail synchronisation: a finisher that runs once, 500 ms and 90 s timers. */
export function firstMailSync({ showAfterMs = 500, giveUpMs = 90000 } = {}) {
  return new Promise((resolve) => {
    let done = false;
    let shown = false;
    const showTimer = setTimeout(() => {
      shown = true;
      callService('beginFirstSync');
    }, showAfterMs);
    const finish = async (result) => {
      if (done) return;
      done = true;
      clearTimeout(showTimer);
      clearTimeout(safety);
      try {
        await ask('setListRefreshDeferred', false);
      } catch (err) {
        log.warn('boot', 'rafraîchissement de la liste non relâché', { error: errorText(err) });
      }
      if (shown || result) callService('endFirstSync', typeof result?.newCount === 'number' ? result.newCount : undefined);
      if (result) {
        Promise.resolve(callService('maybeOpenPendingOptimize'))
          .catch((err) => log.warn('boot', 'optimisation dossiers différée échouée', { error: errorText(err) }));
      }
      resolve(result ?? null);
    };
    const safety = setTimeout(() => finish(null), giveUpMs);
    Promise.resolve(ask('startPeriodicSync'))
      .then((result) => finish(result ?? null), (err) => {
        log.warn('boot', '1re sync échouée (non bloquant)', { error: errorText(err) });
        finish(null);
      });
  });
}

export async function startSession() {
  callService('installIncidentCapture');                                     // 1
  await hydrateSettings();                                                    // 2
  setMomentGate(delightsEnabled);                                             // 3
  configureDelights({ readSetting: setting });
  await loadDelightsSetting();
  callService('setAfterMailConnected', async () => {                          // 4
    await hydrateSettings();
    await ask('startBackupAutoSync').catch((err) => log.warn('boot', 'sauvegarde automatique non démarrée', { error: errorText(err) }));
    await ask('startAppelMobileSync').catch((err) => log.warn('boot', 'relève appel mobile non démarrée', { error: errorText(err) }));
  });
  callService('setFirstSyncPending', !(await setting('last_sync_at')));      // 5
  background(async () => {                                                    // 6
    const db = await initDb();
    await ask('sweepSmtpOutbox', db, { waitForArchives: false });
    callService('installOutboxListeners');
    callService('installSyncNotice');
  }, 'boot', 'sweep smtp outbox au boot échoué');
  await Promise.all([ask('migrateImapPasswordToKeychain'), ask('checkDiskEncryption')]); // 7
  const lockOnLaunch = Boolean(await ask('isPinEnabled')) && Boolean(await ask('isLockOnLaunch'));
  if (lockOnLaunch) revealApp();                                              // 8
  const version = await getAppVersion();                                      // 9
  background(() => ask('pingFirstLaunchOnce', version), 'usage', 'ping de premier lancement non envoyé', 'info');
  background(() => ask('pingSchemaVersion'), 'usage', 'ping de version du schéma non envoyé', 'info');
  background(() => ask('refreshParcoursCatalog'), 'parcours', 'catalogue des parcours non rafraîchi', 'info');
  background(() => ask('refreshDeptFormsCatalog'), 'parcours', 'catalogue des formulaires non rafraîchi', 'info');
  background(() => ask('warmSchoolCalendar'), 'calendrier.boot', 'préchauffage du calendrier interrompu');
  background(() => invokeCommand('ota_healthy', {}), 'updater', "confirmation de l'interface impossible");
  await ask('initLockScreen');                                                // 10
  await autoloadBackup();                                                     // 11
  const firstRunDone = (await setting('first_run_completed')) === '1';       // 12
  if (!firstRunDone) callService('holdUpdateRestartPrompt');                  // 13
  background(() => ask('checkForAppUpdate'), 'updater', 'vérification des mises à jour interrompue'); // 14
  callService('startAppUpdateWatch');
  background(() => checkAnnouncement(), 'boot.announcement', 'annonce non vérifiée', 'info');
  if (!firstRunDone) revealApp();                                             // 15
  try {                                                                       // 16
    const chooser = Boolean(await ask('consumeSchoolChooserRequest'));
    if (chooser && firstRunDone) {
      revealApp();
      await ask('openSaveManager', {});
    }
  } catch (err) {
    log.error('boot.chooser', err);
  }
  await ask('maybeShowOnboarding');                                           // 17
  background(() => ask('installDiscoveryInvitations'), 'boot.decouverte', 'propositions indisponibles'); // 18
  if (firstRunDone) {                                                         // 19
    await runStartupCleanups();
    background(() => runCoherenceAutoRepair(), 'coherence', 'réparation de cohérence interrompue');
    background(() => ask('maybeShowOndeSyncReminder'), 'boot', 'rappel ONDE indisponible');
    try {
      const shown = await ask('ouvrirBienvenueV2');
      if (!shown) await ask('ouvrirDecouverteGuidee');
    } catch {
      // the presentations are optional
    }
    revealApp();
    await ask('setListRefreshDeferred', true);
    firstMailSync();
    await ask('ensureBackupSecret', { automatic: true })
      .catch((err) => log.warn('boot', 'amorçage du code de sauvegarde ignoré', { error: errorText(err) }));
    background(() => ask('startBackupAutoSync'), 'boot', 'sauvegarde automatique non démarrée');
    background(() => ask('discardLegacyBackupFile'), 'boot', 'ancienne sauvegarde non retirée');
    background(() => ask('startAppelMobileSync'), 'boot', 'relève appel mobile non démarrée');
  }
  revealApp();                                                                // 20
  try {                                                                       // 21
    const notice = await consumeQuarantineNotice();
    if (notice) {
      const when = new Date(notice.at).toLocaleString('fr-FR');
      const text = `Base locale corrompue (${when}) — repartie de zéro. Les mails resyncent automatiquement. Restaurez une sauvegarde si vous voulez retrouver vos autres données.`;
      toast.warn(text, { duration: 0 });
      log.warn('boot', text, { file: notice.file });
    }
  } catch (err) {
    log.warn('boot', 'quarantine notice check failed', { error: errorText(err) });
  }
  background(async () => {                                                    // 22
    await backfillTimeSaved(await initDb());
    await ask('startPresenceSignal');
  }, 'boot', 'signal de connexion non tenté', 'info');
  callService('startUsageReport');                                            // 23
  setTimeout(() => {                                                          // 24
    Promise.resolve(callService('maybeSendIncidents')).catch((err) => log.info('boot', "envoi d'incidents non tenté", { error: errorText(err) }));
  }, 30000);
}
