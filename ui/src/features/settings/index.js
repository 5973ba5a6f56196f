// What the settings area and the usage statistics give the frame: the settings workspace of
// the centre view, the opening of a section, and the usage flows of the start and of the tabs.
import { getInstallId, pingFirstLaunchOnce, pingSchemaVersion } from '../../core/usage/analytics.js';
import { countUsage, startUsageReportScheduler } from '../../core/usage/usageReport.js';
import { onAppResumed, startPresenceSignal } from '../../core/usage/presenceSignal.js';
import { provideServices } from '../shell/services.js';
import { openSettingsSection } from './sections.js';

// The centre view's settings: {open(section), dispose} once the sections are mounted.
async function loadSettingsWorkspace(host, options) {
  const { openSettingsWorkspace } = await import('./workspace.js');
  const workspace = openSettingsWorkspace(host, options);
  await workspace.ready;
  return { open: (id) => workspace.switchTab(id), dispose: () => workspace.dispose() };
}

export function registerSettingsArea() {
  provideServices({
    loadSettingsWorkspace,
    openSettingsSection,
    getInstallId,
    pingFirstLaunchOnce,
    pingSchemaVersion,
    startPresenceSignal,
    startUsageReport: () => startUsageReportScheduler(onAppResumed),
    countUse: (key, units, options) => countUsage(key, units, options),
  });
}
