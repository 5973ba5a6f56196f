// Lets interface modules that import "file?raw" run under Node (tests and
// developer tools): node --import ./scripts/nodeRawImports.mjs …
import { register } from 'node:module';

register('./rawImportHooks.mjs', import.meta.url);
