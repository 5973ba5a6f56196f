// The two window-level entries of the parcours hub; both load the parcours area on demand.
import { service } from './services.js';

async function hub(...args) {
  const open = service('ouvrirHubParcours');
  if (!open) throw new Error('Les parcours ne sont pas encore disponibles dans cette version.');
  return open(...args);
}

export const openHubParcours = (...args) => hub(...args);
export const openBundleLibrary = (...args) => hub(...args);
