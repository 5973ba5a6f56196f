import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Window } from 'happy-dom';
import { refusal } from './support/refusal.js';

const window = new Window({ url: 'vantrel://localhost/index.html' });
globalThis.window = window;
globalThis.document = window.document;
const kit = await import('../src/shared/kit/workspace/workspace.js');
const {
  workspaceListHtml, bindWorkspaceCollection, setWorkspaceSelection, appendWorkspaceRows, workspaceTableHtml,
  paneRowHtml, recordRowHtml, scrollListHtml, workspaceFiltersHtml, filterSlotHtml, setFilterSlotSummary,
  mountSegmentedFilter, mountFacetFilters,
} = kit;
const tick = () => new Promise((r) => setTimeout(r, 0));
const mount = (html) => {
  document.body.innerHTML = `<div id="host">${html}</div>`;
  return document.getElementById('host');
};

test('list options are checked with their French messages', () => {
  const rows = [{ id: 'a', label: 'Lina' }];
  const cases = [
    [() => workspaceListHtml({ rows, interaction: 'drag' }), 'Interaction inconnue'],
    [() => workspaceListHtml({ rows, rowLayout: 'cards' }), 'Présentation de ligne inconnue'],
    [() => workspaceListHtml({ rows, rowLayout: 'record', interaction: 'select' }), 'Présentation de ligne inconnue'],
    [() => workspaceListHtml({ rows, rowLayout: 'record' }), 'accepté'],
    [() => workspaceListHtml({ rows: 'Lina' }), 'Une liste attend des lignes ou des groupes de lignes'],
    [() => workspaceListHtml({ rows, groups: [] }), 'Une liste attend des lignes ou des groupes de lignes'],
    [() => workspaceListHtml({ groups: [{ label: 'CP' }] }), 'Une liste attend des lignes ou des groupes de lignes'],
    [() => workspaceListHtml({ rows: [{ id: 'a' }, { id: 'a' }] }), 'Clé dupliquée : a'],
    [() => workspaceListHtml({ rows, status: 'waiting' }), 'État de collection inconnu : waiting'],
    [() => scrollListHtml({ id: 'l', size: 'huge' }), 'Taille de liste défilante inconnue'],
    [() => scrollListHtml({ id: 'l', size: 'huge', enabled: false }), 'Taille de liste défilante inconnue'],
    [() => paneRowHtml({ tag: 'a' }), 'Balise de ligne inconnue : a'],
  ];
  for (const [fn, expected] of cases) assert.equal(refusal(fn), expected, fn.toString());
});

test('list states: grouped rows all empty render the empty state, loading the list skeleton', () => {
  const emptyGroups = workspaceListHtml({ groups: [{ label: 'CP', rows: [] }, { label: 'CE1', rows: [] }] });
  assert.match(emptyGroups, /data-qz-v2-collection-state="empty"/);
  assert.match(emptyGroups, /Rien ici pour l’instant/);
  assert.doesNotMatch(emptyGroups, /role="group"/);
  assert.match(workspaceListHtml({ rows: [{ id: 1, label: 'x' }], status: 'loading' }), /qz-skeleton--list/);
  assert.match(workspaceListHtml({ rows: [{ id: 1, label: 'x' }], state: 'error' }), /role="alert"/);

  const host = mount(workspaceListHtml({ label: 'Élèves', groups: [{ label: 'CP', rows: [{ id: 'a', label: 'Lina' }] }, { label: 'CE1', rows: [] }] }));
  const groups = host.querySelectorAll('[role="group"]');
  assert.deepEqual([...groups].map((g) => g.getAttribute('aria-label')), ['CP']);
});

