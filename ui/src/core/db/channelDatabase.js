// The interface's binding of the SQL channel: one instance per loaded database,
// named by the address the channel answered. Statements use $1…$n placeholders.
import { invokeCommand } from '../commands.js';

export class Database {
  constructor(path) {
    this.path = path;
  }

  /** Loads the database at `address` ("sqlite:…"); the channel creates a missing file. */
  static async load(address) {
    const path = await invokeCommand('plugin:sql|load', { db: address });
    return new Database(path);
  }

  async execute(query, values = []) {
    const [rowsAffected, lastInsertId] = await invokeCommand('plugin:sql|execute', { db: this.path, query, values });
    return { rowsAffected, lastInsertId };
  }

  async select(query, values = []) {
    return invokeCommand('plugin:sql|select', { db: this.path, query, values });
  }

  /**
   * Runs `statements` ({query, values, skippable?}) in one transaction on one connection,
   * committed at the end: answers, per statement, [rowsAffected, lastInsertId] or the error
   * text of a skippable one that failed alone. Any other failure rolls everything back.
   */
  async transaction(statements) {
    return invokeCommand('plugin:sql|transaction', { db: this.path, statements });
  }

  /** Closes the database named `db`; without a name, every database of the channel. */
  async close(db) {
    return invokeCommand('plugin:sql|close', db === undefined ? {} : { db });
  }
}

/** A handle whose select is still the channel's own (not a test double or a wrapper). */
export function isChannelHandle(db) {
  return db instanceof Database && db.select === Database.prototype.select && typeof db.path === 'string';
}
