// The shared logger `log`; its journal goes through the command wrappers, so a test that
// replaces the bridge (configureCommands) replaces the journal's file calls too.
import { invokeCommand } from '../commands.js';
import { createJournal } from './journal.js';
import { createLogger } from './logger.js';

export { extraWords, redactExtra, redactForLog, redactStack } from './redact.js';
export { normalizeError } from '../errors.js';
export { createLogger, LEVELS } from './logger.js';

export const log = createLogger({ journal: createJournal({ invoke: invokeCommand }) });
export const setLogListener = (fn) => log.setLogListener(fn);
