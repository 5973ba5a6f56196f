// The interface side of the window's close guard: with nothing pending the window closes at
// once; otherwise the work is preserved first, and the window stays when it cannot be.
import { log } from '../../core/log/index.js';
import { invokeCommand } from '../../core/commands.js';
import { listen } from '../../core/native/index.js';
import { pendingGuardSentinel } from '../../core/db/timeSaved.js';
import { choiceModal, toastError } from '../../shared/kit/index.js';
import { callService, service } from './services.js';
import { canLeaveCompose } from './leaveGuard.js';
import { isComposeRequestSaving } from './composeRequests.js';

export const CLOSE_FAILED = 'La fermeture n’a pas pu aboutir. Vos saisies restent disponibles dans la fenêtre.';
let running = false;

const pendingNow = () => Boolean(callService('isComposeOpen') || isComposeRequestSaving() || pendingGuardSentinel());

function destroyWindow(doc) {
  doc.body.inert = true;
  return invokeCommand('plugin:window|destroy', {});
}

// Resolves when no mail is being sent any more; an abort stops listening.
function lastSendEnded(signal) {
  return new Promise((resolve) => {
    const subscribe = service('onLastSendEnded');
    if (!subscribe || !callService('isMailSending')) {
      resolve();
      return;
    }
    const stop = subscribe(resolve);
    signal.addEventListener('abort', () => {
      if (typeof stop === 'function') stop();
    }, { once: true });
  });
}

// The dialog of a close while a mail is being sent: true to go on closing, false to stay.
async function waitForSend() {
  const choice = await choiceModal({
    title: 'Envoi en cours',
    message: 'Vantrel est en train d’envoyer un mail. Si vous quittez maintenant, le message peut tout de même être envoyé.',
    cancelLabel: null,
    choices: [
      { label: 'Quitter quand même', value: 'quit', style: 'ghost' },
      { label: 'Attendre', value: 'wait', style: 'primary', busyLabel: 'Envoi en cours…', until: lastSendEnded },
    ],
  });
  return choice === 'quit' || choice === 'wait';
}

/** One close request; answers 'closed', 'kept' or 'ignored'. */
export async function handleCloseRequest(doc = globalThis.document) {
  if (running) return 'ignored';
  const sending = Boolean(callService('isMailSending'));
  if (!sending && !pendingNow()) {
    await destroyWindow(doc);
    return 'closed';
  }
  running = true;
  try {
    if (sending && !(await waitForSend())) return 'kept';
    const kept = await canLeaveCompose();
    if (!kept || pendingNow()) return 'kept';
    await destroyWindow(doc);
    return 'closed';
  } catch (err) {
    doc.body.inert = false;
    toastError(CLOSE_FAILED, err, { scope: 'app.close' });
    return 'kept';
  } finally {
    running = false;
  }
}

export async function installCloseGuard({ win = globalThis.window } = {}) {
  await listen('window:close-requested', () => {
    handleCloseRequest(win.document).catch((err) => log.error('app.close', err));
  });
  win.addEventListener('beforeunload', (event) => {
    if (!pendingNow()) return;
    event.preventDefault();
    event.returnValue = '';
  });
}
