// The file journal "~/.vantrel.log": one line per warning or error, appended through the
// desktop shell's file commands (argument shapes in ../native/PLUGIN-CALLS.md). Writes run
// one after another on a single chain; a failure ends that write silently and never reaches
// the caller. Only a file of 5 MiB or more is restarted, with the new line alone.
import { redactExtra, redactForLog, redactStack } from './redact.js';

export const JOURNAL_PATH = '.vantrel.log';
export const JOURNAL_BASE_DIR = 'Home';
export const JOURNAL_RESTART_BYTES = 5 * 1024 * 1024;

const oneLine = (text) => text.replace(/(?:\r?\n|\r)+/g, '; ');

export function journalLine(record) {
  let body;
  try {
    const parts = [];
    const extra = redactExtra(record.extra);
    if (extra) parts.push(oneLine(extra));
    if (record.err) {
      parts.push(`err ${oneLine(redactExtra({ name: record.err.name, message: record.err.message }))}`);
      const stack = redactStack(record.err.stack);
      if (stack) parts.push(`stack ${oneLine(stack)}`);
    }
    const head = `${record.context} — ${record.message}`;
    body = redactForLog(parts.length ? `${head} ${parts.join(' ')}` : head);
  } catch {
    body = '[expurgation impossible]';
  }
  return `${record.ts} [${record.level.toUpperCase()}] ${body}\n`;
}

function refusalExplanation(message) {
  const missing = /not allowed/i.test(message)
    ? 'la permission d’écrire (et de lire) des fichiers texte manque'
    : 'le chemin est hors de la portée de fichiers autorisée';
  return `Journal de fichier désactivé : les permissions de l’application refusent d’écrire ~/${JOURNAL_PATH} (${missing}). ${message}`;
}

export function createJournal({ invoke, console: out = globalThis.console } = {}) {
  let chain = Promise.resolve();
  let refusalReported = false;
  const options = (extra = {}) => ({ baseDir: JOURNAL_BASE_DIR, ...extra });

  async function write(line) {
    let exists = false;
    try {
      exists = (await invoke('plugin:fs|exists', { path: JOURNAL_PATH, options: options() })) === true;
    } catch {
      exists = false; // unknown: append, which never truncates
    }
    let restart = false;
    if (exists) {
      const info = await invoke('plugin:fs|stat', { path: JOURNAL_PATH, options: options() });
      const size = Number(info?.size);
      if (!Number.isFinite(size)) throw new Error('taille du journal illisible');
      restart = size >= JOURNAL_RESTART_BYTES;
    }
    await invoke('plugin:fs|write_text_file', {
      path: JOURNAL_PATH,
      data: line,
      options: options({ append: !restart, create: true }),
    });
  }

  function append(record) {
    const line = journalLine(record);
    chain = chain
      .then(() => write(line))
      .catch((error) => {
        const message = typeof error === 'string' ? error : String(error?.message ?? error);
        if (!refusalReported && /forbidden|not allowed|scope/i.test(message)) {
          refusalReported = true;
          try {
            out?.error?.(refusalExplanation(message));
          } catch {
            // the console itself failed: nothing more to do
          }
        }
      });
    return chain;
  }

  return { append, idle: () => chain };
}
