// What the update and incident area gives the frame: the first-run hold of the restart
// prompt, one check of both update channels and their schedule; the incident capture
// installed at start and the send attempt made once the start is over.
import { installIncidentCapture, maybeSendIncidents } from '../incidents/incidents.js';
import { provideServices } from '../shell/services.js';
import { checkForUpdates, markFirstRunPending, startUpdateSchedule } from './updater.js';

export function registerUpdatesArea() {
  provideServices({
    holdUpdateRestartPrompt: markFirstRunPending,
    checkForAppUpdate: checkForUpdates,
    startAppUpdateWatch: startUpdateSchedule,
    installIncidentCapture,
    maybeSendIncidents,
  });
}
