// Entry that the end-to-end tests import in the real web view ("/assets/probe.js", a stable
// name; see tests/e2e/harness.mjs). It only re-exports modules the interface already has
// and runs nothing by itself; no page loads it. Later areas add their modules here.
export * as native from '../core/native/index.js';
export * as commands from '../core/commands.js';
export * as relay from '../core/relayFetch.js';
export * as errors from '../core/errors.js';
export * as logging from '../core/log/index.js';
export * as format from '../shared/format/index.js';
export * as kit from '../shared/kit/index.js';
export * as brand from '../shared/brand.js';
export * as db from '../core/db/client.js';
export * as dbLog from '../core/db/log.js';
export * as api from '../core/api/index.js';
export * as state from '../core/state.js';
export * as timeSaved from '../core/db/timeSaved.js';
export * as productService from '../core/productService.js';
export * as shell from '../features/shell/app.js';
export * as shellServices from '../features/shell/services.js';
export * as navHistory from '../features/shell/navHistory.js';
export * as menu from '../features/shell/menu/menuActions.js';
export * as palette from '../features/shell/menu/commandPalette.js';
export * as composeRequests from '../features/shell/composeRequests.js';
export * as bootError from '../features/shell/boot/bootError.js';
export * as fullFrame from '../features/shell/fullFrame/fullFrameKit.js';
export * as autosave from '../features/shell/fullFrame/autosave.js';
export * as notices from '../features/shell/boot/notices.js';
export * as spellcheck from '../shared/spellcheck/index.js';
export * as spellcheckEditor from '../shared/spellcheck/extension.js';
export * as spellcheckToolbar from '../shared/spellcheck/toolbar.js';
export * as spellActions from '../shared/spellcheck/dictionaryActions.js';
// A bare rich-text editor for the spell-check's tests, before the mail compose has its own.
export { Editor, Node } from '@tiptap/core';
export { default as StarterKit } from '@tiptap/starter-kit';
export * as settingsSections from '../features/settings/sections.js';
export * as settings from '../features/settings/settings.js';
export * as settingsDirection from '../features/settings/sections/direction.js';
export * as usage from '../core/usage/usageReport.js';
export * as presence from '../core/usage/presenceSignal.js';
export * as analytics from '../core/usage/analytics.js';
export * as incidents from '../features/incidents/incidents.js';
export * as onboarding from '../features/onboarding/onboarding.js';
export * as home from '../features/home/home.js';
export * as homeHero from '../features/home/hero.js';
export * as homeWeather from '../features/home/weather.js';
