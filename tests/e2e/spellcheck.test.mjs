// The spell-check in the real web view: a bare rich-text editor with the `spellcheck`
// extension and the toolbar toggle, the French dictionary served by the bundle and Hunspell
// running in the page's worker.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { launch } from './harness.mjs';

const requireUi = createRequire(new URL('../../ui/package.json', import.meta.url));
const DICT_DIR = path.dirname(requireUi.resolve('dictionary-fr'));
const sha = (file) => createHash('sha256').update(readFileSync(path.join(DICT_DIR, file))).digest('hex');

let session;
before(async () => {
  session = await launch();
  assert.equal(await session.ready(), 'ready');
});
after(async () => session?.close());

// A bare editor named `name` in a box above the frame, with the toggle in its toolbar. A
// preserved block (quoted reply, signature) keeps its HTML attributes as the compose will.
const makeEditor = (name, html, top) => session.probe(({ Editor, Node, StarterKit, spellcheckEditor, spellcheckToolbar }, n, content, y) => {
  const Preserved = Node.create({
    name: 'preservedBlock',
    group: 'block',
    content: 'block+',
    addAttributes: () => ({
      attributes: {
        default: {},
        parseHTML: (el) => Object.fromEntries([...el.attributes].map((a) => [a.name, a.value])),
        renderHTML: (attrs) => attrs.attributes,
      },
    }),
    parseHTML: () => [{ tag: 'div[data-quoted]' }, { tag: 'div[data-signature]' }],
    renderHTML: ({ HTMLAttributes }) => ['div', HTMLAttributes, 0],
  });
  const box = document.createElement('div');
  box.dataset.spellTest = n;
  box.setAttribute('style', `position:fixed;left:20px;top:${y}px;width:900px;z-index:99999;background:#fff;font-size:18px`);
  box.innerHTML = `${spellcheckToolbar.spellcheckToggleMarkup()}<div class="ed"></div>`;
  document.body.append(box);
  const editor = new Editor({ element: box.querySelector('.ed'), extensions: [StarterKit, Preserved, spellcheckEditor.Spellcheck], content });
  spellcheckToolbar.bindSpellcheckToggle(box.querySelector('[data-command="spellcheck"]'), editor);
  window.__spellEditors = { ...window.__spellEditors, [n]: editor };
  return true;
}, name, html, top);

const underlined = (name) => session.run((n) => [...document.querySelectorAll(`[data-spell-test="${n}"] .spell-error`)]
  .map((e) => e.textContent), name);

async function waitUnderlined(name, expected) {
  await session.waitFor(new Function(`return JSON.stringify([...document.querySelectorAll('[data-spell-test="${name}"] .spell-error')]
    .map((e) => e.textContent)) === ${JSON.stringify(JSON.stringify(expected))};`), { timeout: 30000 });
}

// Right-clicks the `index`-th underline showing `word` and answers the menu's labels once it is open.
async function rightClick(name, word, index = 0) {
  const stopped = await session.run((n, w, i) => {
    document.querySelector('.qz-context-menu')?.remove();
    const span = [...document.querySelectorAll(`[data-spell-test="${n}"] .spell-error`)].filter((e) => e.textContent === w)[i];
    const box = span.getBoundingClientRect();
    const event = new MouseEvent('contextmenu', {
      bubbles: true, cancelable: true, clientX: box.left + box.width / 2, clientY: box.top + box.height / 2,
    });
    span.dispatchEvent(event);
    return event.defaultPrevented;
  }, name, word, index);
  assert.equal(stopped, true, `menu du correcteur sur ${word}`);
  await session.waitFor(() => document.querySelector('.qz-context-menu'), { timeout: 30000 });
  return session.run(() => [...document.querySelectorAll('.qz-context-menu__item, .qz-context-menu__sep')]
    .map((e) => (e.classList.contains('qz-context-menu__sep') ? '-' : `${e.textContent}${e.disabled ? ' (grisé)' : ''}`)));
}

const choose = (label) => session.run((l) => {
  [...document.querySelectorAll('.qz-context-menu__item')].find((e) => e.textContent === l).click();
  return true;
}, label);

// The page's requests for the dictionary, seen at its fetch.
const watchFetches = () => session.run(() => {
  const fetchOfPage = window.fetch;
  window.__fetched = [];
  window.fetch = (input, init) => {
    window.__fetched.push(new URL(String(input?.url ?? input), location.href).pathname);
    return fetchOfPage(input, init);
  };
  return true;
});
const dictionaryRequests = () => session.run(() => window.__fetched.filter((p) => p.startsWith('/assets/dict/')).sort());

