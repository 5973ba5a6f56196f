// Scroll lists keep their place across re-renders and the segmented filter's indicator sits
// on the checked option, measured in the real web view.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launch } from './harness.mjs';

let session;
before(async () => {
  session = await launch();
  assert.equal(await session.ready(), 'ready');
});
after(async () => session?.close());

// Renders a 40-row list inside a "rows" scroll list into #lists (created on first use),
// restores the scroll lists and answers where the list and its current row stand.
const render = (selectedId) => session.probe(({ kit }, selected) => {
  let host = document.getElementById('lists');
  if (!host) {
    host = document.createElement('div');
    host.id = 'lists';
    host.style.width = '420px';
    document.body.prepend(host);
  }
  const rows = Array.from({ length: 40 }, (_, i) => ({ id: `r${i}`, label: `Élève ${i}`, meta: 'CP' }));
  const listHtml = kit.workspaceListHtml({ id: 'eleves', label: 'Élèves', interaction: 'select', selectedId: selected, rows });
  host.innerHTML = kit.scrollListHtml({ id: 'eleves-scroll', label: 'Élèves', size: 'rows', contentHtml: listHtml });
  kit.restoreScrollLists(host);
  const list = host.querySelector('[data-qz-scroll-list]');
  const box = list.getBoundingClientRect();
  const row = list.querySelector('[aria-current="true"]')?.getBoundingClientRect();
  return {
    scrollTop: list.scrollTop,
    height: list.clientHeight,
    overflow: list.scrollHeight > list.clientHeight,
    rowHeight: list.querySelector('[data-qz-v2-row]').getBoundingClientRect().height,
    rowOffset: row ? { top: row.top - box.top, bottom: row.bottom - box.top, centre: row.top + row.height / 2 - (box.top + list.clientHeight / 2) } : null,
  };
}, selectedId);

test('a re-rendered scroll list keeps its position and centres the current row only when it was out of view', async () => {
  const first = await render(undefined);
  assert.equal(first.scrollTop, 0);
  assert.equal(first.height, 232, 'rows lists cap their height');
  assert.ok(first.overflow);
  assert.ok(first.rowHeight >= 54, `rows are at least 54px high (${first.rowHeight})`);

  // The user scrolls; the position is remembered as the scroll event comes.
  await session.run(() => new Promise((resolve) => {
    const list = document.querySelector('#lists [data-qz-scroll-list]');
    list.addEventListener('scroll', resolve, { once: true });
    list.scrollTop = 600;
  }));

  // Current row inside the visible part: position kept, nothing centred.
  const visibleIndex = Math.floor((600 + 60) / first.rowHeight);
  const kept = await render(`r${visibleIndex}`);
  assert.equal(kept.scrollTop, 600);
  assert.ok(kept.rowOffset.top >= 0 && kept.rowOffset.bottom <= kept.height, JSON.stringify(kept.rowOffset));

  // Current row far below: centred.
  const centred = await render('r35');
  assert.notEqual(centred.scrollTop, 600);
  assert.ok(Math.abs(centred.rowOffset.centre) <= 1, `centred row offset ${centred.rowOffset.centre}`);

  // The centred position is the one remembered next.
  const again = await render(undefined);
  assert.equal(again.scrollTop, centred.scrollTop);

  // Current row above the visible part: centred as well (clamped at the top).
  const top = await render('r0');
  assert.equal(top.scrollTop, 0);
  assert.ok(top.rowOffset.top >= 0);
});

