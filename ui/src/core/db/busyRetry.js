// A busy database (another connection holds the write lock) is retried twice,
// after 50 ms and then 150 ms; any other failure reaches the caller at once.
const BUSY_WORDS = ['sqlite_busy', 'database is locked', 'database table is locked', 'database is busy'];
export const BUSY_RETRY_DELAYS_MS = Object.freeze([50, 150]);

/** The failure's text: its message, or the value itself (the page bridge rejects with strings). */
export function failureText(err) {
  if (err && typeof err === 'object' && 'message' in err) return String(err.message);
  return String(err);
}

export function isBusyError(err) {
  const text = failureText(err).toLowerCase();
  return BUSY_WORDS.some((word) => text.includes(word));
}

const wait = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** Runs `operation` (a function answering a promise) up to three times while it fails busy. */
export async function withBusyRetry(operation) {
  for (let attempt = 0; ; attempt += 1) {
    try {
      return await operation();
    } catch (err) {
      if (attempt >= BUSY_RETRY_DELAYS_MS.length || !isBusyError(err)) throw err;
      await wait(BUSY_RETRY_DELAYS_MS[attempt]);
    }
  }
}
