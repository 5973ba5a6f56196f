import { test } from 'node:test';
import assert from 'node:assert/strict';
import { refusal } from './support/refusal.js';
import { Window } from 'happy-dom';

const window = new Window({ url: 'vantrel://localhost/index.html' });
globalThis.window = window;
globalThis.document = window.document;
const kit = await import('../src/shared/kit/index.js');
const {
  workspaceHeaderHtml, workspaceHeaderPartsHtml, bindWorkspaceHeader, applyWorkspaceHeaderPresentation,
  applyWorkspaceDetailPresentation, workspaceDetailHtml, bindWorkspaceDetail, setCenterHeader, clearCenterHeader,
  bindTooltips, focusableIn,
} = kit;
const tick = () => new Promise((r) => setTimeout(r, 0));
const key = (el, k) => el.dispatchEvent(new window.KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true }));

test('header options are checked before anything is rendered', () => {
  const cases = [
    [{ commands: [{ id: 'a' }], actionsHtml: '<b>x</b>' }, 'Choisir commands ou actionsHtml, pas les deux'],
    [{ commands: [], actionsHtml: '' }, 'Choisir commands ou actionsHtml, pas les deux'],
    [{ density: 'large' }, "Densité d'en-tête inconnue"],
    [{ density: 'large', actionsHtml: '<b>x</b>' }, "Densité d'en-tête inconnue"],
    [{ titleLevel: 3 }, 'Le niveau de titre doit être 1 ou 2'],
    [{ titleLevel: '1' }, 'Le niveau de titre doit être 1 ou 2'],
    [{ commands: [{ id: 'a', primary: true }, { id: 'b', primary: true }] }, 'Une seule commande principale par groupe'],
    [{ titleLevel: 2, density: 'context', actionsHtml: '<b>x</b>' }, 'accepté'],
  ];
  for (const [opts, expected] of cases) assert.equal(refusal(() => workspaceHeaderHtml({ title: 'T', ...opts })), expected, JSON.stringify(opts));
});

