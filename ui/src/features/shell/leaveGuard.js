// Before anything leaves the current place: the open compose and every registered piece of
// pending work are preserved first; when one cannot be, the user is told and nothing moves.
import { log } from '../../core/log/index.js';
import { pendingGuardSentinel, preservePending } from '../../core/db/timeSaved.js';
import { toast } from '../../shared/kit/index.js';
import { callService } from './services.js';

export const LEAVE_REFUSED = 'La sortie est annulée. Un travail reste à conserver.';

/** True when the page may leave the current place (work preserved), else false with a notice. */
export async function canLeaveCompose() {
  let kept = true;
  try {
    if (callService('isComposeOpen')) kept = (await callService('preserveCompose')) !== false;
    if (kept) kept = await preservePending();
  } catch (err) {
    log.error('app.leave', err);
    kept = false;
  }
  if (!kept) toast.warn(LEAVE_REFUSED);
  return kept;
}

/** True while a compose, a compose save, registered work or a send is under way. */
export function hasWorkToPreserve(extra = false) {
  return Boolean(extra || callService('isComposeOpen') || callService('isMailSending') || pendingGuardSentinel());
}
