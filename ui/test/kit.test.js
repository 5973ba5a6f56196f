import { test } from 'node:test';
import assert from 'node:assert/strict';
import { refusal } from './support/refusal.js';
import { Window } from 'happy-dom';
import {
  badgeHtml, bindOnce, buttonHtml, classNames, collectionStateHtml, createKitElement, dataAttributesHtml,
  emptyHeroHtml, fieldAttributesHtml, ICON_NAMES, kpiHtml, noticeBannerHtml, progressTrackHtml, renderIcon,
  segmentedHtml, setSafeAttribute, skeletonHtml, switchHtml, tag, textHtml, tooltipAttributes, trustedAttributes,
  assertUniqueIds, requireKey, surfaceHtml, openAnchoredPopover, bindTooltips, choiceItemHtml, mascotSvg,
} from '../src/shared/kit/index.js';

function page(html = '') {
  const window = new Window({ url: 'vantrel://localhost/index.html' });
  window.document.body.innerHTML = html;
  return { window, document: window.document };
}

test('trustedAttributes: a table of attribute strings', () => {
  const INLINE = 'Attribut de présentation ou événement inline interdit';
  const cases = [
    ['class="a b" title="x" data-k="1"', 'accepté'],
    ['href="/relatif/page?x=1"', 'accepté'],
    ['href="mailto:direction@ecole.fr"', 'accepté'],
    ['href="tel:0102030405" target="_blank"', 'accepté'],
    ['src="asset://localhost/%2Fhome%2Fa.png"', 'accepté'],
    ['src="data:image/png;base64,AAAA"', 'accepté'],
    ['disabled hidden', 'accepté'],
    ['style="color:red"', INLINE],
    ['STYLE="x"', INLINE],
    ['onclick="go()"', INLINE],
    ['onmouseover=x', INLINE],
    ['href="javascript:alert(1)"', 'Adresse non autorisée dans l’attribut href'],
    ['href="  JaVa\tScRiPt:alert(1)"', 'Adresse non autorisée dans l’attribut href'],
    ['href="&#106;avascript:x"', 'Adresse non autorisée dans l’attribut href'],
    ['src="data:text/html,<b>"', 'Adresse non autorisée dans l’attribut src'],
    ['href="file:///etc/passwd"', 'Adresse non autorisée dans l’attribut href'],
    ['srcdoc="<p>x</p>"', 'Adresse non autorisée dans l’attribut srcdoc'],
    ['formaction="/x"', 'Adresse non autorisée dans l’attribut formaction'],
    ['xlink:href="#a"', 'Adresse non autorisée dans l’attribut xlink:href'],
    ['fill="red"', 'Attribut de présentation interdit : fill'],
    ['stroke-width="2"', 'Attribut de présentation interdit : stroke-width'],
    ['font-size="3"', 'Attribut de présentation interdit : font-size'],
    ['opacity=".5"', 'Attribut de présentation interdit : opacity'],
    ['pointer-events="none"', 'Attribut de présentation interdit : pointer-events'],
    ['title="a"class="b"', 'Séparateur d’attribut manquant'],
  ];
  for (const [input, expected] of cases) assert.equal(refusal(() => trustedAttributes(input)), expected, input);
  assert.equal(trustedAttributes(''), '');
  assert.equal(trustedAttributes(' id="x" '), ' id="x"');
});

