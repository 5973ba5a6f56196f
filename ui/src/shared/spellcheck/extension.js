// The editors' spell-check: wavy underlines over misspelt words, computed 350 ms after the
// last change, and a context menu of suggestions on an underlined word.
import { Extension } from '@tiptap/core';
import { Plugin, PluginKey } from '@tiptap/pm/state';
import { Decoration, DecorationSet } from '@tiptap/pm/view';
import { esc } from '../format/index.js';
import { openContextMenu } from '../kit/index.js';
import {
  addToUserDictionary, isCheckableWord, loadSpellChecker, onPersonalDictionaryChange, spellcheckPreferred,
  spellSuggestions, spellVerdicts, wordsOf,
} from './index.js';

export const spellcheckKey = new PluginKey('spellcheck');
export const SPELL_DEBOUNCE_MS = 350;
const PRESERVED_MARKS = ['data-quoted', 'data-signature'];

const marked = (value) => value !== undefined && value !== null && value !== false;

/** A preserved quoted reply or signature: the block's attributes (or its HTML attributes) carry the mark. */
export function isPreservedBlock(node) {
  const attrs = node?.attrs ?? {};
  for (const [name, value] of Object.entries(attrs)) {
    if (PRESERVED_MARKS.includes(name) && marked(value)) return true;
    if (value && typeof value === 'object' && !Array.isArray(value)) {
      if (PRESERVED_MARKS.some((mark) => marked(value[mark]))) return true;
    }
  }
  return false;
}

/** The checkable words of the document outside preserved blocks, not ignored: [{word, from, to}]. */
export function documentWords(doc, ignored = new Set()) {
  const out = [];
  doc.descendants((node, pos) => {
    if (node.isBlock && isPreservedBlock(node)) return false;
    if (!node.isText) return true;
    for (const { word, start, end } of wordsOf(node.text)) {
      if (!isCheckableWord(word) || ignored.has(word.toLocaleLowerCase('fr'))) continue;
      out.push({ word, from: pos + start, to: pos + end });
    }
    return false;
  });
  return out;
}

function initialState() {
  return { enabled: spellcheckPreferred(), decorations: DecorationSet.empty, ignored: new Set(), rev: 0 };
}

function applyMeta(tr, value) {
  const meta = tr.getMeta(spellcheckKey);
  let next = value;
  if (tr.docChanged && next.decorations !== DecorationSet.empty) {
    next = { ...next, decorations: next.decorations.map(tr.mapping, tr.doc) };
  }
  if (!meta) return next;
  if (typeof meta.enabled === 'boolean') {
    next = { ...next, enabled: meta.enabled, decorations: meta.enabled ? next.decorations : DecorationSet.empty };
  }
  if (meta.decorations && next.enabled) next = { ...next, decorations: meta.decorations };
  if (typeof meta.ignore === 'string') {
    next = { ...next, ignored: new Set([...next.ignored, meta.ignore.toLocaleLowerCase('fr')]), rev: next.rev + 1 };
  }
  if (meta.recompute) next = { ...next, rev: next.rev + 1 };
  return next;
}

const underline = ({ from, to }) =>
  Decoration.inline(from, to, { class: 'spell-error', spellcheck: 'false' }, { inclusiveStart: false, inclusiveEnd: false });

function computer(view) {
  let timer = null;
  let destroyed = false;
  let run = 0;

  async function compute() {
    timer = null;
    const mine = ++run;
    if (!spellcheckKey.getState(view.state)?.enabled) return;
    const checker = await loadSpellChecker();
    if (destroyed || !checker || mine !== run) return;
    const { doc } = view.state;
    const state = spellcheckKey.getState(view.state);
    if (!state.enabled) return;
    const words = documentWords(doc, state.ignored);
    const verdicts = await spellVerdicts(checker, words.map((w) => w.word));
    if (destroyed || mine !== run || view.state.doc !== doc) return;
    const decorations = DecorationSet.create(doc, words.filter((w) => !verdicts.get(w.word)).map(underline));
    view.dispatch(view.state.tr.setMeta(spellcheckKey, { decorations }).setMeta('addToHistory', false));
  }

  const schedule = () => {
    if (destroyed) return;
    clearTimeout(timer);
    timer = setTimeout(() => {
      compute().catch(() => {});
    }, SPELL_DEBOUNCE_MS);
  };
  const stopListening = onPersonalDictionaryChange(() => {
    if (!destroyed) view.dispatch(view.state.tr.setMeta(spellcheckKey, { recompute: true }).setMeta('addToHistory', false));
  });
  schedule();
  return {
    update(current, prevState) {
      const before = spellcheckKey.getState(prevState);
      const now = spellcheckKey.getState(current.state);
      if (!now.enabled) return;
      if (current.state.doc !== prevState.doc || !before.enabled || now.rev !== before.rev) schedule();
    },
    destroy() {
      destroyed = true;
      clearTimeout(timer);
      stopListening();
    },
  };
}

// The underline under the click, looking one position on each side; the one holding the
// position first, else the first found.
function underlineAt(state, pos) {
  const found = spellcheckKey.getState(state).decorations.find(Math.max(0, pos - 1), pos + 1);
  return found.find((d) => d.from <= pos && pos <= d.to) ?? found[0] ?? null;
}

function replaceWord(view, { from, to }, word, replacement) {
  const { state } = view;
  if (state.doc.textBetween(from, to) !== word) return;
  const marks = state.doc.nodeAt(from)?.marks ?? [];
  view.dispatch(state.tr.replaceWith(from, to, state.schema.text(replacement, marks)));
  view.focus();
}

async function openSpellMenu(view, x, y, target) {
  const word = view.state.doc.textBetween(target.from, target.to);
  const checker = await loadSpellChecker();
  const suggestions = await spellSuggestions(checker, word);
  if (view.isDestroyed) return;
  const entries = suggestions.length
    ? suggestions.map((s) => ({ label: esc(s), action: () => replaceWord(view, target, word, s) }))
    : [{ label: 'Aucune suggestion', disabled: true }];
  entries.push('-',
    { label: 'Ignorer le mot', action: () => view.dispatch(view.state.tr.setMeta(spellcheckKey, { ignore: word })) },
    { label: 'Ajouter au dictionnaire', action: () => { addToUserDictionary(word).catch(() => false); } });
  openContextMenu(x, y, entries);
}

export function spellcheckPlugin() {
  return new Plugin({
    key: spellcheckKey,
    state: { init: initialState, apply: applyMeta },
    view: computer,
    props: {
      decorations: (state) => spellcheckKey.getState(state).decorations,
      handleDOMEvents: {
        contextmenu(view, event) {
          if (!spellcheckKey.getState(view.state)?.enabled) return false;
          const at = view.posAtCoords({ left: event.clientX, top: event.clientY });
          const target = at && underlineAt(view.state, at.pos);
          if (!target) return false;
          event.preventDefault();
          event.stopPropagation();
          openSpellMenu(view, event.clientX, event.clientY, { from: target.from, to: target.to }).catch(() => {});
          return true;
        },
      },
    },
  });
}

/** The editor extension `spellcheck`, with the command `setSpellcheckEnabled(flag)`. */
export const Spellcheck = Extension.create({
  name: 'spellcheck',
  addCommands() {
    return {
      setSpellcheckEnabled: (flag) => ({ tr, dispatch }) => {
        if (dispatch) tr.setMeta(spellcheckKey, { enabled: Boolean(flag) }).setMeta('addToHistory', false);
        return true;
      },
    };
  },
  addProseMirrorPlugins() {
    return [spellcheckPlugin()];
  },
});
