// What the schools, lock and security area gives the frame: the chooser and the switch of
// school, the lock and its PIN, and the security checks of every start.
import { provideServices } from '../shell/services.js';
import { nameFromFile, openSaveManager } from './chooser.js';
import { initLockScreen, isLockOnLaunch, isPinEnabled, isScreenLocked, takeVerifiedPin } from './lock.js';
import { checkDiskEncryption, migrateImapPasswordToKeychain } from './security.js';
import {
  consumeSchoolChooserRequest, consumeSchoolSetupRequest, importBackupAsNewSave, markSchoolSetupRequested, prepareExit,
} from './switching.js';

export { registerBackgroundPause } from './pauses.js';

export function registerSchoolsArea() {
  provideServices({
    isPinEnabled,
    isLockOnLaunch,
    initLockScreen,
    isScreenLocked,
    takeVerifiedPin,
    prepareExit,
    markSchoolSetupRequested,
    consumeSchoolSetupRequest,
    migrateImapPasswordToKeychain,
    checkDiskEncryption,
    consumeSchoolChooserRequest,
    openSaveManager,
    importBackupAsNewSave,
    nameFromFile,
  });
}
