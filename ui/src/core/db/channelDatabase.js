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

  /**
   * Opens a write transaction that the channel holds across calls, on one connection: its
   * `steps(statements)` run as `transaction` does, without committing; `commit()` or
   * `rollback()` ends it. The channel rolls it back by itself once it has been idle for its
   * time-out, when the database is closed and when the page is loaded again.
   */
  async begin() {
    const handle = await invokeCommand('plugin:sql|begin', { db: this.path });
    return new HeldTransaction(handle);
  }

  /** Closes the database named `db`; without a name, every database of the channel. */
  async close(db) {
    return invokeCommand('plugin:sql|close', db === undefined ? {} : { db });
  }
}

/** A transaction held by the channel, under the handle its "begin" answered. */
export class HeldTransaction {
  constructor(handle) {
    this.handle = handle;
    this.calls = 0;
  }

  /**
   * Runs `statements` ({query, values, skippable?}) in the transaction: per statement,
   * [rowsAffected, lastInsertId] or the error text of a skippable one that failed alone. Any
   * other failure rolls the transaction back and ends it. Calls made without waiting for the
   * previous ones run in the order they were made.
   */
  async steps(statements) {
    const seq = this.calls++;
    return invokeCommand('plugin:sql|steps', { transaction: this.handle, seq, statements });
  }

  async commit() {
    return invokeCommand('plugin:sql|commit', { transaction: this.handle });
  }

  async rollback() {
    return invokeCommand('plugin:sql|rollback', { transaction: this.handle });
  }
}

/** A handle whose select is still the channel's own (not a test double or a wrapper). */
export function isChannelHandle(db) {
  return db instanceof Database && db.select === Database.prototype.select && typeof db.path === 'string';
}