test('rows: open buttons in select mode, label tooltip, meta, reveal toggle named group · row', () => {
  const revealActionsLabel = 'Actions';
  const actionsHtml = '<button type="button">Archiver</button>';
  const grouped = mount(workspaceListHtml({ id: 'eleves', interaction: 'select', selectedId: 'b', revealActionsLabel, groups: [
    { label: 'CP', rows: [{ id: 'a', label: 'Lina', meta: 'née en 2018', actionsHtml }, { id: 'b', label: 'Noé', disabled: true }] },
  ] }));
  const toggle = grouped.querySelector('[data-qz-v2-reveal]');
  assert.equal(toggle.getAttribute('aria-label'), 'Actions · CP · Lina');
  assert.equal(toggle.getAttribute('aria-expanded'), 'false');
  assert.equal(grouped.ownerDocument.getElementById(toggle.getAttribute('aria-controls')).textContent, 'Archiver');
  const lina = grouped.querySelector('[data-qz-v2-row="a"]');
  assert.equal(lina.querySelector('[data-qz-v2-open] .qz-v2-list__label').dataset.qzTooltip, 'Lina');
  assert.equal(lina.querySelector('.qz-v2-list__meta').textContent, 'née en 2018');
  assert.equal(grouped.querySelector('[aria-current="true"]').dataset.qzV2Row, 'b');
  assert.equal(grouped.querySelector('[data-qz-v2-row="b"] [data-qz-v2-open]').disabled, true);
  assert.equal(grouped.querySelectorAll('[data-qz-v2-reveal]').length, 1, 'no toggle for a row without actions');

  const flat = mount(workspaceListHtml({ revealActionsLabel, rows: [{ id: 'a', label: 'Lina', actionsHtml }] }));
  assert.equal(flat.querySelector('[data-qz-v2-reveal]').getAttribute('aria-label'), 'Actions · Lina');
  assert.equal(flat.querySelector('[data-qz-v2-open]'), null, 'passive rows without select');

  const record = mount(workspaceListHtml({ rowLayout: 'record', rows: [{ id: 'a', label: 'Lina', meta: 'CP', detailsHtml: '<span class="chip">PAI</span>' }] }));
  const row = record.querySelector('[data-qz-v2-row="a"] .pane-row--record');
  assert.equal(row.querySelector('.pane-row__name').textContent, 'Lina');
  assert.equal(row.querySelector('.pane-row__sub').textContent, 'CP');
  assert.equal(row.querySelector('.pane-row__extras .chip').textContent, 'PAI');
});

test('the collection binding: toggles flip, onActivate runs on the next turn and only while bound', async () => {
  const host = mount(workspaceListHtml({ interaction: 'select', revealActionsLabel: 'Actions', rows: [{ id: 'a', label: 'Lina', actionsHtml: '<button type="button">X</button>' }, { id: 'b', label: 'Noé' }] }));
  const calls = [];
  bindWorkspaceCollection(host, { onActivate: (id, event) => calls.push([id, event.type]) });
  const toggle = host.querySelector('[data-qz-v2-reveal]');
  toggle.click();
  assert.equal(toggle.getAttribute('aria-expanded'), 'true');
  toggle.click();
  assert.equal(toggle.getAttribute('aria-expanded'), 'false');
  assert.deepEqual(calls, []);

  host.querySelector('[data-qz-v2-row="a"] [data-qz-v2-open]').click();
  assert.deepEqual(calls, [], 'not within the click');
  await tick();
  assert.deepEqual(calls, [['a', 'click']]);

  const binding = bindWorkspaceCollection(host, { onActivate: (id) => calls.push(['second', id]) });
  host.querySelector('[data-qz-v2-row="b"] [data-qz-v2-open]').click();
  binding.destroy();
  await tick();
  assert.deepEqual(calls, [['a', 'click']], 'a binding destroyed before the next turn does not activate');

  // The same binding drives a workspace table; a failing handler reaches the host's error event.
  const table = mount(workspaceTableHtml({ label: 'Élèves', interaction: 'select', columns: [{ id: 'n', label: 'Nom' }], rows: [{ id: 7, cells: [{ text: 'Lina' }] }] }));
  const errors = [];
  table.addEventListener('workspace-v2-error', (event) => errors.push(event.detail.message));
  bindWorkspaceCollection(table, { onActivate: async (id) => { throw new Error(`échec ${id}`); } });
  table.querySelector('[data-qz-v2-open]').click();
  await tick();
  await tick();
  assert.deepEqual(errors, ['échec 7']);
});

