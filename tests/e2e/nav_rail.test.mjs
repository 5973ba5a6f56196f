// A collapsed rail stays collapsed across a real page reload, under its own key.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launch } from './harness.mjs';

let session;
before(async () => {
  session = await launch();
  assert.equal(await session.ready(), 'ready');
});
after(async () => session?.close());

const mount = () => session.probe(({ kit }) => {
  const build = (id, key) => {
    const layout = document.createElement('div');
    layout.className = 'nav-rail-layout';
    layout.id = id;
    layout.innerHTML = `${kit.navRailHtml({ heading: 'Rail', collapseLabel: 'Masquer' })}<main>${kit.navRailExpandButtonHtml('Afficher')}</main>`;
    document.body.append(layout);
    kit.bindNavRailCollapse(layout, { storageKey: key });
    kit.bindNavRailCollapse(layout, { storageKey: key });
  };
  build('rail-mail', 'vantrel:mail-rail-collapsed');
  build('rail-school', 'vantrel:school-rail-collapsed');
  return ['rail-mail', 'rail-school'].map((id) => document.getElementById(id).getAttribute('data-nav-rail'));
});

test('collapsing a rail and reloading keeps it collapsed; the other rail is unaffected', async () => {
  await session.run(() => localStorage.clear());
  assert.deepEqual(await mount(), [null, null]);
  const out = await session.run(() => {
    document.querySelector('#rail-mail [data-nav-rail-collapse]').click();
    return {
      state: document.getElementById('rail-mail').getAttribute('data-nav-rail'),
      focus: document.activeElement?.className,
      stored: localStorage.getItem('vantrel:mail-rail-collapsed'),
      railWidth: document.querySelector('#rail-mail > nav').getBoundingClientRect().width,
    };
  });
  assert.deepEqual(out, { state: 'collapsed', focus: 'nav-rail-expand', stored: '1', railWidth: 0 });
  await session.command('POST', '/refresh', {});
  assert.equal(await session.ready(), 'ready');
  assert.deepEqual(await mount(), ['collapsed', null]);
});