test('class lists, data attributes, field attributes and keys', () => {
  assert.equal(classNames('btn primary', false, null, 'is-active'), 'btn primary is-active');
  assert.match(refusal(() => classNames('a  b')), /^Liste de classes non autorisée : a {2}b$/);
  assert.match(refusal(() => classNames('a>b')), /^Liste de classes non autorisée/);
  assert.match(refusal(() => classNames('1a')), /^Liste de classes non autorisée/);
  assert.equal(dataAttributesHtml({ 'data-on': true, 'data-off': false, 'data-n': 3, 'data-t': '"<' , 'data-x': null }), ' data-on data-n="3" data-t="&quot;&lt;"');
  assert.equal(refusal(() => dataAttributesHtml({ 'data-Bad': 1 })), 'Attribut de données non autorisé : data-Bad');
  assert.equal(refusal(() => dataAttributesHtml({ onclick: 1 })), 'Attribut de données non autorisé : onclick');
  assert.equal(refusal(() => dataAttributesHtml({ 'data-o': {} })), "Valeur d'attribut non autorisée : data-o");
  assert.equal(refusal(() => dataAttributesHtml('x')), 'Les attributs de données doivent être un objet');
  assert.equal(fieldAttributesHtml('maxlength="20" aria-label="x" data-k="1" required'), ' maxlength="20" aria-label="x" data-k="1" required');
  assert.equal(refusal(() => fieldAttributesHtml('style="x"')), 'HTML attribute is outside the non-style schema');
  assert.equal(refusal(() => fieldAttributesHtml('class="x"')), 'HTML attribute is outside the non-style schema');
  assert.equal(refusal(() => fieldAttributesHtml('min="1"max="2"')), 'Missing HTML attribute boundary');
  assert.equal(refusal(() => fieldAttributesHtml('="x"')), 'Malformed HTML attributes');
  assert.equal(refusal(() => requireKey('  ')), 'Une clé non vide est requise');
  assert.equal(refusal(() => assertUniqueIds(['a', 'b', 'a'])), 'Clé dupliquée : a');
  const { document } = page();
  const el = document.createElement('a');
  setSafeAttribute(el, 'href', 'https://ecole.fr');
  assert.equal(el.getAttribute('href'), 'https://ecole.fr');
  assert.equal(refusal(() => setSafeAttribute(el, 'on click', 'x')), 'Nom d’attribut invalide : on click');
  assert.equal(refusal(() => setSafeAttribute(el, 'title', 3)), 'La valeur de l’attribut title doit être une chaîne');
  assert.equal(refusal(() => setSafeAttribute(el, 'onclick', 'x')), 'Attribut de présentation ou événement inline interdit');
  assert.equal(refusal(() => createKitElement(null, 'div')), 'Un document DOM explicite est requis');
  assert.equal(refusal(() => createKitElement(document, 'div', { attributes: { title: {} } })), "Valeur d'attribut non autorisée : title");
  assert.equal(createKitElement(document, 'button', { className: 'btn', attributes: { disabled: true, title: 'x' }, text: '<b>' }).outerHTML, '<button class="btn" disabled="" title="x">&lt;b&gt;</button>');
});

test('builders escape text and refuse unknown variants', () => {
  assert.equal(buttonHtml({ label: '<b>', variant: 'primary', size: 'sm', busy: true }), '<button type="button" class="btn primary btn-sm is-busy" disabled aria-busy="true"><span class="btn__label">&lt;b&gt;</span></button>');
  const variants = [
    [() => buttonHtml({ variant: 'huge' }), 'Variante de bouton inconnue : huge'],
    [() => buttonHtml({ size: 'xl' }), 'Taille de bouton inconnue : xl'],
    [() => badgeHtml({ variant: 'pink' }), 'Variante de badge non autorisée : pink'],
    [() => kpiHtml({ variant: 'card', tone: 'due' }), 'Tonalité d’indicateur non autorisée : due'],
    [() => noticeBannerHtml({ tone: 'danger' }), 'Ton de bandeau non autorisé : danger'],
    [() => noticeBannerHtml({ role: 'log' }), 'Rôle de bandeau non autorisé : log'],
    [() => emptyHeroHtml({ variant: 'big' }), 'Variante d’état vide non autorisée : big'],
    [() => emptyHeroHtml({ variant: 'mascot' }), "emptyHero : la mascotte demande un idPrefix propre à l'écran."],
    [() => switchHtml({}), 'Un interrupteur demande un libellé'],
    [() => switchHtml({ label: 'x', as: 'radio' }), 'Forme d’interrupteur inconnue : radio'],
    [() => textHtml({ as: 'script' }), 'Balise de texte non autorisée : script'],
    [() => textHtml({ variant: 'huge' }), 'Variante de texte non autorisée : huge'],
    [() => surfaceHtml({ as: 'iframe' }), 'Balise de surface non autorisée : iframe'],
    [() => segmentedHtml({ options: [{ value: 'a' }, { value: 'a' }] }), 'Valeur d’option absente ou dupliquée : a'],
    [() => segmentedHtml({ semantics: 'toggle' }), 'Sémantique de sélecteur segmenté inconnue : toggle'],
    [() => tooltipAttributes('x', { tone: 'loud' }), "Ton d'infobulle inconnu : loud"],
    [() => renderIcon('mail', { size: 'giant' }), 'Unknown icon size: giant'],
    [() => renderIcon('mail', { align: 'middle' }), 'Unknown icon alignment: middle'],
    [() => progressTrackHtml({ value: 1, max: 0 }), 'La progression requiert une valeur finie et un maximum strictement positif'],
    [() => tag('script'), 'Balise de texte non autorisée : script'],
  ];
  for (const [fn, message] of variants) assert.equal(refusal(fn), message);
  assert.equal(badgeHtml({ label: 'Base', variant: 'base' }), '<span class="chip">Base</span>');
  assert.equal(ICON_NAMES.length, 87);
  assert.match(renderIcon('mail', { size: 'title' }), /^<span class="ico ico-mail ico--title" aria-hidden="true"><svg viewBox="0 0 18 18"/);
  assert.equal(renderIcon('🎉'), '<span class="ico ico-glyph" aria-hidden="true">🎉</span>');
  assert.equal(renderIcon('inconnue'), '');
  assert.equal(tooltipAttributes('Fermer'), ' data-qz-tooltip="Fermer"');
  assert.equal(tooltipAttributes('A', { detail: 'B', tone: 'danger' }), ' data-qz-tooltip="A" data-qz-tooltip-detail="B" data-qz-tooltip-tone="danger"');
  assert.equal(tooltipAttributes('A', { tone: 'danger' }), ' data-qz-tooltip="A"');
  assert.match(progressTrackHtml({ value: 1, max: 4 }), /style="--progress: 25%"/);
  const two = mascotSvg({ idPrefix: 'a' }) + mascotSvg({ idPrefix: 'b' });
  const ids = [...two.matchAll(/ id="([^"]+)"/g)].map((m) => m[1]);
  assert.equal(new Set(ids).size, ids.length);
});

