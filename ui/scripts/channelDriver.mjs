// A database handle over the SQL channel's line driver (build/vantrel-sql):
// the same commands, bindings and answers as the plug-in the page talks to,
// for developer tools, tests and benchmarks under Node. Every request carries an id, so the
// driver serves the requests in flight together, as the plug-in serves the page's.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));

/** The driver executable: $VANTREL_SQL, else build/vantrel-sql of this checkout. */
export function channelDriverPath() {
  const p = process.env.VANTREL_SQL || path.resolve(here, '../../build/vantrel-sql');
  if (!existsSync(p)) throw new Error(`pilote du canal SQL introuvable : ${p} (construire la cible vantrel-sql)`);
  return p;
}

export class ChannelDriver {
  constructor(executable = channelDriverPath()) {
    this.child = spawn(executable, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.pending = new Map();
    this.nextId = 1;
    this.exited = new Promise((resolve) => this.child.once('exit', resolve));
    // A write to a driver that has ended fails its request (below), not the whole process.
    this.child.stdin.on('error', () => {});
    this.child.once('exit', (code, signal) => {
      for (const p of this.pending.values()) p.reject(new Error(`vantrel-sql ended (${signal ?? code})`));
      this.pending.clear();
    });
    createInterface({ input: this.child.stdout }).on('line', (line) => {
      const answer = JSON.parse(line);
      const p = this.pending.get(answer.id);
      if (!p) return;
      this.pending.delete(answer.id);
      if (answer.ok) p.resolve(answer.value);
      else p.reject(new Error(answer.error));
    });
  }

  /** Sends one request; answers its value or rejects with the channel's error text. */
  request(cmd, args) {
    return new Promise((resolve, reject) => {
      if (this.child.exitCode !== null || this.child.signalCode !== null) {
        reject(new Error(`vantrel-sql ended (${this.child.signalCode ?? this.child.exitCode})`));
        return;
      }
      const id = this.nextId++;
      this.pending.set(id, { resolve, reject });
      this.child.stdin.write(`${JSON.stringify({ id, cmd, ...args })}\n`);
    });
  }

  /** Closes the pools and waits for the driver to end. */
  async end() {
    this.child.stdin.end();
    await this.exited;
  }
}

/** A handle like the interface's: select(query, values) → rows, execute(query, values). */
export class ChannelDb {
  constructor(driver, name) {
    this.driver = driver;
    this.path = name;
  }

  async select(query, values = []) {
    return this.driver.request('select', { db: this.path, query, values });
  }

  async execute(query, values = []) {
    const [rowsAffected, lastInsertId] = await this.driver.request('execute', { db: this.path, query, values });
    return { rowsAffected, lastInsertId };
  }

  /** Runs `statements` ({query, values, skippable?}) in one transaction, as the page's handle. */
  async transaction(statements) {
    return this.driver.request('transaction', { db: this.path, statements });
  }

  async close() {
    return this.driver.request('close', { db: this.path });
  }
}

/** Starts a driver and loads the SQLite file at filePath; call end() when done. */
export async function openChannelDb(filePath) {
  const driver = new ChannelDriver();
  try {
    const name = await driver.request('load', { db: `sqlite:${path.resolve(filePath)}` });
    const db = new ChannelDb(driver, name);
    db.end = () => driver.end();
    return db;
  } catch (err) {
    await driver.end();
    throw err;
  }
}
