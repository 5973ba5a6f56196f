// The UI kit: safe markup builders, controls, feedback blocks and the form kit.
export * from './guards.js';
export * from './icons.js';
export * from './markup.js';
export * from './controls.js';
export * from './blocks.js';
export * from './skeleton.js';
export * from './tooltips.js';
export * from './focus.js';
export * from './bind.js';
export * from './dom.js';
export { createFormKit, epFlashInvalid, epMaskTimeInput, epParseTimeInput, timeSlots, wireEnterSubmit } from './forms.js';
export * from './dock.js';
export * from './modal.js';
export * from './dialogs.js';
export * from './wizard.js';
export * from './toast.js';
export * from './delights.js';