test('appendWorkspaceRows needs a mounted ungrouped list and answers the new rows', () => {
  const detached = document.createElement('div');
  detached.innerHTML = workspaceListHtml({ rows: [] });
  const grouped = mount(workspaceListHtml({ groups: [{ label: 'CP', rows: [{ id: 'a', label: 'Lina' }] }] }));
  for (const list of [detached.firstElementChild, grouped.firstElementChild, null]) {
    assert.equal(refusal(() => appendWorkspaceRows(list, { rows: [{ id: 'z' }] })), 'Une liste non groupée montée est requise');
  }

  const host = mount(workspaceListHtml({ id: 'eleves', interaction: 'select', rows: [], selectedId: 'a' }));
  const list = host.firstElementChild;
  assert.ok(list.querySelector('[data-qz-v2-collection-state="empty"]'));
  const first = appendWorkspaceRows(list, { rows: [{ id: 'a', label: 'Lina' }] });
  assert.equal(list.querySelector('[data-qz-v2-collection-state]'), null, 'the empty state gives way to the rows');
  const added = appendWorkspaceRows(list, { rows: [{ id: 'b', label: 'Noé', actionsHtml: '<button type="button">X</button>' }, { id: 'c', label: 'Zoé' }], selectedId: 'c', revealActionsLabel: 'Actions' });
  assert.deepEqual([...first, ...added].map((row) => row.dataset.qzV2Row), ['a', 'b', 'c']);
  assert.ok(added.every((row) => row.isConnected && row.querySelector('[data-qz-v2-open]')));
  assert.equal(added[0].querySelector('[data-qz-v2-reveal]').getAttribute('aria-label'), 'Actions · Noé');
  assert.deepEqual([...list.querySelectorAll('[aria-current]')].map((row) => row.dataset.qzV2Row), ['c']);
  assert.equal(refusal(() => appendWorkspaceRows(list, { rows: [{ id: 'a' }] })), 'Clé dupliquée : a');

  assert.equal(setWorkspaceSelection(list, 'b').dataset.qzV2Row, 'b');
  setWorkspaceSelection(list.querySelector('[data-qz-v2-row="a"]'));
  assert.deepEqual([...list.querySelectorAll('[aria-current]')].map((row) => row.dataset.qzV2Row), ['a']);
  assert.equal(setWorkspaceSelection(list, null), null);
  assert.equal(list.querySelectorAll('[aria-current]').length, 0);
});

test('pane rows, record rows and scroll list markup', () => {
  const host = mount(paneRowHtml({ tag: 'div', label: 'Boîte <1>', current: true, sublabelHtml: '<b>3</b> non lus', attrs: 'data-box="1"' })
    + recordRowHtml({ tag: 'li', variant: 'collection', label: 'Lina', sublabel: 'CP', meta: '12/03', draggable: true }));
  const pane = host.querySelector('.pane-row');
  assert.equal(pane.getAttribute('role'), 'button');
  assert.equal(pane.tabIndex, 0);
  assert.ok(pane.matches('.pane-row--sub.is-current[aria-current="true"][data-box="1"]'));
  assert.equal(pane.querySelector('.pane-row__name').textContent, 'Boîte <1>');
  const record = host.querySelector('li.pane-row--record.pane-row--collection');
  assert.equal(record.getAttribute('draggable'), 'true');
  assert.equal(record.querySelector('.pane-row__meta').textContent, '12/03');
  assert.throws(() => paneRowHtml({ attrs: 'onclick="x()"' }), TypeError);

  assert.equal(scrollListHtml({ id: 'l', enabled: false, contentHtml: '<p>x</p>' }), '<p>x</p>');
  const list = mount(scrollListHtml({ id: 'l', label: 'Boîtes', size: 'compact', interactive: false, contentHtml: '<p>x</p>' })).firstElementChild;
  assert.ok(list.matches('.qz-scroll-list--compact[role="group"][aria-label="Boîtes"][tabindex="0"][data-qz-scroll-list="l"]'));
  assert.equal(mount(scrollListHtml({ id: 'l' })).firstElementChild.hasAttribute('tabindex'), false);
});