test('preference "0": no dictionary fetched, no underline; the toggle turns it on and stores "1"', async () => {
  await session.run(() => localStorage.setItem('vantrel.spellcheck.enabled', '0'));
  await watchFetches();
  await makeEditor('off', '<p>Une ecolle avec une fautte.</p>', 20);
  // Three debounce periods: a computation would have asked for the dictionary by now.
  await sleep(1200);
  assert.deepEqual(await underlined('off'), []);
  assert.deepEqual(await dictionaryRequests(), []);
  assert.equal(await session.run(() => document.querySelector('[data-spell-test="off"] [data-command="spellcheck"]')
    .getAttribute('aria-pressed')), 'false');

  // The click starts the load; it is timed here (the worker keeps the page free meanwhile).
  const load = await session.probe(async ({ spellcheck }) => {
    const button = document.querySelector('[data-spell-test="off"] [data-command="spellcheck"]');
    button.click();
    let last = performance.now();
    let longest = 0;
    const ticker = setInterval(() => {
      const now = performance.now();
      longest = Math.max(longest, now - last);
      last = now;
    }, 10);
    const t0 = performance.now();
    const checker = await spellcheck.loadSpellChecker();
    const ms = performance.now() - t0;
    clearInterval(ticker);
    return {
      loaded: Boolean(checker), ms: Math.round(ms), longestGapMs: Math.round(longest),
      stored: localStorage.getItem('vantrel.spellcheck.enabled'),
      pressed: button.getAttribute('aria-pressed'), active: button.classList.contains('active'), title: button.title,
    };
  });
  console.log(`chargement du dictionnaire dans la page : ${load.ms} ms, plus long blocage de la page : ${load.longestGapMs} ms`);
  const { ms, longestGapMs, ...shown } = load;
  assert.ok(ms > 0 && longestGapMs >= 0);
  assert.deepEqual(shown, { loaded: true, stored: '1', pressed: 'true', active: true, title: 'Correction orthographique' });
  await waitUnderlined('off', ['ecolle', 'fautte']);
  assert.deepEqual(await dictionaryRequests(), ['/assets/dict/fr.aff', '/assets/dict/fr.dic']);

  // Off again from the toolbar: the underlines go at once.
  await session.run(() => document.querySelector('[data-spell-test="off"] [data-command="spellcheck"]').click());
  assert.deepEqual(await underlined('off'), []);
  assert.equal(await session.run(() => localStorage.getItem('vantrel.spellcheck.enabled')), '0');
  await session.run(() => {
    localStorage.setItem('vantrel.spellcheck.enabled', '1');
    window.__spellEditors.off.destroy();
    document.querySelector('[data-spell-test="off"]').remove();
  });
});

test('the bundle serves the dictionary package unchanged, with its licence', async () => {
  const served = await session.run(async () => {
    const digest = async (p) => {
      const bytes = await (await fetch(p)).arrayBuffer();
      return [...new Uint8Array(await crypto.subtle.digest('SHA-256', bytes))].map((b) => b.toString(16).padStart(2, '0')).join('');
    };
    return { aff: await digest('/assets/dict/fr.aff'), dic: await digest('/assets/dict/fr.dic'), licence: await digest('/assets/dict/LICENSE-fr.txt') };
  });
  assert.deepEqual(served, { aff: sha('index.aff'), dic: sha('index.dic'), licence: sha('license') });
});

test('elisions, acronyms and one-letter words pass; quoted replies and signatures are skipped; a suggestion replaces the word', async () => {
  await makeEditor('a', '<p>L’école qu’il ecolle ONDE CE2 a ecole Ecolle à l’ecole</p>'
    + '<div data-quoted="true"><p>fautte de frappe</p></div><div data-signature="true"><p>Signaturre</p></div>'
    + '<p><strong>ecole</strong> finale</p>', 10);
  await waitUnderlined('a', ['ecolle', 'ecole', 'Ecolle', 'l’ecole', 'ecole']);

  const menu = await rightClick('a', 'ecole');
  assert.deepEqual(menu.slice(-3), ['-', 'Ignorer le mot', 'Ajouter au dictionnaire']);
  assert.ok(menu.includes('école'), menu.join(' | '));
  await choose('école');
  await waitUnderlined('a', ['ecolle', 'Ecolle', 'l’ecole', 'ecole']);

  // The formatting at the word's start is kept.
  await rightClick('a', 'ecole');
  await choose('école');
  await waitUnderlined('a', ['ecolle', 'Ecolle', 'l’ecole']);
  const html = await session.run(() => window.__spellEditors.a.getHTML());
  assert.match(html, /<strong>école<\/strong> finale/);
  assert.match(html, /a école Ecolle/);

  // "ecolle": Hunspell's own list for it, at most seven.
  const expected = await session.probe(async ({ spellcheck }) => spellcheck.spellSuggestions(await spellcheck.loadSpellChecker(), 'ecolle'));
  const shown = await rightClick('a', 'ecolle');
  assert.ok(expected.length > 0 && expected.length <= 7 && expected.includes('colle'), expected.join(' | '));
  assert.deepEqual(shown.slice(0, -3), expected);
  await session.run(() => document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })));
  await session.waitFor(() => !document.querySelector('.qz-context-menu'));
});

test('"Ignorer le mot" acts in one editor, for every case of the word; "Ajouter au dictionnaire" stores it and clears it everywhere', async () => {
  await makeEditor('b', '<p>Encore ecolle et Ecolle, puis Qwxzrtplk.</p>', 450);
  await waitUnderlined('b', ['ecolle', 'Ecolle', 'Qwxzrtplk']);

  await rightClick('a', 'ecolle');
  await choose('Ignorer le mot');
  await waitUnderlined('a', ['l’ecole']);
  await sleep(800);
  assert.deepEqual(await underlined('b'), ['ecolle', 'Ecolle', 'Qwxzrtplk'], 'the other editor keeps them');

  await session.run(() => window.__spellEditors.a.commands.insertContentAt(window.__spellEditors.a.state.doc.content.size, '<p>Qwxzrtplk encore</p>'));
  await waitUnderlined('a', ['l’ecole', 'Qwxzrtplk']);
  assert.deepEqual(await rightClick('b', 'Qwxzrtplk'), ['Aucune suggestion (grisé)', '-', 'Ignorer le mot', 'Ajouter au dictionnaire']);
  await choose('Ajouter au dictionnaire');
  await waitUnderlined('b', ['ecolle', 'Ecolle']);
  await waitUnderlined('a', ['l’ecole']);
  const listed = await session.probe(({ api }) => api.apiGet('api.php', { action: 'spell_dict_list' }));
  assert.deepEqual(listed, { ok: true, words: ['Qwxzrtplk'], total: 1 });

  // A later editor of the page knows the word too.
  await makeEditor('c', '<p>Qwxzrtplk ecolle</p>', 640);
  await waitUnderlined('c', ['ecolle']);
});
