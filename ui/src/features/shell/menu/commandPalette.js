// The command palette (Ctrl+K): the commands that the screens offer for the current tab,
// found by a fuzzy query that ignores accents and case and favours word starts.
import { log } from '../../../core/log/index.js';
import { esc } from '../../../shared/format/text.js';
import { createModal, setWorkspaceSelection } from '../../../shared/kit/index.js';

export const PALETTE_ID = 'commandPalette';
const FIELD_ID = 'commandPaletteField';

/**
 * @typedef {object} PaletteCommand
 * @property {string} id unique within one opening
 * @property {string} label
 * @property {string} [group] heading when no query is typed ("Commandes" when absent)
 * @property {string} [hint] shortcut shown as a chip
 * @property {string[]} [keywords] extra texts matched by the query
 * @property {() => unknown} run
 */

const providers = new Map();

/** Adds a provider of commands for a tab ("*" for every tab); answers its remover. */
export function registerCommandProvider(tab, provider) {
  if (!providers.has(tab)) providers.set(tab, new Set());
  const set = providers.get(tab);
  set.add(provider);
  return () => set.delete(provider);
}

function currentTab() {
  return globalThis.document?.querySelector('.app')?.dataset.compactTab || 'mails';
}

/** The commands of the tab's providers, then those of "*"; a repeated id keeps the first. */
export function commandsFor(tab = currentTab()) {
  const seen = new Set();
  const out = [];
  for (const key of [tab, '*']) {
    for (const provider of providers.get(key) ?? []) {
      let list;
      try {
        list = provider() ?? [];
      } catch (err) {
        log.error('palette.provider', err, { tab: key });
        continue;
      }
      for (const command of list) {
        if (!command?.id || !command.label || seen.has(command.id)) continue;
        seen.add(command.id);
        out.push(command);
      }
    }
  }
  return out;
}