test('filter bar and filter slot', () => {
  const host = mount(workspaceFiltersHtml({
    search: { id: 'q', label: 'Chercher un élève' },
    fields: [{ id: 'classe', label: 'Classe', value: 'ce1', options: [{ value: 'cp', label: 'CP' }, { value: 'ce1', label: 'CE1' }, { value: 'cm2', label: 'CM2', disabled: true }] }],
    summary: '3 élèves',
    actions: [{ id: 'reset', label: 'Effacer' }],
  }));
  const search = host.querySelector('[data-qz-v2-search]');
  assert.equal(search.type, 'search');
  assert.equal(search.getAttribute('placeholder'), 'Chercher un élève');
  assert.equal(search.getAttribute('aria-label'), 'Chercher un élève');
  const select = host.querySelector('[data-qz-v2-filter="classe"]');
  assert.equal(select.value, 'ce1');
  assert.equal(select.getAttribute('aria-label'), 'Classe');
  assert.equal(host.querySelector('[role="group"]').getAttribute('aria-label'), 'Actions des filtres');
  assert.equal(host.querySelector('[role="status"][aria-live="polite"]').textContent, '3 élèves');
  assert.match(workspaceFiltersHtml({ search: {} }), /placeholder="Rechercher"/);

  const slot = mount(filterSlotHtml({ id: 'slot', hidden: true })).firstElementChild;
  assert.ok(slot.hidden);
  setFilterSlotSummary(slot, { text: '2 filtres', iconHtml: kit.renderIcon?.('search') ?? '' });
  setFilterSlotSummary(slot, { text: '3 filtres' });
  assert.equal(slot.querySelectorAll('.qz-v2-filter-slot__summary').length, 1);
  assert.equal(slot.textContent, '3 filtres');
  setFilterSlotSummary(slot, { text: '' });
  assert.equal(slot.childElementCount, 0);
});

test('segmented filter: same markup only updates value and callback; new markup keeps focus on the option', async () => {
  const host = mount('');
  const picked = [];
  const options = [{ value: 'all', label: 'Tous' }, { value: 'open', label: 'Ouverts' }, { value: 'done', label: 'Faits', accessibleLabel: 'Terminés' }];
  const first = mountSegmentedFilter(host, { id: 'etat', label: 'État', value: 'all', options, onSelect: (v) => picked.push(['first', v]) });
  const root = host.firstElementChild;
  assert.equal(root.getAttribute('role'), 'radiogroup');
  assert.equal(root.getAttribute('aria-labelledby'), 'etat-label');
  assert.equal(host.querySelector('#etat-label').textContent, 'État');
  assert.equal(host.querySelector('input:checked').value, 'all');
  assert.equal(host.querySelector('.qz-seg-filter__indicator').hidden, true, 'no size, no indicator');

  const again = mountSegmentedFilter(host, { id: 'etat', label: 'État', value: 'open', options, onSelect: (v) => picked.push(['second', v]) });
  assert.equal(again, first);
  assert.equal(host.firstElementChild, root, 'markup kept');
  assert.equal(host.querySelector('input:checked').value, 'open');
  assert.deepEqual(picked, [], 'an update does not call onSelect');

  const done = host.querySelector('input[value="done"]');
  done.focus();
  done.click();
  assert.deepEqual(picked, [['second', 'done']]);
  assert.ok(done.closest('.qz-seg-filter__option').classList.contains('is-checked'));

  mountSegmentedFilter(host, { id: 'etat', label: 'État', showLabel: false, value: 'done', options: options.slice(), onSelect: () => {} });
  assert.notEqual(host.firstElementChild, root, 'other markup replaces the group');
  assert.equal(host.firstElementChild.getAttribute('aria-label'), 'État');
  assert.equal(document.activeElement, host.querySelector('input[value="done"]'));
  assert.equal(document.activeElement.getAttribute('aria-label'), 'Terminés');
  assert.equal(refusal(() => mountSegmentedFilter(host, { id: 'etat', options: [{ value: 'a' }, { value: 'a' }] })), 'Clé dupliquée : a');
});