test('segmented radio groups: roving tab stop on the selected option, else the first enabled one', () => {
  const opts = [{ value: 'a', disabled: true }, { value: 'b' }, { value: 'c' }];
  const { document } = page(segmentedHtml({ semantics: 'radio', options: opts, value: 'c', label: 'Vue' }) + segmentedHtml({ semantics: 'radio', options: opts }));
  const [first, second] = document.querySelectorAll('.seg');
  assert.equal(first.getAttribute('role'), 'radiogroup');
  assert.deepEqual([...first.querySelectorAll('.seg-btn')].map((b) => [b.getAttribute('aria-checked'), b.getAttribute('tabindex')]), [['false', '-1'], ['false', '-1'], ['true', '0']]);
  assert.deepEqual([...second.querySelectorAll('.seg-btn')].map((b) => b.getAttribute('tabindex')), ['-1', '0', '-1']);
});

test('skeletons and collection states', () => {
  const { document } = page(skeletonHtml({ shape: 'lines' }) + skeletonHtml({ shape: 'table', count: 2, columns: 3 }));
  const [lines, table] = document.querySelectorAll('.qz-skeleton');
  assert.equal(lines.querySelectorAll('.qz-skeleton__bar').length, 3);
  assert.ok(lines.querySelectorAll('.qz-skeleton__bar')[2].classList.contains('qz-skeleton__bar--short'));
  assert.equal(lines.getAttribute('role'), 'status');
  assert.equal(lines.getAttribute('aria-label'), 'Chargement…');
  assert.equal(table.querySelectorAll('.qz-skeleton__row').length, 3);
  assert.equal(table.querySelectorAll('.qz-skeleton__bar').length, 9);
  assert.equal(refusal(() => skeletonHtml({ shape: 'lines', count: 41 })), 'Le nombre d’éléments du squelette doit être un entier entre 1 et 40');
  assert.equal(refusal(() => skeletonHtml({ shape: 'table', columns: 13 })), 'Le nombre de colonnes doit être un entier entre 1 et 12');
  assert.equal(refusal(() => skeletonHtml({ shape: 'blob' })), 'Forme de squelette inconnue : blob');
  assert.equal(refusal(() => collectionStateHtml('broken')), 'État de collection inconnu : broken');

  const states = page(collectionStateHtml('ready', { rows: [] }) + collectionStateHtml('error') + collectionStateHtml('loading', { shape: 'table' }));
  const [empty, error, loading] = states.document.body.children;
  assert.equal(empty.querySelector('.qz-v2-collection-state__title').textContent, 'Rien ici pour l’instant');
  assert.equal(empty.getAttribute('role'), 'status');
  assert.ok(empty.querySelector('.ico-inbox'));
  assert.equal(error.getAttribute('role'), 'alert');
  assert.equal(error.querySelector('.qz-v2-collection-state__text').textContent, 'Réessayez dans un instant.');
  assert.equal(loading.dataset.qzV2CollectionState, 'loading');
  assert.ok(loading.classList.contains('qz-skeleton--table'));
  assert.equal(collectionStateHtml('ready', { rows: [1] }), '');
});

