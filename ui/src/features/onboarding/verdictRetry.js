// The background re-probe of a mail server that did not answer: the remembered test runs
// again after 20 s, 60 s, 120 s, 300 s and then every 300 s, until its verdict is no longer
// a silent server's. Starting or stopping it invalidates any probe in flight.
export const RETRY_DELAYS_MS = Object.freeze([20000, 60000, 120000, 300000]);
export const RETRYABLE_CLASSES = Object.freeze(['unreachable', 'network-down', 'mail-server-down', 'busy']);

/** The class of a connection failure's text, as far as the re-probe needs it. */
export function verdictClass(error) {
  const text = String(error ?? '');
  if (!text) return 'unknown';
  if (text.startsWith('MAIL_MIXED_FAILURE:')) return 'mixed';
  if (text.startsWith('MAIL_NETWORK_DOWN:')) return 'network-down';
  if (text.startsWith('MAIL_SERVER_DOWN:')) return 'mail-server-down';
  if (/AUTH_FAILED|identifiants refusés|mot de passe refusé|authentication\s*failed|login\s*failed/i.test(text)) return 'auth';
  if (/CONN_COOLDOWN|too many connections|connexions/i.test(text)) return 'busy';
  if (/bo[iî]te [ée]cole/i.test(text)) return 'no-school-box';
  if (/pas un serveur de messagerie|refusé par|allow/i.test(text)) return 'refused-host';
  if (/\bTLS\b|certificat|certificate/i.test(text)) return 'tls';
  if (/DNS|No address|TCP|timed?\s*out|timeout|refused|unreachable|injoignable|offline|hors ligne/i.test(text)) return 'unreachable';
  return 'unknown';
}

export const isRetryableVerdict = (verdict) => !verdict?.ok && RETRYABLE_CLASSES.includes(verdict?.class ?? verdictClass(verdict?.error));

/**
 * `start(test, onAnswer)`: runs `test()` at each delay; a retryable failure or a thrown probe
 * schedules the next one; any other verdict goes to `onAnswer` and ends the chain.
 */
export function createVerdictRetry({ delays = RETRY_DELAYS_MS, onProbeFailed = () => {} } = {}) {
  let generation = 0;
  let timer = null;
  const stop = () => {
    generation += 1;
    clearTimeout(timer);
    timer = null;
  };
  function start(test, onAnswer) {
    stop();
    if (typeof test !== 'function') return;
    const mine = generation;
    let attempt = 0;
    const next = () => {
      const delay = delays[Math.min(attempt, delays.length - 1)];
      attempt += 1;
      timer = setTimeout(async () => {
        timer = null;
        let verdict;
        try {
          verdict = await test();
        } catch (err) {
          if (mine !== generation) return;
          onProbeFailed(err);
          next();
          return;
        }
        if (mine !== generation) return;
        if (isRetryableVerdict(verdict)) next();
        else onAnswer(verdict);
      }, delay);
    };
    next();
  }
  return { start, stop, isRunning: () => timer !== null };
}