test('facet filters: choosing, the same value, Escape, outside click and focus on re-mount', () => {
  document.body.innerHTML = '<div id="host"></div><p id="ailleurs">ailleurs</p>';
  const host = document.getElementById('host');
  const chosen = [];
  const facets = (current) => [
    { facet: 'statut', facetLabel: 'Statut', current, onSelect: (v) => chosen.push(v), options: [
      { value: '', label: 'Tous' }, { value: 'ok', label: 'Validé', dot: true, tone: 'success', count: 4 }, { value: 'ko', label: 'Refusé', icon: 'alert', count: 0 },
    ] },
    { facet: 'classe', facetLabel: 'Classe', options: [{ value: 'cp', label: 'CP' }] },
  ];
  mountFacetFilters(host, facets(''));
  const facet = (key) => host.querySelector(`[data-qz-facet="${key}"]`);
  const trigger = (key) => facet(key).querySelector('[data-qz-facet-trigger]');
  assert.equal(trigger('statut').getAttribute('aria-label'), 'Statut');
  assert.equal(trigger('statut').textContent, 'Statut');
  assert.equal(facet('statut').querySelector('[role="group"]').getAttribute('aria-label'), 'Statut');

  trigger('statut').click();
  assert.equal(facet('statut').querySelector('.qz-facet__menu').hidden, false);
  assert.equal(trigger('statut').getAttribute('aria-expanded'), 'true');
  trigger('classe').click();
  assert.equal(facet('statut').querySelector('.qz-facet__menu').hidden, true, 'one menu open at a time');
  document.getElementById('ailleurs').click();
  assert.equal(facet('classe').querySelector('.qz-facet__menu').hidden, true, 'a click elsewhere closes');

  trigger('statut').click();
  facet('statut').querySelector('[data-qz-facet-option="ok"]').click();
  assert.deepEqual(chosen, ['ok']);
  assert.equal(facet('statut').querySelector('.qz-facet__menu').hidden, true);
  assert.equal(document.activeElement, trigger('statut'));
  assert.equal(trigger('statut').getAttribute('aria-label'), 'Statut : Validé');
  assert.ok(trigger('statut').querySelector('.qz-facet__dot'));
  assert.equal(trigger('statut').querySelector('.qz-facet__count').textContent, '4');
  assert.equal(trigger('statut').dataset.tone, 'success');
  assert.equal(facet('statut').querySelector('[aria-pressed="true"]').dataset.qzFacetOption, 'ok');

  trigger('statut').click();
  facet('statut').querySelector('[data-qz-facet-option="ok"]').click();
  assert.deepEqual(chosen, ['ok'], 'the same value does not call onSelect');

  trigger('statut').click();
  facet('statut').querySelector('[data-qz-facet-option="ko"]').focus();
  document.activeElement.dispatchEvent(new window.KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
  assert.equal(facet('statut').querySelector('.qz-facet__menu').hidden, true);
  assert.equal(document.activeElement, trigger('statut'));

  trigger('classe').focus();
  mountFacetFilters(host, facets('ko'));
  assert.equal(document.activeElement, trigger('classe'), 're-mounting keeps the focus on the same facet');
  assert.equal(trigger('statut').getAttribute('aria-label'), 'Statut : Refusé');
  assert.ok(trigger('statut').querySelector('.ico-alert'));
});
