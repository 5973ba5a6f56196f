// Workspace presentation in the real web view: the legacy centre header turning compact in a
// narrow column and back when it widens, and the sliding tab indicator (placement, moving
// mark, re-render from a snapshot), with the tab highlight of rails.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launch } from './harness.mjs';

let session;
before(async () => {
  session = await launch();
  assert.equal(await session.ready(), 'ready');
});
after(async () => session?.close());

test('a legacy centre header whose actions overflow becomes compact and returns to normal when its column widens', async () => {
  const out = await session.probe(async ({ kit }) => {
    const frames = (n) => new Promise((r) => { const step = () => (n-- <= 0 ? r() : requestAnimationFrame(step)); step(); });
    document.getElementById('e2e-column')?.remove();
    const column = document.createElement('div');
    column.id = 'e2e-column';
    column.style.width = '360px';
    const header = document.createElement('div');
    column.append(header);
    document.body.append(column);
    const actionsHtml = ['Imprimer', 'Exporter', 'Partager', 'Archiver'].map((l) => `<button type="button" class="btn">${l}</button>`).join('');
    const states = [];
    const state = () => ({ compact: header.classList.contains('is-compact'), measuring: column.classList.contains('is-measuring-header'), overflow: header.scrollWidth - header.clientWidth });
    kit.setCenterHeader({ target: header, title: 'Cahier de la classe de CP', subtitle: 'Octobre 2026', back: true, actionsHtml });
    states.push({ before: header.classList.contains('is-compact') });
    await frames(2);
    states.push(state());
    column.style.width = `${Math.min(window.innerWidth - 20, 1600)}px`;
    await frames(3);
    states.push(state());
    column.style.width = '360px';
    await frames(3);
    states.push(state());
    // A tab header with the same content is never compact.
    kit.setCenterHeader({ target: header, title: 'Cahier de la classe de CP', tab: true, actionsHtml });
    await frames(3);
    states.push({ tabCompact: header.classList.contains('is-compact'), tabHeader: header.classList.contains('tab-header') });
    kit.clearCenterHeader(header);
    states.push({ cleared: header.className, empty: header.innerHTML === '' });
    column.remove();
    return { states, wide: window.innerWidth };
  });
  const [first, narrow, wide, narrowAgain, tab, cleared] = out.states;
  assert.deepEqual(first, { before: false }, 'measured on the next frame');
  assert.equal(narrow.compact, true, JSON.stringify(out));
  assert.equal(narrow.measuring, false);
  assert.equal(wide.compact, false, JSON.stringify(out));
  assert.ok(wide.overflow <= 1);
  assert.equal(narrowAgain.compact, true);
  assert.deepEqual(tab, { tabCompact: false, tabHeader: true });
  assert.deepEqual(cleared, { cleared: 'is-empty', empty: true });
});

