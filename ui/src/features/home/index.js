// What the home, the resources and the school overview give the frame: the home of the
// centre view, the resources workspace, the overview of the whole school and the mail
// readiness check. Each screen's module is loaded when first shown.
import { provideServices } from '../shell/services.js';
import { isMailConfigured } from './readiness.js';

export function registerHomeArea() {
  provideServices({
    renderAccueil: async (mount) => (await import('./home.js')).renderHome(mount),
    loadRessources: async (section) => {
      const { mountRessources } = await import('../resources/view.js');
      return mountRessources(section).ready;
    },
    renderSchoolOverview: async (target, headerTarget, tab) => (await import('../overview/overview.js')).renderSchoolOverview(target, headerTarget, tab),
    isMailConfigured,
  });
}
