// Lifting the splash: once, and the frame becomes usable.
import { callService } from '../services.js';
import { markBoot } from './marks.js';
import { hideSplash } from './splash.js';

let revealed = false;

/** The first call marks "first-render", hides the splash and mounts the help buoy. */
export function revealApp() {
  if (revealed) return false;
  revealed = true;
  markFirstRender();
  callService('mountHelpBuoy');
  return true;
}

export function markFirstRender() {
  markBoot('first-render');
  hideSplash();
}