test('the tab indicator sits under the selected tab, slides only on a change, and a re-render from a snapshot keeps scroll and focus', async () => {
  const out = await session.probe(async ({ kit }) => {
    const frames = (n) => new Promise((r) => { const step = () => (n-- <= 0 ? r() : requestAnimationFrame(step)); step(); });
    document.getElementById('e2e-tabs')?.remove();
    const host = document.createElement('div');
    host.id = 'e2e-tabs';
    host.style.width = '420px';
    document.body.append(host);
    const tabs = ['Résumé', 'Absences', 'Documents', 'Parents', 'Santé', 'Évaluations', 'Historique'].map((label, i) => ({ id: `t${i}`, label }));
    const render = (activeId) => { host.innerHTML = kit.workspaceTabsHtml({ id: 'fiche', label: 'Fiche', tabs, activeId }); };
    const strip = () => host.querySelector('.qz-v2-tabs');
    const tab = (id) => host.querySelector(`[data-qz-v2-tab="${id}"]`);
    const token = (name) => parseFloat(strip().style.getPropertyValue(`--qz-v2-tabs-indicator-${name}`));
    const look = (id) => {
      const t = tab(id);
      const ind = strip().querySelector('.qz-v2-tabs__indicator').getBoundingClientRect();
      const box = t.getBoundingClientRect();
      return {
        placed: strip().classList.contains('has-indicator'),
        moving: strip().classList.contains('is-indicator-moving'),
        dx: Math.abs(token('x') - t.offsetLeft),
        dw: Math.abs(token('width') - box.width),
        indicatorLeft: Math.abs(ind.left - box.left),
        indicatorWidth: Math.abs(ind.width - box.width),
        underTab: Math.abs(ind.bottom - box.bottom) <= 1,
      };
    };
    const indicator = () => strip().querySelector('.qz-v2-tabs__indicator');
    // Waits for the slides under way: 'finished', or 'cancelled' when something cut one short.
    const slides = async () => {
      const ends = await Promise.all(indicator().getAnimations().map((a) => a.finished.then(() => 'finished', () => 'cancelled')));
      await frames(2);
      return ends;
    };
    const steps = {};
    render('t1');
    let binding = kit.bindWorkspaceTabs(host, { onSelect: (id) => kit.setWorkspaceTab(host, id) });
    await frames(2);
    steps.first = look('t1');
    tab('t2').click();
    await frames(1);
    steps.clicked = { slides: indicator().getAnimations().length, selected: tab('t2').getAttribute('aria-selected'), moving: strip().classList.contains('is-indicator-moving'), dx: Math.abs(token('x') - tab('t2').offsetLeft) };
    steps.clickEnds = await slides();
    steps.settled = look('t2');

    // Scroll the strip, focus a far tab, then re-render with another selection.
    strip().scrollLeft = strip().scrollWidth;
    const scrolled = strip().scrollLeft;
    tab('t5').focus();
    const snapshot = binding.snapshotIndicator();
    render('t6');
    binding = kit.bindWorkspaceTabs(host, { indicatorFrom: snapshot });
    const slide = indicator().getAnimations().find((a) => a.transitionProperty === 'transform');
    steps.rerender = {
      slideFrom: slide?.effect.getKeyframes()[0].transform,
      snapshot,
      scrolled,
      scrollLeft: strip().scrollLeft,
      focused: document.activeElement?.dataset.qzV2Tab,
      newElement: document.activeElement?.isConnected,
      moving: strip().classList.contains('is-indicator-moving'),
      dx: Math.abs(token('x') - tab('t6').offsetLeft),
    };
    await frames(1);
    steps.rerender.afterFrame = strip().classList.contains('is-indicator-moving') || slide?.playState === 'finished';
    steps.rerenderEnds = await slides();
    steps.rerenderSlide = slide ? await slide.finished.then(() => 'finished', () => 'cancelled') : 'none';
    steps.rerenderSettled = look('t6');
    // Same selection re-rendered: placed at once, no moving mark.
    const same = binding.snapshotIndicator();
    render('t6');
    binding = kit.bindWorkspaceTabs(host, { indicatorFrom: same });
    steps.sameSelection = { moving: strip().classList.contains('is-indicator-moving'), dx: Math.abs(token('x') - tab('t6').offsetLeft) };
    binding.destroy();

    // The highlight of a switch copies the active tab's box, padding and font size.
    host.innerHTML = '<div class="e2e-switch" style="display:flex;gap:6px;padding:4px"><button role="tab" id="s1" aria-selected="true" style="padding:6px 14px;font-size:15px">Jour</button><button role="tab" id="s2" aria-selected="false" style="padding:6px 14px;font-size:15px">Semaine entière</button></div>';
    const sw = host.firstElementChild;
    const highlight = kit.bindTabsHighlight(sw, {});
    const block = () => sw.querySelector('.qz-tabs-highlight');
    const hl = (name) => block().style.getPropertyValue(`--qz-tabs-highlight-${name}`);
    const s1 = sw.querySelector('#s1');
    const s2 = sw.querySelector('#s2');
    steps.highlight = { x: parseFloat(hl('x')) - s1.offsetLeft, y: parseFloat(hl('y')) - s1.offsetTop, width: parseFloat(hl('width')) - s1.offsetWidth, padding: hl('padding'), font: hl('font-size'), moving: block().classList.contains('is-moving') };
    s1.setAttribute('aria-selected', 'false');
    s2.setAttribute('aria-selected', 'true');
    await frames(1);
    steps.highlightMoved = { x: parseFloat(hl('x')) - s2.offsetLeft, width: parseFloat(hl('width')) - s2.offsetWidth, moving: block().classList.contains('is-moving') };
    highlight.destroy();
    steps.highlightGone = sw.querySelector('.qz-tabs-highlight') === null;
    host.remove();
    return steps;
  });
  const exact = { placed: true, moving: false, underTab: true };
  const close = (look, label) => {
    for (const key of ['dx', 'dw', 'indicatorLeft', 'indicatorWidth']) assert.ok(look[key] <= 1, `${label} ${key}: ${JSON.stringify(look)}`);
  };
  assert.deepEqual({ placed: out.first.placed, moving: out.first.moving, underTab: out.first.underTab }, exact, 'the first placement does not animate');
  close(out.first, 'first');
  assert.deepEqual({ selected: out.clicked.selected, moving: out.clicked.moving }, { selected: 'true', moving: true });
  assert.ok(out.clicked.dx <= 1);
  assert.ok(out.clicked.slides > 0 && out.clickEnds.every((e) => e === 'finished'), JSON.stringify(out.clickEnds));
  close(out.settled, 'settled');
  assert.equal(out.settled.moving, false, 'the moving mark goes once the slide ended');

  const r = out.rerender;
  assert.ok(r.scrolled > 0, 'the strip scrolls sideways');
  assert.equal(r.snapshot.focusedId, 't5');
  assert.equal(r.snapshot.selectedId, 't2');
  assert.equal(r.scrollLeft, r.scrolled);
  assert.equal(r.focused, 't5');
  assert.equal(r.newElement, true);
  assert.equal(r.moving, true);
  assert.ok(r.dx <= 1);
  const from = /translateX?\(([-\d.]+)px\)|matrix\(1, 0, 0, 1, ([-\d.]+), 0\)/.exec(r.slideFrom ?? '');
  assert.ok(from && Math.abs(Number(from[1] ?? from[2]) - r.snapshot.x) <= 1, `the slide starts at the old place: ${r.slideFrom} / ${r.snapshot.x}`);
  close(out.rerenderSettled, 'after re-render');
  assert.equal(r.afterFrame, true, 'the next frame does not end the slide early');
  assert.equal(out.rerenderSlide, 'finished', 'nothing cut the slide short');
  assert.equal(out.rerenderSettled.moving, false);
  assert.deepEqual({ moving: out.sameSelection.moving, near: out.sameSelection.dx <= 1 }, { moving: false, near: true });

  const h = out.highlight;
  assert.ok(Math.abs(h.x) <= 1 && Math.abs(h.y) <= 1 && Math.abs(h.width) <= 1, JSON.stringify(h));
  assert.deepEqual({ padding: h.padding, font: h.font, moving: h.moving }, { padding: '6px 14px 6px 14px', font: '15px', moving: false });
  assert.ok(Math.abs(out.highlightMoved.x) <= 1 && Math.abs(out.highlightMoved.width) <= 1, JSON.stringify(out.highlightMoved));
  assert.equal(out.highlightMoved.moving, true);
  assert.equal(out.highlightGone, true);
});
