// The interface served from an installed bundle, then from the embedded one after the
// return to it: a tiny interface built by Vite from fixtures/test-bundle is installed as the
// bundle on trial in a temporary home before the application starts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { launch, makeHome } from './harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, '..', '..');
const VERSION = '2.0.1';

function buildTestBundle(outDir) {
  execFileSync(
    process.execPath,
    [join(root, 'ui/node_modules/vite/bin/vite.js'), 'build', '--config', join(here, 'fixtures/test-bundle/vite.config.mjs'), '--outDir', outDir],
    { stdio: ['ignore', 'inherit', 'inherit'] },
  );
}

// A program command called from the page, as the interface calls it.
function native(session, cmd, args = {}) {
  return session.run(
    async (cmd, args) => window.webkit.messageHandlers.ipc.postMessage({ cmd, args }),
    cmd,
    args,
  );
}

test('installed bundle, then the embedded interface after ota_reset', async () => {
  const home = makeHome();
  const bundle = join(home.appData, 'ui', 'bundles', VERSION);
  const statePath = join(home.appData, 'ui', 'state.json');
  buildTestBundle(bundle);
  writeFileSync(statePath, JSON.stringify({ active: null, trial: VERSION, trial_boots: 0 }));

  const session = await launch({ home });
  try {
    const loaded = await session.waitFor(() => window.__testBundle);
    assert.deepEqual(loaded, { marker: 'bundle-de-test', lazy: 'module-paresseux', color: 'rgb(1, 2, 3)' });
    assert.equal(JSON.parse(readFileSync(statePath, 'utf8')).trial_boots, 1);

    assert.deepEqual(await native(session, 'ota_status'), {
      ok: true,
      value: { ui_version: VERSION, engine_version: '2.0.0', from_disk: true, on_trial: true },
    });
    assert.deepEqual(await native(session, 'ota_healthy'), { ok: true, value: null });
    assert.deepEqual(JSON.parse(readFileSync(statePath, 'utf8')), { active: VERSION, trial: null, trial_boots: 0 });

    assert.deepEqual(await native(session, 'ota_reset'), { ok: true, value: null });
    assert.equal(existsSync(bundle), false);
    await session.run(() => {
      setTimeout(() => location.reload(), 0);
      return true;
    });
    // The embedded page marks its start inline and its module once it runs.
    const boot = await session.waitFor(() =>
      ['module', 'ready'].includes(document.documentElement.dataset.boot) && !window.__testBundle
        ? document.documentElement.dataset.boot
        : null,
    );
    assert.ok(boot);
    const status = await native(session, 'ota_status');
    assert.equal(status.value.from_disk, false);
    assert.equal(status.value.ui_version, '2.0.0');
  } finally {
    await session.close();
  }
});
