// The 27 handler maps of the action API, merged in this fixed order into one action
// table. Each area registers its map under its slot; an empty slot adds nothing. When
// two maps name the same action, the later slot's handler is kept and the merge says so.
import { log } from '../db/log.js';

export const ACTION_MAP_SLOTS = Object.freeze([
  'general',
  'mailStore',
  'taskBundles',
  'workflowDossiers',
  'tasks',
  'absences',
  'journal',
  'contacts',
  'classes',
  'schoolYears',
  'outsideStaff',
  'pupils',
  'pupilPhotos',
  'mailSending',
  'events',
  'documents',
  'spelling',
  'specialNeedsBooklets',
  'specialNeedsDocuments',
  'carePlans',
  'specialNeedsArrangements',
  'supplementaryPeriods',
  'rollCall',
  'forms',
  'mailCampaigns',
  'supportTimetable',
  'nationalEvaluations',
]);

const maps = new Map();
let table = null;

/** Copies the maps in order into one table; answers it with the names met twice. */
export function mergeActionMaps(ordered) {
  const merged = Object.create(null);
  const duplicates = [];
  for (const map of ordered) {
    for (const [name, handler] of Object.entries(map ?? {})) {
      if (name in merged && !duplicates.includes(name)) duplicates.push(name);
      merged[name] = handler;
    }
  }
  if (duplicates.length) {
    log.error('api.dispatch', `DUPLICATE HANDLER KEYS detected during merge: ${duplicates.join(', ')}`);
  }
  return merged;
}

/** Puts `handlers` (action name → handler) in its slot; the table is merged again at next use. */
export function registerActionMap(slot, handlers) {
  if (!ACTION_MAP_SLOTS.includes(slot)) throw new Error(`Carte d’actions inconnue : ${slot}`);
  maps.set(slot, handlers);
  table = null;
}

/** The merged action table. */
export function actionTable() {
  table ??= mergeActionMaps(ACTION_MAP_SLOTS.map((slot) => maps.get(slot)));
  return table;
}