const normalize = (s) => String(s ?? '').normalize('NFD').replace(/[\u0300-\u036f]/g, '').toLowerCase();
const WORD_BREAK = /[\s\-'’:/(]/;

/** The fuzzy score of a text for a query: −1 when it does not match. */
export function scoreCommandText(query, textValue) {
  const q = normalize(query).replace(/\s+/g, '');
  if (!q) return 0;
  const t = normalize(textValue);
  const isWordStart = (i) => i === 0 || WORD_BREAK.test(t[i - 1]);
  let best = -1;
  for (let start = 0; start < t.length; start += 1) {
    if (t[start] !== q[0] || !isWordStart(start)) continue;
    let score = 0;
    let prev = -2;
    let at = start;
    let ok = true;
    for (let qi = 0; qi < q.length; qi += 1) {
      const found = qi === 0 ? start : t.indexOf(q[qi], at);
      if (found < 0) {
        ok = false;
        break;
      }
      score += 1 + (found === prev + 1 ? 3 : 0) + (isWordStart(found) ? 2 : 0);
      prev = found;
      at = found + 1;
    }
    if (ok && score > best) best = score;
  }
  return best < 0 ? -1 : best - t.length / 100;
}

/** The commands kept by a query, best first (ties in their order); all of them for a blank query. */
export function rankCommands(commands, query) {
  if (!String(query ?? '').trim()) return [...commands];
  const scored = [];
  commands.forEach((command, index) => {
    const texts = [command.label, ...(command.keywords ?? []), command.group ?? ''];
    let best = -1;
    texts.forEach((t, i) => {
      const s = scoreCommandText(query, t);
      const value = s < 0 ? -1 : s - (i === 0 ? 0 : 1);
      if (value > best) best = value;
    });
    if (best >= 0) scored.push({ command, best, index });
  });
  scored.sort((a, b) => b.best - a.best || a.index - b.index);
  return scored.map((s) => s.command);
}

const rowHtml = (c, i) => `<li class="qz-v2-row" role="option" id="${FIELD_ID}-opt-${i}" data-qz-v2-row="${i}"><span class="qz-v2-row__label">${esc(c.label)}</span>${c.hint ? `<span class="qz-chip qz-chip--neutral">${esc(c.hint)}</span>` : ''}</li>`;

// Rows as displayed: ranked with a query, by group in order of first appearance without one.
function ordered(list, query) {
  if (String(query ?? '').trim()) return [{ label: 'Commandes', items: list }];
  const groups = new Map();
  for (const c of list) {
    const g = c.group || 'Commandes';
    if (!groups.has(g)) groups.set(g, []);
    groups.get(g).push(c);
  }
  return [...groups].map(([label, items]) => ({ label, items }));
}

/**
 * Binds a palette field (the container holds the input and the results); `onRun` runs a
 * command. Answers {refresh, move, runActive, active(), rows()} and `destroy`.
 */
export function bindCommandPalette(container, commands, { onRun }) {
  if (!container) throw new Error('Palette de commandes non montée');
  const input = container.querySelector(`#${FIELD_ID}-input`);
  const status = container.querySelector(`#${FIELD_ID}-status`);
  const results = container.querySelector('[data-qz-command-results]');
  let shown = [];
  let active = -1;

  function mark() {
    const list = results.querySelector('.qz-v2-list');
    if (!list) return;
    const row = setWorkspaceSelection(list, active < 0 ? null : String(active));
    row?.scrollIntoView?.({ block: 'nearest' });
    if (row) input?.setAttribute('aria-activedescendant', row.id);
  }

  function refresh() {
    const query = input?.value ?? '';
    const groups = ordered(rankCommands(commands, query), query);
    shown = groups.flatMap((g) => g.items);
    active = shown.length ? 0 : -1;
    if (!shown.length) {
      results.innerHTML = '<div class="qz-empty-state"><strong>Aucune commande</strong><p>Essayez un autre mot.</p></div>';
    } else {
      let i = 0;
      results.innerHTML = `<ul class="qz-v2-list" role="listbox" id="${FIELD_ID}-list" aria-label="Commandes">${groups.map((g) => (
        `${groups.length > 1 || !String(query).trim() ? `<li class="qz-v2-list__group" role="presentation">${esc(g.label)}</li>` : ''}${g.items.map((c) => rowHtml(c, i++)).join('')}`
      )).join('')}</ul>`;
    }
    if (status) status.textContent = !shown.length ? 'Aucune commande' : `${shown.length} ${shown.length === 1 ? 'commande' : 'commandes'}`;
    mark();
  }

  const move = (step) => {
    if (!shown.length) return;
    active = (active + step + shown.length) % shown.length;
    mark();
  };
  const runAt = (index) => {
    const command = shown[index];
    if (command) setTimeout(() => onRun(command), 0);
  };
  const onKey = (event) => {
    if (event.key === 'ArrowDown') move(1);
    else if (event.key === 'ArrowUp') move(-1);
    else if (event.key === 'Enter') runAt(active);
    else return;
    event.preventDefault();
  };
  const onClick = (event) => {
    const row = event.target.closest?.('[data-qz-v2-row]');
    if (row) runAt(Number(row.dataset.qzV2Row));
  };
  input?.addEventListener('input', refresh);
  input?.addEventListener('keydown', onKey);
  results.addEventListener('click', onClick);
  refresh();
  return {
    refresh,
    move,
    runActive: () => runAt(active),
    active: () => active,
    rows: () => shown.map((c) => c.id),
    destroy() {
      input?.removeEventListener('input', refresh);
      input?.removeEventListener('keydown', onKey);
      results.removeEventListener('click', onClick);
    },
  };
}

/** Opens the palette on the commands of the tab (computed once); answers the modal. */
export function openCommandPalette({ tab } = {}) {
  const commands = commandsFor(tab ?? currentTab());
  const modal = createModal({ id: PALETTE_ID, title: 'Commandes', width: '560px', minimizable: false });
  modal.body.innerHTML = `<div class="qz-command-palette" data-qz-command-palette="${FIELD_ID}">`
    + `<input id="${FIELD_ID}-input" type="text" class="qz-command-palette__input" placeholder="Que voulez-vous faire ?" aria-label="Rechercher une commande" autocomplete="off" spellcheck="false" role="combobox" aria-expanded="true" aria-controls="${FIELD_ID}-list" aria-autocomplete="list" />`
    + `<div id="${FIELD_ID}-status" class="visually-hidden" role="status" aria-live="polite"></div>`
    + '<div data-qz-command-results></div></div>';
  const container = modal.body.querySelector('[data-qz-command-palette]');
  const binding = bindCommandPalette(container, commands, {
    onRun: async (command) => {
      modal.close();
      try {
        await command.run?.();
      } catch (err) {
        log.error('palette.run', err, { id: command.id });
      }
    },
  });
  container.querySelector('input')?.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape') return;
    event.preventDefault();
    event.stopPropagation();
    modal.close();
  });
  modal.palette = binding;
  container.querySelector('input')?.focus();
  return modal;
}
