// The window's own controls in the top bar (minimise, maximise or restore, close), and the
// document classes that follow the window's state.
import { invokeCommand } from '../../../core/commands.js';
import { isMacPlatform } from '../menu/shortcuts.js';

const win = (cmd) => invokeCommand(`plugin:window|${cmd}`, {});

async function follow(className, query) {
  const root = globalThis.document.documentElement;
  const update = async () => {
    try {
      root.classList.toggle(className, Boolean(await win(query)));
    } catch {
      // the state is a courtesy
    }
  };
  await update();
  globalThis.window.addEventListener('resize', update);
}

export async function installWindowControls() {
  if (isMacPlatform()) return;
  const doc = globalThis.document;
  doc.documentElement.classList.add('is-windows');
  doc.getElementById('winMinimize')?.addEventListener('click', () => win('minimize'));
  doc.getElementById('winMaximize')?.addEventListener('click', async () => win((await win('is_maximized')) ? 'unmaximize' : 'maximize'));
  doc.getElementById('winClose')?.addEventListener('click', () => win('close'));
  await follow('is-maximized', 'is_maximized');
}

export function trackFullscreen() {
  return follow('is-fullscreen', 'is_fullscreen');
}
