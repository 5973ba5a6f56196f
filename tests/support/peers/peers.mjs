// Test peers for the Node suites: the same scripts as the native tests, started as child
// processes whose first output line is their ready line. A peer stops when its standard input
// closes, so it goes with the test process even when that one is killed.
import { spawn } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

export const PEERS_DIR = dirname(fileURLToPath(import.meta.url));

export function startPeer(argv, { readyWithinMs = 30000 } = {}) {
  const child = spawn(argv[0], argv.slice(1), { stdio: ['pipe', 'pipe', 'pipe'], detached: true });
  let stderr = '';
  child.stderr.on('data', (d) => { stderr += d; });
  return new Promise((resolve, reject) => {
    let out = '';
    const timer = setTimeout(() => fail(new Error(`le pair de test ${argv[1] || argv[0]} n'a pas démarré : ${stderr}`)), readyWithinMs);
    const stop = () => new Promise((done) => {
      if (child.exitCode !== null || child.signalCode !== null) return done();
      child.once('exit', () => done());
      child.stdin.end();
      setTimeout(() => { try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ } }, 3000).unref();
    });
    const fail = (e) => { clearTimeout(timer); stop().then(() => reject(e)); };
    child.on('error', fail);
    child.on('exit', (code) => { if (!out.includes('\n')) fail(new Error(`le pair de test s'est arrêté (${code}) : ${stderr}`)); });
    child.stdout.on('data', (d) => {
      out += d;
      const nl = out.indexOf('\n');
      if (nl < 0) return;
      clearTimeout(timer);
      child.stdout.removeAllListeners('data');
      child.stdout.resume();
      try {
        resolve({ info: JSON.parse(out.slice(0, nl)), stop, pid: child.pid });
      } catch (e) { fail(e); }
    });
  });
}

// `hosts`: the names the server's certificate covers (default: localhost and 127.0.0.1).
export function startHttpsServer({ work, root, routes, hosts = [] } = {}) {
  const argv = ['python3', join(PEERS_DIR, 'https_server.py'), '--work', work];
  if (root) argv.push('--root', root);
  if (routes) argv.push('--routes', routes);
  for (const host of hosts) argv.push('--host', host);
  return startPeer(argv);
}

// tinyproxy on a free port of 127.0.0.1; its ready line gives { port, log }.
export function startTinyproxy({ work }) {
  return startPeer(['python3', join(PEERS_DIR, 'tinyproxy.py'), '--work', work]);
}

// MariaDB on a free port of 127.0.0.1 with its own socket and data folder in `work`; its ready
// line gives { port, socket, pid, data }. Root has no password.
export function startMariaDb({ work }) {
  return startPeer(['python3', join(PEERS_DIR, 'mariadb.py'), '--work', work], { readyWithinMs: 90000 });
}
