// Clipboard access: the desktop shell's clipboard first, the web clipboard as fallback.
import { invokeCommand } from '../../core/commands.js';
import { log } from '../../core/log/index.js';

const messageOf = (error) => String(error?.message ?? error);

export async function copyText(value) {
  const text = String(value ?? '');
  try {
    await invokeCommand('plugin:clipboard-manager|write_text', { text });
    return true;
  } catch (error) {
    log.warn('clipboard', 'plugin writeText failed, fallback navigator', { error: messageOf(error) });
  }
  try {
    await globalThis.navigator.clipboard.writeText(text);
    return true;
  } catch (error) {
    log.warn('clipboard', 'navigator.clipboard.writeText failed', { error: messageOf(error) });
    return false;
  }
}

export async function readText() {
  try {
    const text = await invokeCommand('plugin:clipboard-manager|read_text', {});
    return typeof text === 'string' ? text : null;
  } catch (error) {
    log.warn('clipboard', 'plugin readText failed, fallback navigator', { error: messageOf(error) });
  }
  try {
    return await globalThis.navigator.clipboard.readText();
  } catch (error) {
    log.warn('clipboard', 'navigator.clipboard.readText failed', { error: messageOf(error) });
    return null;
  }
}
