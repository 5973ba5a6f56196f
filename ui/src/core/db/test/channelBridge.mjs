// The interface's native door under Node: the SQL channel's plug-in commands go to the
// real channel (build/vantrel-sql) on real files; program commands and the desktop
// shell's path and file bindings are the test's fakes. Rejections carry the native
// text, as in the page.
import { recordLogs, sqlite3, tempFile } from './support.mjs';
import { existsSync, readdirSync, readFileSync, renameSync } from 'node:fs';
import path from 'node:path';
import { ChannelDriver } from '../../../../scripts/channelDriver.mjs';

const { configureCommands } = await import('../../commands.js');
const client = await import('../client.js');
const SQL = 'plugin:sql|';

/**
 * Installs the bridge. `commands` maps a command name to a fake (args) → value;
 * `intercept(cmd, args)` runs before every call and may throw to fail it.
 */
export function startBridge(commands = {}, { intercept } = {}) {
  const driver = new ChannelDriver();
  const calls = [];
  const invoke = async (cmd, args = {}) => {
    calls.push({ cmd, args });
    if (intercept) await intercept(cmd, args);
    if (cmd.startsWith(SQL)) {
      try {
        return await driver.request(cmd.slice(SQL.length), args);
      } catch (err) {
        throw err.message;
      }
    }
    const fake = commands[cmd];
    if (!fake) throw `Command ${cmd} not found`;
    return fake(args);
  };
  configureCommands({ invoke });
  return {
    calls,
    commands,
    driver,
    named: (cmd) => calls.filter((c) => c.cmd === cmd),
    end: () => driver.end(),
  };
}

/** The shell's path and file bindings over a real application-data folder. */
export function shellFilesOver(appData) {
  return {
    'plugin:path|resolve_directory': ({ directory }) => {
      if (directory !== 'AppData') throw `dossier inconnu : ${directory}`;
      return appData;
    },
    'plugin:fs|exists': ({ path: p }) => existsSync(p),
    'plugin:fs|read_text_file': ({ path: p }) => readFileSync(p, 'utf8'),
    'plugin:fs|read_dir': ({ path: p }) =>
      readdirSync(p, { withFileTypes: true }).map((e) => ({
        name: e.name,
        isFile: e.isFile(),
        isDirectory: e.isDirectory(),
        isSymlink: e.isSymbolicLink(),
      })),
  };
}

/**
 * Stand-ins for the native stamp and quarantine commands, keeping the protocol's
 * shape: an opening stamp (ready false) before the load, a ready one confirming it,
 * and the file renamed "<name>.corrupt-<seconds>" beside itself.
 */
export function fencingFakes() {
  let issued = 0;
  const stamp = (ready) => ({ active: 0, base: issued, file: null, ready, seal: String(++issued).padStart(64, '0') });
  return {
    appel_db_incarnation: ({ opening }) => stamp(Boolean(opening)),
    quarantine_corrupt_db: ({ expectedDbPath }) => {
      const file = expectedDbPath.replace(/^sqlite:/, '');
      const name = `${path.basename(file)}.corrupt-${Math.floor(Date.now() / 1000)}`;
      renameSync(file, path.join(path.dirname(file), name));
      return name;
    },
    migrate_absences_drop_mail_unique: () => false,
    migrate_mails_to_identity_key: () => false,
    migrate_mails_state_check: () => false,
  };
}

/**
 * A school opened through the interface's client on a fresh file (or `file`), with the
 * healthy native fakes plus `commands`. Call done() at the end.
 */
export async function openSchool({ commands = {}, file, intercept } = {}) {
  const temp = file ? null : tempFile();
  const path_ = file ?? temp.file;
  const bridge = startBridge(
    { ...fencingFakes(), spaces_active_db_path: () => path_, ...commands },
    { intercept },
  );
  const logs = recordLogs();
  const db = await client.initDb();
  return {
    db,
    file: path_,
    bridge,
    logs,
    /** Opens the school again, as the next start would: a fresh settings cache. */
    async reopen() {
      await client.closeDb();
      this.db = await client.initDb();
      return this.db;
    },
    async done() {
      await client.closeDb();
      await bridge.end();
      temp?.cleanup();
    },
  };
}

/** The output of the sqlite3 tool on `file`, trimmed (rows as "a|b" lines). */
export const rowsOf = (file, sql) => sqlite3(file, sql).trim();

/** Counts the page's "vantrel:time-saved-changed" events on a stand-in document; stop() removes it. */
export function countTimeSavedEvents() {
  const seen = { n: 0, stop: () => delete globalThis.document };
  globalThis.document = new EventTarget();
  globalThis.document.addEventListener('vantrel:time-saved-changed', () => {
    seen.n += 1;
  });
  return seen;
}

/** Runs fn(school) on a school opened with openSchool(options), closed afterwards. */
export async function withSchool(fn, options) {
  const school = await openSchool(options);
  try {
    return await fn(school);
  } finally {
    await school.done();
  }
}