test('header markup: identity in order, title id and focusability, commands, empty required group, controls', () => {
  const html = workspaceHeaderHtml({
    id: 'eleves', context: 'École <Les Tilleuls>', title: 'Élèves & classes', description: 'Tous les élèves', back: {},
    leadingHtml: '<span class="lead"></span>', density: 'section', controlsHtml: '<input id="ctl">',
    commands: [{ id: 'new', label: 'Nouveau', caption: 'Créer une fiche', primary: true, iconName: 'plus' }],
  });
  document.body.innerHTML = html;
  const header = document.querySelector('header');
  assert.equal(header.className, 'qz-v2-header qz-v2-header--section');
  assert.equal(header.id, 'eleves');
  const identity = header.querySelector('.qz-v2-header__identity');
  assert.deepEqual([...identity.children].map((c) => c.className), ['qz-v2-header__back', 'qz-v2-header__context', 'qz-v2-header__heading']);
  assert.equal(identity.querySelector('.qz-v2-header__back').textContent, 'Retour');
  assert.equal(identity.querySelector('.qz-v2-header__context').textContent, 'École <Les Tilleuls>');
  const heading = identity.querySelector('.qz-v2-header__heading');
  assert.equal(heading.firstElementChild.className, 'qz-v2-header__leading');
  const title = heading.querySelector('h1');
  assert.equal(title.id, 'eleves-title');
  assert.equal(title.getAttribute('tabindex'), '-1');
  assert.equal(title.textContent, 'Élèves & classes');
  assert.equal(heading.querySelector('.qz-v2-header__description').textContent, 'Tous les élèves');
  const group = header.querySelector('.qz-v2-header__actions [role="group"]');
  assert.equal(group.getAttribute('aria-label'), 'Actions principales');
  assert.ok(group.classList.contains('qz-v2-commands--section'));
  assert.ok(group.querySelector('.qz-v2-command--primary[data-qz-v2-command="new"]'));
  assert.ok(header.querySelector('.qz-v2-header__controls #ctl'));

  const bare = workspaceHeaderPartsHtml({ title: 'Seul', titleLevel: 2, back: { label: 'Retour aux cahiers' } });
  assert.doesNotMatch(bare, /qz-v2-header__actions|<header/);
  assert.match(bare, /<h2 class="qz-v2-header__title" tabindex="-1">Seul<\/h2>/);
  assert.match(bare, /Retour aux cahiers/);
  document.body.innerHTML = workspaceHeaderPartsHtml({ title: 'Requis', actionsRequired: true });
  const empty = document.querySelector('.qz-v2-header__actions [role="group"]');
  assert.equal(empty.getAttribute('aria-label'), 'Actions principales');
  assert.equal(empty.children.length, 0);
  assert.match(workspaceHeaderPartsHtml({ titleHtml: '<span class="riche">R</span>' }), /qz-v2-header__titles--rich"><span class="riche">R<\/span>/);
});

test('a disabled header command with a tooltip is reachable by Tab, shows its tooltip and its click does nothing', async () => {
  document.body.innerHTML = `<div id="host">${workspaceHeaderHtml({
    id: 'h',
    title: 'Documents',
    back: true,
    commands: [
      { id: 'export', label: 'Exporter', disabled: true, tooltip: 'Aucun document à exporter' },
      { id: 'print', label: 'Imprimer', disabled: true },
      { id: 'sync', label: 'Synchroniser', busy: true, tooltip: 'En cours' },
      { id: 'new', label: 'Nouveau' },
    ],
  })}</div>`;
  const host = document.getElementById('host');
  const commands = (id) => host.querySelector(`[data-qz-v2-command="${id}"]`);
  assert.equal(commands('export').disabled, false);
  assert.equal(commands('export').getAttribute('aria-disabled'), 'true');
  assert.equal(commands('print').disabled, true);
  assert.equal(commands('sync').disabled, true);
  const reachable = focusableIn(host).map((el) => el.dataset.qzV2Command ?? el.className);
  assert.deepEqual(reachable, ['qz-v2-header__back', 'export', 'new']);

  const calls = [];
  bindWorkspaceHeader(host, { onCommand: (id) => calls.push(id), onBack: () => calls.push('back') });
  const tips = bindTooltips(host);
  commands('export').focus();
  commands('export').dispatchEvent(new window.FocusEvent('focusin', { bubbles: true }));
  assert.equal(document.querySelector('[role="tooltip"]')?.textContent, 'Aucun document à exporter');
  commands('export').click();
  commands('new').click();
  host.querySelector('[data-qz-v2-back]').click();
  tips.destroy();
  commands('export').click();
  assert.deepEqual(calls, ['new', 'back']);
});

test('header binding: failures of an asynchronous command go to onError, else to the host event', async () => {
  document.body.innerHTML = `<div id="host">${workspaceHeaderHtml({ title: 'T', commands: [{ id: 'go', label: 'Aller' }] })}</div>`;
  const host = document.getElementById('host');
  const seen = [];
  bindWorkspaceHeader(host, { onCommand: async () => { throw new Error('refus'); }, onError: (e) => seen.push(`onError:${e.message}`) });
  host.querySelector('[data-qz-v2-command]').click();
  await tick();
  host.addEventListener('workspace-v2-error', (e) => seen.push(`event:${e.detail.message}`));
  bindWorkspaceHeader(host, { onCommand: async () => { throw new Error('encore'); } });
  host.querySelector('[data-qz-v2-command]').click();
  await tick();
  assert.deepEqual(seen, ['onError:refus', 'event:encore']);
});

test('presentation of existing elements: classes and heading role given, undone by destroy; hosts are checked', () => {
  document.body.innerHTML = '<div id="root" class="own"><div id="id"><span id="t" role="note"></span><p id="s"></p></div><div id="a1"></div><div id="a2"></div></div><div id="outside"></div>';
  const $ = (id) => document.getElementById(id);
  const root = $('root');
  const before = document.body.innerHTML;
  const binding = applyWorkspaceHeaderPresentation(root, { titleHost: $('t'), subtitleHost: $('s'), identityHost: $('id'), actionsHosts: [$('a1'), $('a2')], density: 'context' });
  assert.equal(root.className, 'own qz-v2-header qz-v2-header--context');
  assert.equal($('t').className, 'qz-v2-header__title');
  assert.equal($('t').getAttribute('role'), 'heading');
  assert.equal($('t').getAttribute('aria-level'), '2');
  assert.ok($('a2').classList.contains('qz-v2-header__actions'));
  binding.destroy();
  assert.equal(document.body.innerHTML, before);

  const headerHosts = 'Des hosts d’en-tête contenus dans une racine distincte sont requis';
  const cases = [
    [{ titleHost: $('outside') }, headerHosts],
    [{ titleHost: root }, headerHosts],
    [{ titleHost: $('t'), subtitleHost: $('t') }, headerHosts],
    [{}, headerHosts],
    [{ titleHost: $('t'), titleLevel: 3 }, 'Le niveau de titre doit être 1 ou 2'],
    [{ titleHost: $('t'), density: 'x' }, "Densité d'en-tête inconnue"],
  ];
  for (const [opts, expected] of cases) assert.equal(refusal(() => applyWorkspaceHeaderPresentation(root, opts)), expected);
  assert.equal(refusal(() => applyWorkspaceHeaderPresentation(null, { titleHost: $('t') })), headerHosts);

  const detailHosts = 'Des hosts de détail distincts, contenus dans la racine, sont requis';
  assert.equal(refusal(() => applyWorkspaceDetailPresentation(root, { headerHost: $('a1'), bodyHost: $('a1') })), detailHosts);
  assert.equal(refusal(() => applyWorkspaceDetailPresentation(root, { headerHost: $('a1'), bodyHost: $('outside') })), detailHosts);
  assert.equal(refusal(() => applyWorkspaceDetailPresentation(root, { bodyHost: $('a1') })), detailHosts);
  const detail = applyWorkspaceDetailPresentation(root, { headerHost: $('a1'), bodyHost: $('a2'), labelledBy: 't' });
  assert.equal(root.getAttribute('aria-labelledby'), 't');
  assert.equal(root.getAttribute('tabindex'), '-1');
  assert.ok($('a2').classList.contains('qz-v2-detail__body'));
  // A second presentation of the same kind replaces the first.
  applyWorkspaceDetailPresentation(root, { headerHost: $('a2'), bodyHost: $('a1') });
  assert.ok($('a1').classList.contains('qz-v2-detail__body'));
  assert.ok(!$('a1').classList.contains('qz-v2-detail__header'));
  assert.equal(root.hasAttribute('aria-labelledby'), false);
  detail.destroy();
});

test('detail panel markup follows its state: content and footer only when ready', () => {
  const ready = workspaceDetailHtml({ id: 'fiche', title: 'Lina', subtitle: 'CP', bodyHtml: '<p id="corps">x</p>', footerHtml: '<button id="pied">OK</button>' });
  document.body.innerHTML = ready;
  const panel = document.getElementById('fiche');
  assert.equal(panel.tagName, 'ASIDE');
  assert.equal(panel.getAttribute('aria-labelledby'), 'fiche-title');
  assert.equal(document.getElementById('fiche-title').textContent, 'Lina');
  assert.equal(panel.getAttribute('tabindex'), '-1');
  assert.equal(panel.hidden, false);
  assert.equal(panel.querySelector('[data-qz-v2-close]').getAttribute('aria-label'), 'Fermer');
  assert.ok(panel.querySelector('.qz-v2-detail__body .qz-v2-panel-body #corps'));
  assert.ok(document.getElementById('pied'));
  const loading = workspaceDetailHtml({ id: 'f', title: 'T', bodyHtml: '<p id="corps">', footerHtml: '<b id="pied"></b>', state: 'loading', open: false, closeLabel: 'Masquer' });
  document.body.innerHTML = loading;
  assert.equal(document.getElementById('f').hidden, true);
  assert.ok(document.querySelector('.qz-skeleton--block'));
  assert.equal(document.getElementById('corps'), null);
  assert.equal(document.getElementById('pied'), null);
  assert.equal(document.querySelector('[data-qz-v2-close]').getAttribute('aria-label'), 'Masquer');
  assert.match(workspaceDetailHtml({ title: 'T', status: 'error' }), /data-qz-v2-collection-state="error"/);
});

test('detail binding: a refusal keeps the panel open after Escape; closing returns the focus, else the fallback', async () => {
  const mount = () => {
    document.body.innerHTML = `<button id="origin">Ouvrir</button><button id="spare">Ailleurs</button>${workspaceDetailHtml({ id: 'p', title: 'Fiche', bodyHtml: '<input id="inside">' })}`;
    return document.getElementById('p');
  };
  let panel = mount();
  const answers = [];
  bindWorkspaceDetail(panel, { onRequestClose: (event) => { answers.push(event.type); return false; }, returnFocus: document.getElementById('origin') });
  document.getElementById('inside').focus();
  key(document.getElementById('inside'), 'Escape');
  await tick();
  assert.deepEqual(answers, ['keydown']);
  assert.equal(panel.hidden, false);
  assert.equal(document.activeElement.id, 'inside');

  // An Escape already handled below does not close.
  bindWorkspaceDetail(panel, { returnFocus: () => document.getElementById('origin') });
  document.getElementById('inside').addEventListener('keydown', (e) => e.preventDefault(), { once: true });
  key(document.getElementById('inside'), 'Escape');
  await tick();
  assert.equal(panel.hidden, false);
  key(document.getElementById('inside'), 'Escape');
  await tick();
  assert.equal(panel.hidden, true);
  assert.equal(document.activeElement.id, 'origin');

  // The return target left the page: the fallback takes the focus.
  panel = mount();
  const gone = document.getElementById('origin');
  gone.remove();
  let release;
  let requests = 0;
  bindWorkspaceDetail(panel, { onRequestClose: () => { requests += 1; return new Promise((r) => { release = r; }); }, returnFocus: gone, fallbackFocus: () => document.getElementById('spare') });
  panel.querySelector('[data-qz-v2-close]').click();
  panel.querySelector('[data-qz-v2-close]').click();
  assert.equal(requests, 1);
  release(true);
  await tick();
  assert.equal(panel.hidden, true);
  assert.equal(document.activeElement.id, 'spare');

  // A controlled panel is asked but stays as its owner leaves it.
  panel = mount();
  let asked = 0;
  bindWorkspaceDetail(panel, { controlled: true, onRequestClose: () => { asked += 1; } });
  panel.querySelector('[data-qz-v2-close]').click();
  await tick();
  assert.equal(asked, 1);
  assert.equal(panel.hidden, false);
  for (const value of ['oui', 1, null]) assert.equal(refusal(() => bindWorkspaceDetail(panel, { controlled: value })), 'controlled doit être un booléen');
});

test('centre header: option errors, the default header and the workspace and legacy appearances', () => {
  document.body.innerHTML = '<div id="col"><div id="other"></div></div>';
  const target = document.getElementById('other');
  const cases = [
    [{ target, commands: [{ id: 'a' }] }, 'commands nécessite appearance: workspace-v2'],
    [{ target, density: 'section' }, 'density nécessite appearance: workspace-v2'],
    [{ target, appearance: 'moderne' }, "Apparence d'en-tête inconnue"],
    [{ target, appearance: 'workspace-v2', density: 'x' }, "Densité d'en-tête inconnue"],
    [{ target, titleLevel: 0 }, 'Le niveau de titre doit être 1 ou 2'],
    [{ target, appearance: 'workspace-v2', commands: [], actionsHtml: '<b></b>' }, 'Choisir commands ou actionsHtml, pas les deux'],
    [{ title: 'Sans en-tête' }, 'L’en-tête central est introuvable : indiquez target'],
  ];
  for (const [opts, expected] of cases) assert.equal(refusal(() => setCenterHeader(opts)), expected, JSON.stringify(opts));
  assert.equal(target.className, '');

  document.body.innerHTML = '<div id="centerSingle"><header id="mailHeader" class="center-header qz-v2-header--context tab-header is-empty" hidden aria-label="ancien"></header></div>';
  const header = document.getElementById('mailHeader');
  const first = setCenterHeader({ appearance: 'workspace-v2', title: 'Élèves', subtitle: 'CP', iconName: 'users', tab: true, density: 'section', commands: [{ id: 'n', label: 'Nouveau' }], context: 'École', back: 'Retour aux classes' });
  assert.equal(header.hidden, false);
  assert.equal(header.className, 'center-header qz-v2-header qz-v2-header--section');
  assert.equal(header.getAttribute('aria-label'), 'Élèves — actions principales');
  const generated = first.titleEl.id;
  assert.match(generated, /^center-workspace-\d+-title$/);
  assert.equal(first.titleEl.tagName, 'H1');
  assert.ok(first.actionsEl.querySelector('[data-qz-v2-command="n"]'));
  assert.equal(first.backEl.textContent, 'Retour aux classes');
  assert.ok(header.querySelector('.qz-v2-header__leading .ico-users'));
  const again = setCenterHeader({ appearance: 'workspace-v2', title: 'Autre', titleLevel: 2 });
  assert.equal(again.titleEl.id, generated, 'one id per header element');
  assert.equal(again.titleEl.tagName, 'H2');
  assert.equal(header.hasAttribute('aria-label'), false);
  assert.ok(again.actionsEl.querySelector('[role="group"][aria-label="Actions principales"]'), 'actions are required');

  const legacy = setCenterHeader({ title: 'Cahier', subtitle: 'Octobre 2026', back: true, tab: true, actionsHtml: '<button id="b1">Imprimer</button>', controlsHtml: '<select id="c1"></select>' });
  assert.equal(header.className, 'center-header tab-header');
  assert.equal(header.getAttribute('aria-label'), 'Cahier — actions principales');
  assert.equal(legacy.actionsEl.getAttribute('role'), 'group');
  assert.equal(legacy.actionsEl.getAttribute('aria-label'), 'Actions principales');
  assert.ok(document.getElementById('b1').classList.contains('flush-content'));
  assert.equal(legacy.backEl.textContent, 'Retour');
  assert.ok(legacy.backEl.querySelector('.ico-chevron-left'));
  assert.equal(legacy.titleEl.textContent, 'Cahier');
  assert.ok(legacy.controlsEl.querySelector('#c1'));

  const plain = setCenterHeader({ titleHtml: '<span id="rich">R</span>' });
  assert.equal(plain.actionsEl.hasAttribute('role'), false);
  assert.equal(plain.controlsEl, null);
  assert.equal(plain.backEl, null);
  assert.ok(plain.titleEl.querySelector('#rich'));
  clearCenterHeader();
  assert.equal(header.className, 'is-empty');
  assert.equal(header.innerHTML, '');
});
