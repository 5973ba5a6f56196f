// What the onboarding, help and problem-report areas give the frame: the first run and its
// checks at start, the connection wizard, the tour of what is new, the help buoy, the
// support form and the academy catalogue.
import { provideServices } from '../shell/services.js';
import { academyCatalog } from './academies.js';
import { preparerBienvenueV2 } from './bienvenueV2.js';
import { launchConnectionWizard, maybeShowOnboarding, openExistingBackup, setAfterMailConnected, showOnboardingWizard } from './onboarding.js';
import { mountHelpBuoy } from '../help/helpBuoy.js';

export function registerOnboardingArea() {
  provideServices({
    preparerBienvenueV2,
    ouvrirBienvenueV2: async (options) => (await import('./bienvenueV2.js')).ouvrirBienvenueV2(options),
    maybeShowOnboarding,
    showOnboardingWizard,
    openExistingBackup,
    launchConnectionWizard,
    setAfterMailConnected,
    mountHelpBuoy,
    reportProblem: async (context) => (await import('../../shared/reportProblem/index.js')).reportProblem(context),
    academyCatalog,
  });
}
