import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Window } from 'happy-dom';

const window = new Window({ url: 'vantrel://localhost/index.html' });
globalThis.window = window;
globalThis.document = window.document;
const { scoreCommandText, rankCommands, registerCommandProvider, commandsFor, bindCommandPalette } = await import('../src/features/shell/menu/commandPalette.js');
const { shortcutLabel, isMacPlatform } = await import('../src/features/shell/menu/shortcuts.js');

test('fuzzy score: word starts, accents and case', () => {
  assert.ok(scoreCommandText('nm', 'Nouveau mail') > 0);
  assert.equal(scoreCommandText('nm', 'Banane mûre'), -1, 'no "n" at a word start');
  assert.ok(scoreCommandText('eleve', 'Élèves') > 0);
  assert.equal(scoreCommandText('   ', 'x'), 0);
  // Shorter texts win ties.
  assert.ok(scoreCommandText('ma', 'Mails') > scoreCommandText('ma', 'Mails reçus'));
});

test('ranking: a keyword scores one below the label; the group counts; blank keeps the order', () => {
  const commands = [
    { id: 'a', label: 'Ouvrir le dossier', keywords: ['mail'] },
    { id: 'b', label: 'mail' },
    { id: 'c', label: 'Autre', group: 'Mail ouvert' },
    { id: 'd', label: 'Rien' },
  ];
  const ranked = rankCommands(commands, 'mail');
  assert.deepEqual(ranked.map((c) => c.id), ['b', 'a', 'c']);
  assert.deepEqual(rankCommands(commands, ' ').map((c) => c.id), ['a', 'b', 'c', 'd']);
});

test('providers: tab then "*", a repeated id keeps the first, a failing provider gives nothing', () => {
  const offs = [
    registerCommandProvider('mails', () => [{ id: 'x', label: 'Premier' }, { id: 'y' }]),
    registerCommandProvider('mails', () => { throw new Error('panne'); }),
    registerCommandProvider('*', () => [{ id: 'x', label: 'Second' }, { id: 'z', label: 'Partout' }]),
  ];
  assert.deepEqual(commandsFor('mails').map((c) => [c.id, c.label]), [['x', 'Premier'], ['z', 'Partout']]);
  assert.deepEqual(commandsFor('journal').map((c) => c.id), ['x', 'z']);
  offs.forEach((off) => off());
  assert.deepEqual(commandsFor('mails'), []);
});

test('the palette field: status, wrapping arrows, Enter runs the active command', async () => {
  document.body.innerHTML = '<div data-qz-command-palette="commandPaletteField"><input id="commandPaletteField-input"><div id="commandPaletteField-status"></div><div data-qz-command-results></div></div>';
  const ran = [];
  const commands = ['Nouveau mail', 'Répondre', 'Transférer'].map((label, i) => ({ id: `c${i}`, label, group: i ? 'Mail ouvert' : 'Rédiger', run: () => ran.push(label) }));
  const palette = bindCommandPalette(document.querySelector('[data-qz-command-palette]'), commands, { onRun: (c) => c.run() });
  const status = document.getElementById('commandPaletteField-status');
  assert.equal(status.textContent, '3 commandes');
  const input = document.getElementById('commandPaletteField-input');
  const key = (k) => input.dispatchEvent(new window.KeyboardEvent('keydown', { key: k, bubbles: true }));
  key('ArrowUp');
  assert.equal(palette.active(), 2);
  key('ArrowDown');
  assert.equal(palette.active(), 0);
  assert.equal(document.querySelector('[aria-current="true"]')?.textContent, 'Nouveau mail');
  input.value = 'zzz';
  input.dispatchEvent(new window.Event('input'));
  assert.equal(status.textContent, 'Aucune commande');
  assert.match(document.querySelector('[data-qz-command-results]').textContent, /Essayez un autre mot\./);
  input.value = 'tr';
  input.dispatchEvent(new window.Event('input'));
  assert.equal(status.textContent, '1 commande');
  key('Enter');
  await new Promise((r) => setTimeout(r, 5));
  assert.deepEqual(ran, ['Transférer']);
  assert.throws(() => bindCommandPalette(null, [], { onRun() {} }), /Palette de commandes non montée/);
});

test('shortcut labels by platform', () => {
  assert.equal(shortcutLabel('k', {}, true), '⌘K');
  assert.equal(shortcutLabel('k', { shift: true }, true), '⌘⇧K');
  assert.equal(shortcutLabel('k', {}, false), 'Ctrl+K');
  assert.equal(shortcutLabel('k', { shift: true }, false), 'Ctrl+Maj+K');
  assert.equal(isMacPlatform({ platform: 'MacIntel', userAgent: '' }), true);
  assert.equal(isMacPlatform({ userAgentData: { platform: 'Linux' }, platform: 'Linux x86_64', userAgent: 'X11' }), false);
});
