// The background work that a change of school puts on hold: each area registers its pause
// and its resume once (mail sync, inbox polling, draft drain, backup sync, roll-call sync).
// A change pauses them all at once; when it fails, every paused activity is resumed.
import { log } from '../../core/log/index.js';

const activities = new Map();

/** Registers (or replaces) the pause and resume of one background activity; answers an unregister. */
export function registerBackgroundPause(name, { pause, resume } = {}) {
  if (typeof name !== 'string' || !name) throw new TypeError('Activité de fond : nom attendu');
  if (typeof pause !== 'function' || typeof resume !== 'function') throw new TypeError(`Activité de fond ${name} : pause et reprise attendues`);
  const entry = { pause, resume };
  activities.set(name, entry);
  return () => {
    if (activities.get(name) === entry) activities.delete(name);
  };
}

export const registeredPauses = () => [...activities.keys()];

async function runEach(kind, names) {
  await Promise.all(names.map(async (name) => {
    const entry = activities.get(name);
    if (!entry) return;
    try {
      await entry[kind]();
    } catch (err) {
      log.warn('saves.pause', kind === 'pause' ? 'pause impossible' : 'reprise impossible', { activity: name, error: String(err?.message ?? err) });
    }
  }));
}

/** Pauses every registered activity, each failure ignored; answers the names paused. */
export async function pauseBackgroundWork() {
  const names = registeredPauses();
  await runEach('pause', names);
  return names;
}

/** Resumes the given activities (those paused), each failure ignored. */
export async function resumeBackgroundWork(names = registeredPauses()) {
  await runEach('resume', names);
}

/** Forgets every registration (tests). */
export function clearBackgroundPauses() {
  activities.clear();
}
