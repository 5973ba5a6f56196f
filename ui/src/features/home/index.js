// What the home, the resources and the school overview give the frame: the home of the
// centre view, the resources workspace, the overview of the whole school and the mail
// readiness check. Each screen's module is loaded when first shown.
import { provideServices, service } from '../shell/services.js';
import { isMailConfigured } from './readiness.js';

// The occupation-code finder comes from the documents area; until it is there the
// resources show their failure text for it.
async function loadPcsFinder() {
  const mount = service('mountPcsOnde');
  if (!mount) throw new Error('le dictionnaire des métiers n’est pas disponible');
  return { mountPcsOnde: mount };
}

export function registerHomeArea() {
  provideServices({
    renderAccueil: async (mount) => (await import('./home.js')).renderHome(mount),
    loadRessources: async (section) => {
      const { mountRessources } = await import('../resources/view.js');
      return mountRessources(section, { loadFinder: loadPcsFinder }).ready;
    },
    renderSchoolOverview: async (target, headerTarget, tab) => (await import('../overview/overview.js')).renderSchoolOverview(target, headerTarget, tab),
    isMailConfigured,
  });
}