test('bindOnce keeps one binding per kind and reports asynchronous failures', async () => {
  const { window, document } = page('<div id="h"><button>b</button></div>');
  const host = document.getElementById('h');
  let clicks = 0;
  const first = bindOnce(host, 'list', ({ on }) => on(host, 'click', () => { clicks += 1; }));
  bindOnce(host, 'list', ({ on }) => on(host, 'click', () => { clicks += 10; }));
  host.querySelector('button').click();
  assert.equal(clicks, 10);
  first.destroy();
  const errors = [];
  host.addEventListener('workspace-v2-error', (e) => errors.push(e.detail.message));
  const failing = bindOnce(host, 'menu', ({ on }) => on(host, 'click', async () => { throw new Error('raté'); }));
  host.querySelector('button').click();
  await new Promise((r) => window.setTimeout(r, 0));
  assert.deepEqual(errors, ['raté']);
  failing.destroy();
  host.querySelector('button').click();
  await new Promise((r) => window.setTimeout(r, 0));
  assert.deepEqual(errors, ['raté']);
  await window.happyDOM.close();
});

test('pop-overs: opening a second closes the first and gives focus back before moving on', async () => {
  const { window, document } = page('<button id="a1">Classe</button><button id="a2">Niveau</button>');
  const [a1, a2] = [document.getElementById('a1'), document.getElementById('a2')];
  const focusLog = [];
  document.addEventListener('focusin', (e) => focusLog.push(e.target.id || e.target.dataset.valeur));
  const closed = [];
  a1.focus();
  const one = openAnchoredPopover({ ancre: a1, html: choiceItemHtml('cp', 'CP') + choiceItemHtml('ce1', 'CE1', { selected: true }), surFermeture: () => closed.push('un') });
  assert.equal(a1.getAttribute('aria-expanded'), 'true');
  assert.equal(document.activeElement.dataset.valeur, 'ce1');
  const picked = [];
  openAnchoredPopover({ ancre: a2, html: choiceItemHtml('gs', 'GS'), surChoix: (v) => picked.push(v) });
  assert.ok(!one.panneau.isConnected);
  assert.deepEqual(closed, ['un']);
  assert.equal(a1.getAttribute('aria-expanded'), 'false');
  assert.deepEqual(focusLog.slice(-3), ['ce1', 'a1', 'gs']);
  document.querySelector('[data-valeur="gs"]').click();
  assert.deepEqual(picked, ['gs']);
  assert.equal(document.querySelectorAll('.pop-ancre').length, 0);
  assert.equal(document.activeElement, a2);
  // Calling again for the open anchor closes it.
  openAnchoredPopover({ ancre: a1, html: choiceItemHtml('x', 'X') });
  assert.equal(openAnchoredPopover({ ancre: a1, html: '' }), null);
  assert.equal(document.querySelectorAll('.pop-ancre').length, 0);
  await window.happyDOM.close();
});

test('a tooltip on an aria-disabled button shows on hover but the click does nothing', async () => {
  const { window, document } = page(`<div id="host"><button aria-disabled="true"${tooltipAttributes('Indisponible', { detail: 'Aucune boîte configurée' })}>Envoyer</button></div>`);
  const host = document.getElementById('host');
  const button = host.querySelector('button');
  let clicked = 0;
  button.addEventListener('click', () => { clicked += 1; });
  const tips = bindTooltips(host);
  button.dispatchEvent(new window.PointerEvent('pointerover', { bubbles: true, pointerType: 'mouse', clientX: 10, clientY: 10 }));
  const tip = document.querySelector('.qz-tooltip');
  assert.ok(tip);
  assert.equal(tip.getAttribute('role'), 'tooltip');
  assert.equal(button.getAttribute('aria-describedby'), tip.id);
  assert.equal(tip.querySelector('.qz-tooltip__detail').textContent, 'Aucune boîte configurée');
  button.click();
  assert.equal(clicked, 0);
  document.dispatchEvent(new window.KeyboardEvent('keydown', { key: 'Escape' }));
  assert.equal(document.querySelector('.qz-tooltip'), null);
  assert.equal(button.hasAttribute('aria-describedby'), false);
  tips.destroy();
  await window.happyDOM.close();
});
