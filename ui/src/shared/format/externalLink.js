// Opening an address in the system browser: the desktop shell's opener, then the shell's
// open, then a new browser window. Failures are logged under the caller's scope; it never
// fails outward.
import { invokeCommand } from '../../core/commands.js';
import { log } from '../../core/log/index.js';

const messageOf = (error) => String(error?.message ?? error);

/** Answers true when one of the three ways took the address. */
export async function openExternalLink(url, scope = 'link.open') {
  const address = String(url ?? '');
  try {
    await invokeCommand('plugin:opener|open_url', { url: address });
    return true;
  } catch (error) {
    log.warn(scope, 'ouverture par le système impossible', { error: messageOf(error) });
  }
  try {
    await invokeCommand('plugin:shell|open', { path: address });
    return true;
  } catch (error) {
    log.warn(scope, 'ouverture par le shell impossible', { error: messageOf(error) });
  }
  try {
    return Boolean(globalThis.window?.open?.(address, '_blank', 'noopener'));
  } catch (error) {
    log.warn(scope, 'ouverture dans une fenêtre impossible', { error: messageOf(error) });
    return false;
  }
}
