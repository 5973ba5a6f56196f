import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Window } from 'happy-dom';

const window = new Window({ url: 'vantrel://localhost/index.html' });
globalThis.window = window;
globalThis.document = window.document;
const { workspaceTabsHtml, workspaceTabPanelHtml, bindWorkspaceTabs, setWorkspaceTab, workspaceTableHtml, openContextMenu, closeContextMenu } = await import('../src/shared/kit/workspace/workspace.js');
const tick = () => new Promise((r) => setTimeout(r, 0));

test('a tab list whose active id names a disabled tab selects the first enabled one', async () => {
  const tabs = [{ id: 'a', label: 'A', disabled: true }, { id: 'b c', label: 'B', count: 2 }, { id: 'd', label: 'D' }];
  document.body.innerHTML = `<div id="host">${workspaceTabsHtml({ id: 'onglets', label: 'Vues', tabs, activeId: 'a' })}${tabs.map((t) => workspaceTabPanelHtml({ tabsId: 'onglets', id: t.id, activeId: 'b c' })).join('')}</div>`;
  const selected = [...document.querySelectorAll('[aria-selected="true"]')].map((t) => t.id);
  assert.deepEqual(selected, ['onglets-tab-b%20c']);
  assert.equal(document.getElementById('onglets-panel-b%20c').hidden, false);
  const host = document.getElementById('host');
  const calls = [];
  bindWorkspaceTabs(host, { onSelect: (id) => calls.push(id) });
  host.querySelector('[data-qz-v2-tab="b c"]').click();
  host.querySelector('[data-qz-v2-tab="d"]').click();
  await tick();
  assert.deepEqual(calls, ['d']);
  assert.equal(setWorkspaceTab(host, 'a'), false);
  assert.equal(setWorkspaceTab(host, 'd'), true);
  assert.equal(document.getElementById('onglets-panel-d').hidden, false);
  assert.equal(document.getElementById('onglets-panel-b%20c').hidden, true);
});

test('tables check their columns and cells; a markup primary cell is refused in select mode', () => {
  const columns = [{ id: 'nom', label: 'Nom', primary: true }, { id: 'classe', label: 'Classe', align: 'end' }];
  const refusal = (opts) => {
    try {
      workspaceTableHtml({ label: 'Élèves', columns, ...opts });
      return 'accepté';
    } catch (e) {
      assert.ok(e instanceof TypeError);
      return e.message;
    }
  };
  const cases = [
    [{ interaction: 'select', rows: [{ id: 1, cells: [{ html: '<b>Lina</b>' }, { text: 'CP' }] }] }, 'La cellule principale attend du texte, sans contrôle imbriqué'],
    [{ interaction: 'select', rows: [{ id: 1, cells: [{ text: 'Lina' }, { html: '<b>CP</b>' }] }] }, 'accepté'],
    [{ rows: [{ id: 1, cells: [{ text: 'Lina' }] }] }, 'Une cellule est requise par colonne'],
    [{ columns: [] }, 'Colonnes requises, une seule colonne principale'],
    [{ columns: [{ primary: true }, { primary: true }] }, 'Colonnes requises, une seule colonne principale'],
    [{ interaction: 'drag' }, 'Interaction inconnue'],
    [{ density: 'dense' }, 'Densité de tableau inconnue'],
  ];
  for (const [opts, expected] of cases) assert.equal(refusal(opts), expected, JSON.stringify(opts));
  const html = workspaceTableHtml({ label: 'Élèves', columns, interaction: 'select', selectedId: 1, rows: [{ id: 1, cells: [{ text: 'Lina' }, { text: 'CP' }] }] });
  assert.match(html, /<tr data-qz-v2-row="1" aria-current="true"><td><button type="button" class="qz-v2-table__open" data-qz-v2-open>Lina<\/button><\/td><td class="is-end">CP<\/td><\/tr>/);
  assert.match(workspaceTableHtml({ label: 'Élèves', columns, rows: [] }), /data-qz-v2-collection-state="empty"/);
});

test('opening a context menu closes the one already open; choosing runs the action after closing', async () => {
  document.body.innerHTML = '';
  const ran = [];
  openContextMenu(10, 10, [{ label: 'Premier', action: () => ran.push('premier') }]);
  const second = openContextMenu(20, 20, [{ label: 'Ouvrir', action: () => ran.push(document.querySelectorAll('.qz-context-menu').length) }, '-', { label: 'Supprimer', kind: 'danger', shortLabel: 'Suppr' }]);
  assert.equal(document.querySelectorAll('.qz-context-menu').length, 1);
  assert.equal(second.querySelectorAll('[role="separator"]').length, 1);
  assert.ok(second.querySelector('.is-danger'));
  second.querySelector('[data-index="0"]').click();
  assert.deepEqual(ran, [0]);
  openContextMenu(0, 0, [{ label: 'X' }]);
  await tick();
  document.dispatchEvent(new window.KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
  assert.equal(document.querySelector('.qz-context-menu'), null);
  closeContextMenu();
});

test('command groups: one primary per group, busy and disabled states, explained disabled commands stay focusable', async () => {
  const { workspaceCommandsHtml } = await import('../src/shared/kit/workspace/workspace.js');
  assert.equal(workspaceCommandsHtml([]), '');
  assert.throws(() => workspaceCommandsHtml([{ id: 'a', primary: true }, { id: 'b', primary: true }]), { message: 'Une seule commande principale par groupe' });
  assert.throws(() => workspaceCommandsHtml([{ id: 'a' }, { id: 'a' }]), TypeError);
  assert.throws(() => workspaceCommandsHtml([{ id: 'a' }], 'X', { density: 'large' }), { message: "Densité d'en-tête inconnue" });
  document.body.innerHTML = workspaceCommandsHtml([
    { id: 'new', label: 'Nouveau', caption: 'Créer une fiche', primary: true },
    { id: 'busy', label: 'Envoi', busy: true },
    { id: 'off', label: 'Exporter', disabled: true },
    { id: 'why', label: 'Imprimer', disabled: true, tooltip: 'Aucune imprimante' },
  ]);
  const group = document.querySelector('[role="group"]');
  assert.equal(group.getAttribute('aria-label'), 'Actions principales');
  const state = (id) => {
    const b = group.querySelector(`[data-qz-v2-command="${id}"]`);
    return [b.disabled, b.getAttribute('aria-disabled'), b.getAttribute('data-qz-tooltip')];
  };
  assert.deepEqual(state('new'), [false, null, null]);
  assert.deepEqual(state('busy'), [true, null, null]);
  assert.deepEqual(state('off'), [true, null, null]);
  assert.deepEqual(state('why'), [false, 'true', 'Aucune imprimante']);
  assert.ok(group.querySelector('[data-qz-v2-command="new"]').classList.contains('qz-v2-command--primary'));
});
