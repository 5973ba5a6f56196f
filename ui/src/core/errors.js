// The small error vocabulary shared by the logger, the command wrappers and the screens.

export const SHOWCASE_OFFLINE_CODE = 'SHOWCASE_DB_OFFLINE';
export const SHOWCASE_OFFLINE_MESSAGE = 'Base de démonstration : aucun envoi réel, la messagerie reste hors ligne.';

export class AppError extends Error {
  constructor({ message, code, userMessage, cause, context } = {}) {
    super(message, cause === undefined ? undefined : { cause });
    this.name = 'AppError';
    this.code = code;
    this.userMessage = userMessage;
    if (cause !== undefined) this.cause = cause;
    if (context !== undefined) this.context = context;
  }
}

export function isAppError(x) {
  return x instanceof AppError;
}

export class ShowcaseOfflineError extends Error {
  constructor(target = '') {
    super(SHOWCASE_OFFLINE_MESSAGE);
    this.name = 'ShowcaseOfflineError';
    this.code = SHOWCASE_OFFLINE_CODE;
    this.target = typeof target === 'string' ? target : '';
  }
}

export function isShowcaseOfflineError(x) {
  return Boolean(x) && x.code === SHOWCASE_OFFLINE_CODE;
}

// Failures already shown to the user: outer layers neither log nor toast them again.
const reported = new WeakSet();

function markable(x) {
  return (typeof x === 'object' && x !== null) || typeof x === 'function';
}

export function markReported(x) {
  if (markable(x)) reported.add(x);
  return x;
}

export function isReported(x) {
  return markable(x) && reported.has(x);
}

export function carryReported(err, result) {
  return isReported(err) ? markReported(result) : result;
}

// Text form of any thrown or logged value.
export function textOf(value) {
  if (value === null) return 'null';
  if (value === undefined) return 'undefined';
  if (typeof value === 'string') return value;
  if (typeof value === 'number' || typeof value === 'boolean' || typeof value === 'bigint') return String(value);
  try {
    const json = JSON.stringify(value);
    if (typeof json === 'string') return json;
  } catch {
    // fall through to the plain conversion
  }
  try {
    return String(value);
  } catch {
    return '[unstringifiable]';
  }
}

// {name, message, stack?} of any value.
export function normalizeError(value) {
  if (value instanceof Error) {
    const out = { name: String(value.name || 'Error'), message: String(value.message ?? '') };
    if (value.stack) out.stack = String(value.stack);
    return out;
  }
  if (typeof value === 'object' && value !== null) {
    return {
      name: typeof value.name === 'string' ? value.name : 'UnknownError',
      message: typeof value.message === 'string' ? value.message : textOf(value),
    };
  }
  return { name: 'UnknownError', message: textOf(value) };
}
