// Entry that the end-to-end tests import in the real web view ("/assets/probe.js", a stable
// name). It only re-exports modules the interface already has and runs nothing by itself;
// no page loads it.
export * as native from '../core/native/index.js';
