// The interface's own right-click menu: edit commands in fields, link commands on links,
// "Copier" on a selection, and a small menu by tab elsewhere. The web view's own menu never
// shows where this one applies.
import { log } from '../../../core/log/index.js';
import { invokeCommand } from '../../../core/commands.js';
import { openContextMenu } from '../../../shared/kit/index.js';
import { state } from '../../../core/state.js';
import { callService } from '../services.js';
import { shortcutLabel } from './shortcuts.js';

const TEXT_INPUTS = new Set(['text', 'search', 'email', 'url', 'tel', 'password', 'number']);
const LINK_SCHEME = /^(https?|mailto|tel):/i;

function editableOf(target) {
  if (!target?.closest) return null;
  if (target.matches('textarea') || (target.matches('input') && TEXT_INPUTS.has((target.type || 'text').toLowerCase()))) return target;
  return target.closest('[contenteditable=""], [contenteditable="true"]');
}

const clipboard = () => globalThis.navigator?.clipboard;
const isField = (el) => el.matches('input, textarea');

function fieldEntries(el) {
  const doc = el.ownerDocument;
  const readOnly = Boolean(el.readOnly || el.disabled || el.getAttribute?.('aria-readonly') === 'true');
  const range = isField(el) ? { start: el.selectionStart, end: el.selectionEnd } : null;
  const selected = isField(el) ? el.value.slice(range.start ?? 0, range.end ?? 0) : String(doc.getSelection?.() ?? '');
  const restore = () => {
    el.focus();
    if (range && el.setSelectionRange) el.setSelectionRange(range.start, range.end);
  };
  const insert = (text) => {
    restore();
    if (range && typeof el.setRangeText === 'function') {
      el.setRangeText(text, range.start ?? 0, range.end ?? 0, 'end');
    } else {
      doc.execCommand('insertText', false, text);
    }
    el.dispatchEvent(new doc.defaultView.Event('input', { bubbles: true }));
  };
  const empty = isField(el) ? el.value === '' : el.textContent === '';
  return [
    { label: 'Annuler', shortLabel: shortcutLabel('Z'), disabled: readOnly, action: () => { restore(); doc.execCommand('undo'); } },
    { label: 'Rétablir', shortLabel: shortcutLabel('Z', { shift: true }), disabled: readOnly, action: () => { restore(); doc.execCommand('redo'); } },
    '-',
    { label: 'Couper', shortLabel: shortcutLabel('X'), disabled: readOnly || !selected,
      action: async () => { if (await copyText(selected)) insert(''); } },
    { label: 'Copier', shortLabel: shortcutLabel('C'), disabled: !selected, action: () => copyText(selected) },
    { label: 'Coller', shortLabel: shortcutLabel('V'), disabled: readOnly,
      action: async () => {
        try {
          insert(await clipboard().readText());
        } catch (err) {
          log.warn('menu.paste', 'clipboard.readText failed', { error: String(err?.message ?? err) });
        }
      } },
    '-',
    { label: 'Tout sélectionner', shortLabel: shortcutLabel('A'), disabled: empty, action: () => { el.focus(); if (isField(el)) el.select(); else doc.execCommand('selectAll'); } },
  ];
}

async function copyText(text) {
  try {
    await clipboard().writeText(String(text));
    return true;
  } catch (err) {
    log.warn('link.copy', 'clipboard.writeText failed', { error: String(err?.message ?? err) });
    return false;
  }
}

function linkEntries(anchor) {
  const href = anchor.getAttribute('href') || anchor.dataset.href || '';
  if (!LINK_SCHEME.test(href)) return null;
  const label = anchor.textContent.trim();
  const entries = [
    { label: 'Ouvrir le lien', action: () => invokeCommand('plugin:opener|open_url', { url: href }).catch((err) => log.error('link.open', err)) },
    { label: 'Copier l\'adresse du lien', action: () => copyText(href) },
  ];
  if (label && label !== href) entries.push({ label: 'Copier le texte du lien', action: () => copyText(label) });
  return entries;
}

function tabEntries(tab) {
  const entries = [];
  if (tab === 'mails') {
    entries.push({ label: 'Nouveau mail', shortLabel: shortcutLabel('N'), action: () => callService('openBlankCompose') },
      { label: 'Actualiser', action: () => callService('manualSync') });
  } else if (tab === 'taches') entries.push({ label: 'Nouvelle tâche', action: () => callService('openTaskCreateFromShortcut') });
  else if (tab === 'pilotage') entries.push({ label: 'Nouvel événement', action: () => callService('openEventCreate') });
  else if (tab === 'journal') entries.push({ label: 'Nouvelle entrée', action: () => callService('openNewJournalEntry', {}) });
  if (entries.length) entries.push('-');
  entries.push({ label: 'Réglages', action: () => globalThis.window.dispatchEvent(new CustomEvent('vantrel:open-settings', { detail: {} })) });
  return entries;
}

/** The entries for a right-click, or null when the web view's own menu is left alone. */
export function contextEntriesFor(event, tab = state.compactTab) {
  const target = event.target;
  if (event.defaultPrevented || tab === 'documents') return null;
  const field = editableOf(target);
  if (field) return fieldEntries(field);
  const anchor = target?.closest?.('a[href], [data-link-hit][data-href]');
  const link = anchor ? linkEntries(anchor) : null;
  if (link) return link;
  const mail = callService('mailContextActions', target);
  if (Array.isArray(mail) && mail.length) return mail;
  const doc = target?.ownerDocument ?? globalThis.document;
  const selection = String(doc.getSelection?.() ?? '');
  if (selection) return [{ label: 'Copier', shortLabel: shortcutLabel('C'), action: () => copyText(selection) }];
  if (target?.closest?.('.folder-tile[draggable="true"], .ep-modal-overlay, .assistant-overlay, .move-dialog')) return undefined;
  return tabEntries(tab);
}

export function installContextMenu(doc = globalThis.document) {
  doc.addEventListener('contextmenu', (event) => {
    const entries = contextEntriesFor(event);
    if (entries === undefined) return;
    event.preventDefault();
    if (entries) openContextMenu(event.clientX, event.clientY, entries);
  });
}