test('the segmented indicator sits on the checked option, follows a change and hides while the option has no size', async () => {
  const measure = `() => {
    const indicator = document.querySelector('#seg .qz-seg-filter__indicator');
    const option = document.querySelector('#seg input:checked')?.closest('.qz-seg-filter__option');
    const a = indicator.getBoundingClientRect();
    const b = option.getBoundingClientRect();
    return { hidden: indicator.hidden, moving: indicator.classList.contains('is-moving'), dx: a.left - b.left, dy: a.top - b.top, dw: a.width - b.width, dh: a.height - b.height, width: b.width };
  }`;
  const mounted = await session.probe(({ kit }) => {
    const host = document.createElement('div');
    host.id = 'seg';
    host.hidden = true;
    document.body.prepend(host);
    window.segPicked = [];
    const options = [{ value: 'all', label: 'Tous' }, { value: 'open', label: 'En cours de traitement' }, { value: 'done', label: 'Faits' }];
    kit.mountSegmentedFilter(host, { id: 'etat', label: 'État', value: 'open', options, onSelect: (v) => window.segPicked.push(v) });
    const whileHidden = host.querySelector('.qz-seg-filter__indicator').hidden;
    host.hidden = false;
    return { whileHidden };
  });
  assert.equal(mounted.whileHidden, true, 'no size, no indicator');

  const placed = await session.waitFor(`() => { const m = (${measure})(); return !m.hidden && m; }`);
  assert.deepEqual([placed.dx, placed.dy, placed.dw, placed.dh].map(Math.round), [0, 0, 0, 0], JSON.stringify(placed));
  assert.equal(placed.moving, false, 'the first placement does not animate');

  const changed = await session.run(`() => {
    document.querySelector('#seg input[value="done"]').click();
    return { moving: document.querySelector('#seg .qz-seg-filter__indicator').classList.contains('is-moving'), picked: window.segPicked };
  }`);
  assert.deepEqual(changed, { moving: !(await session.run(() => matchMedia('(prefers-reduced-motion: reduce)').matches)), picked: ['done'] });
  const settled = await session.waitFor(`() => { const m = (${measure})(); return Math.abs(m.dx) < 0.5 && Math.abs(m.dw) < 0.5 && m; }`);
  assert.equal(Math.round(settled.dy), 0);
});

// Moves the real pointer to viewport coordinates.
const pointerTo = (x, y) => session.command('POST', '/actions', {
  actions: [{ type: 'pointer', id: 'souris', parameters: { pointerType: 'mouse' }, actions: [{ type: 'pointerMove', duration: 0, origin: 'viewport', x: Math.round(x), y: Math.round(y) }] }],
});

test('the pointer entering an overflowing list at its top plays the nudge once per entry', async () => {
  const box = await session.probe(({ kit }) => {
    const host = document.createElement('div');
    host.id = 'hint';
    host.style.width = '420px';
    document.body.prepend(host);
    const rows = Array.from({ length: 12 }, (_, i) => ({ id: `h${i}`, label: `Ligne ${i}` }));
    host.innerHTML = kit.scrollListHtml({ id: 'hint-scroll', label: 'Lignes', size: 'compact', contentHtml: kit.workspaceListHtml({ rows }) });
    const list = host.querySelector('[data-qz-scroll-list]');
    window.hintCount = 0;
    // Counts every change of the class list that adds the nudge (also a remove and add made
    // in one go): each record's new value is the next record's old value.
    const hinting = (value) => /(?:^|\s)is-hinting(?:\s|$)/.test(value ?? '');
    new MutationObserver((records) => {
      records.forEach((record, i) => {
        const next = i + 1 < records.length ? records[i + 1].oldValue : list.className;
        if (!hinting(record.oldValue) && hinting(next)) window.hintCount += 1;
      });
    }).observe(list, { attributes: true, attributeFilter: ['class'], attributeOldValue: true });
    const r = list.getBoundingClientRect();
    return { left: r.left, top: r.top, width: r.width, height: r.height };
  });
  const count = () => session.run(() => window.hintCount);
  const outside = () => pointerTo(box.left + box.width + 40, box.top + box.height + 40);
  const inside = (dy) => pointerTo(box.left + 20, box.top + dy);

  await outside();
  await inside(10);
  await session.waitFor(() => window.hintCount === 1);
  await inside(60);
  await inside(90);
  await outside();
  assert.equal(await count(), 1, 'moving inside the list does not replay the nudge');
  await inside(30);
  await session.waitFor(() => window.hintCount === 2);

  await outside();
  await session.run(() => new Promise((resolve) => {
    const list = document.querySelector('#hint [data-qz-scroll-list]');
    list.addEventListener('scroll', resolve, { once: true });
    list.scrollTop = 40;
  }));
  await inside(30);
  await outside();
  assert.equal(await count(), 2, 'a list scrolled away from its top does not nudge');
});
