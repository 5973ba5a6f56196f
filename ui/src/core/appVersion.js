// The version the interface shows and reports: the served bundle's (ota_status ui_version)
// when it is a non-blank text, else the application's own version.
import { invokeCommand } from './commands.js';

let pending = null;

async function ask() {
  try {
    const status = await invokeCommand('ota_status', {});
    const version = typeof status?.ui_version === 'string' ? status.ui_version.trim() : '';
    if (version) return version;
  } catch {
    // the application's version below
  }
  try {
    const version = await invokeCommand('plugin:app|version', {});
    return typeof version === 'string' && version.trim() ? version.trim() : '';
  } catch {
    return '';
  }
}

/** The version text ("" when neither source answers); asked once per page while it answers. */
export function getAppVersion() {
  pending ??= ask().then((version) => {
    if (!version) pending = null;
    return version;
  });
  return pending;
}

/** Forgets the answer (tests). */
export function forgetAppVersion() {
  pending = null;
}
