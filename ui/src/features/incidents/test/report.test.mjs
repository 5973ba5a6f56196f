// The report text byte for byte: a two-incident report against its golden file, the empty
// report, the sending notice on and off, the lines an incident leaves out, local times, and
// the proposed file name.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import '../../../../scripts/nodeRawImports.mjs';

process.env.TZ = 'Europe/Paris';
const { renderReport, suggestedFileName, reportTime } = await import('../report.js');

const GOLDEN = new URL('./fixtures/report-two-incidents.txt', import.meta.url);
const OPTIONS = { version: '2.1.0', platform: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', diskEncryption: 'INACTIF', autoSend: true };
const TWO = [
  { ts: '2025-03-05T13:07:09.120Z', source: 'logger', context: 'mail.send', message: 'Error: Échec pour [email]', stack: 'to: [email]\nError: Échec pour [email]\n    at envoyer (mail.js:12:3)', version: '2.1.0', level: 'error', sent: true },
  { ts: 'pas une date', source: 'coherence', context: 'eleves', message: 'classe introuvable' },
];

test('deux incidents : le fichier de référence, octet pour octet', (t) => {
  t.mock.timers.enable({ apis: ['Date'], now: Date.parse('2025-03-05T13:30:00Z') });
  assert.equal(renderReport(TWO, OPTIONS), readFileSync(GOLDEN, 'utf8'));
});

test('sans incident, sans options : « Aucun incident enregistré. » sans saut de ligne final ; envoi coupé', (t) => {
  t.mock.timers.enable({ apis: ['Date'], now: Date.parse('2025-03-05T13:30:00Z') });
  const text = renderReport([]);
  assert.ok(text.endsWith('\n\nAucun incident enregistré.'));
  const lines = text.split('\n');
  assert.deepEqual(lines.slice(3, 7), [
    'Généré le            : 05/03/2025 14:30:00',
    'Version de Vantrel   : inconnue',
    'Système              : inconnu',
    'Incidents            : 0 (journal limité aux 20 derniers)',
  ]);
  assert.deepEqual(lines.slice(12, 15), [
    "Envoi automatique à l'éditeur : coupé. Ce fichier reste sur votre poste,",
    "vous seul décidez de le transmettre. Vous pouvez rétablir l'envoi dans",
    'Réglages › Application › Vos données.',
  ]);
});

test('heures locales à deux chiffres ; le nom de fichier proposé', () => {
  assert.equal(reportTime('2025-01-02T03:04:05Z'), '02/01/2025 04:04:05');
  assert.equal(reportTime('n’importe quoi'), 'n’importe quoi');
  assert.equal(suggestedFileName(new Date(2025, 2, 5)), 'vantrel-incidents-2025-03-05.txt');
  assert.equal(suggestedFileName(new Date(2025, 11, 31, 23, 59)), 'vantrel-incidents-2025-12-31.txt');
});
