// The HTTPS test server standing for the product's web service: the service client is pointed
// at it, its requests go over node:https trusting the server's authority (as the relay would).
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startHttpsServer } from '../../../../../tests/support/peers/peers.mjs';
import { trustingFetch } from '../../../../test/support/trustingFetch.mjs';

const { configureProductService } = await import('../../../core/productService.js');

export async function startServiceServer() {
  const work = mkdtempSync(join(tmpdir(), 'vantrel-service-'));
  const routesFile = join(work, 'routes.json');
  writeFileSync(routesFile, '[]');
  const server = await startHttpsServer({ work: join(work, 'peer'), routes: routesFile, hosts: ['127.0.0.1'] });
  const ca = readFileSync(server.info.ca);
  const fetchOver = trustingFetch(ca);
  const site = `https://127.0.0.1:${server.info.port}`;
  configureProductService({ origin: site, relayFetch: fetchOver });
  let stopped = false;
  return {
    site,
    routes: (list) => writeFileSync(routesFile, JSON.stringify(list)),
    /** The requests received on `path`, oldest first. */
    received: (path) => readFileSync(server.info.log, 'utf8').trim().split('\n').filter(Boolean).map((l) => JSON.parse(l)).filter((r) => r.path === path),
    async stop() {
      if (stopped) return;
      stopped = true;
      await server.stop();
    },
    async done() {
      await this.stop();
      rmSync(work, { recursive: true, force: true });
    },
  };
}
