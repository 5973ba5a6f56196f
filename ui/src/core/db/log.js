// Where the database modules and the action API write their log lines. The
// interface's logger is installed here at boot (setDbLogger); until then lines go
// to the console.
// Logging never throws into the caller.

const consoleSink = {
  info(scope, message, data) {
    console.info(`[${scope}] ${message}`, data ?? '');
  },
  warn(scope, message, data) {
    console.warn(`[${scope}] ${message}`, data ?? '');
  },
  error(scope, err, data) {
    console.error(`[${scope}]`, err, data ?? '');
  },
};

let sink = consoleSink;

/** Installs the logger ({info, warn, error}); null restores the console. */
export function setDbLogger(logger) {
  sink = logger ?? consoleSink;
}

function safely(level, args) {
  try {
    sink[level](...args);
  } catch {
    // A failing logger must not stop the schema work.
  }
}

export const log = {
  info: (scope, message, data) => safely('info', [scope, message, data]),
  warn: (scope, message, data) => safely('warn', [scope, message, data]),
  error: (scope, err, data) => safely('error', [scope, err, data]),
};

export function errorMessage(err) {
  if (err && typeof err === 'object' && 'message' in err) return String(err.message);
  return String(err);
}
