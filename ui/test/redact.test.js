import { test } from 'node:test';
import assert from 'node:assert/strict';
import { redactExtra, redactForLog, redactStack } from '../src/core/log/redact.js';

const CASES = [
  // civilities and names
  ['Mme Dupont a répondu', 'Mme [nom] a répondu'],
  ['message de Monsieur Jean-Pierre Durand reçu', 'message de Monsieur [nom] reçu'],
  ['élève Léa Martin absente', 'élève [nom] absente'],
  ['Dupont arrive', 'Dupont arrive'],
  ['Jean Dupont arrive', '[nom] arrive'],
  ['envoyé par Durand hier', 'envoyé par [nom] hier'],
  ['Jean de La Fontaine écrit', '[nom] écrit'],
  ['ERROR Connexion refusée pour DUPONT Jean', 'ERROR Connexion refusée pour [nom]'],
  ['réponse SMTP Erreur', 'réponse SMTP Erreur'],
  ['Erreur réseau: timeout', 'Erreur réseau: timeout'],
  // addresses and secrets
  ['envoi à jean.dupont@ecole-test.fr échoué', 'envoi à [email] échoué'],
  ['password=hunter2; token: "abc123"', 'password=[secret]; token: "[secret]"'],
  ['Authorization Bearer abcdefgh12345', 'Authorization [secret]'],
  ['https://ex.fr/a?id=12&q=foo#x', 'https://ex.fr/a?id=[valeur]&q=[valeur]#x'],
  ['/home/lea/Documents/bulletin Léa.pdf puis notes.txt', '~/Documents/[fichier].pdf puis [fichier].txt'],
  ['C:\\Users\\lea\\Bureau', '~\\Bureau'],
  ['/var/folders/ab/cd/T/x', '[tmp]'],
  ['image data:image/png;base64,iVBORw0KGgo=', 'image [données]'],
  // SQL literals
  ["SELECT id FROM mails WHERE folder = 'Perso' AND uid > 42", "SELECT id FROM mails WHERE folder = '?' AND uid > ?"],
  ["UPDATE classes SET libelle = 'l''an' WHERE id = -3.5", "UPDATE classes SET libelle = '?' WHERE id = ?"],
  // folder names
  ['sync folder: "Sorties Scolaires" puis Sorties encore, INBOX et Brouillons', 'sync folder: "[dossier]" puis [dossier] encore, INBOX et Brouillons'],
  ['{"mailbox":"INBOX/Projet-Classe"}', '{"mailbox":"INBOX/[dossier]"}'],
  ['SELECT "Perso/Projets": failed', 'SELECT "[dossier]/[dossier]": failed'],
  ['SELECT failed: timeout', 'SELECT failed: timeout'],
  // dates
  ['le 3 mars 2024, 2024-03-05T10:00:00Z, 05/03/2024, 5.3.2024 et 05/03/24', 'le [date], [date], [date], [date] et [date]'],
  ['réunion du 1er septembre', 'réunion du [date]'],
  // identifiers and personal keys
  ['nom=Martin prenom: "Léa" tel=0612345678', 'nom=[masqué] prenom: [masqué] tel=[masqué]'],
  ['IBAN FR76 3000 6000 0112 3456 7890 189, UAI 0751234A', 'IBAN [iban], UAI [uai]'],
  ['appel au 06 12 34 56 78 ou +33 1 23 45 67 89', 'appel au [téléphone] ou [téléphone]'],
  ['INE 1234567890A, dossier 12 34', 'INE [identifiant], dossier 12 34'],
  ['code 123 456 789 012', 'code [identifiant]'],
  // free text
  ['subject: Réunion parents du lundi', 'subject: [texte]'],
  ['{"titre":"Sortie au musée"}', '{"titre":[texte]}'],
  ['citation «Bonjour à tous»', 'citation «[texte]»'],
  ['dit "une phrase assez longue pour dépasser quarante signes" ok', 'dit "[texte]" ok'],
  ['dit "court" ok', 'dit "court" ok'],
];

test('redactForLog: a table of cases', () => {
  for (const [input, expected] of CASES) assert.equal(redactForLog(input), expected, input);
});

test('redactForLog: conversions, folder names given by the caller, and the truncation line', () => {
  assert.equal(redactForLog(null), '');
  assert.equal(redactForLog(''), '');
  assert.equal(redactForLog(new TypeError('Mme Durand')), 'TypeError: Mme [nom]');
  assert.equal(redactForLog({ a: 1 }), '{"a":1}');
  assert.equal(redactForLog('copie vers Classe Verte faite', 4000, ['Classe Verte']), 'copie vers [dossier] faite');
  assert.equal(redactForLog('a'.repeat(20), 10), `${'a'.repeat(10)}\n… [tronqué à 10 caractères]`);
});

test('redactStack keeps the error line and 12 frames', () => {
  const stack = ['Error: boom', ...Array.from({ length: 19 }, (_, i) => `    at f${i} (app.js:${i}:1)`)].join('\n');
  const lines = redactStack(stack).split('\n');
  assert.equal(lines.length, 14);
  assert.equal(lines[13], '… (7 lignes omises)');
  assert.equal(redactStack(undefined), '');
  assert.equal(redactStack(''), '');
});

test('redactExtra: at most 8 lines, errors written out, folder names carried across lines', () => {
  const ten = Object.fromEntries(Array.from({ length: 10 }, (_, i) => [`k${i}`, i]));
  const lines = redactExtra(ten).split('\n');
  assert.equal(lines.length, 9);
  assert.equal(lines[8], '… (clés supplémentaires omises)');
  assert.equal(redactExtra({ skip: undefined, e: new RangeError('hors bornes'), n: null }), 'e: RangeError: hors bornes\nn: null');
  assert.equal(redactExtra({ folder: 'Perso Vacances', msg: 'Vacances terminées' }), 'folder: [dossier]\nmsg: [dossier] terminées');
  assert.equal(redactExtra(['a']), '');
  assert.equal(redactExtra('x'), '');
  assert.equal(redactExtra({ long: 'mot '.repeat(250) }).length, 'long: '.length + 300);
});

// A corpus of synthetic log lines planted with personal data; none of it may survive.
test('no planted personal datum survives a corpus of synthetic log lines', () => {
  const first = ['Léa', 'Hugo', 'Chloé', 'Yanis', 'Inès', 'Mathéo', 'Zoé', 'Nathan', 'Camille', 'Rayan'];
  const last = ['Martin', 'Bernard', 'Lefèvre', 'Moreau', 'Girard', 'Fournier', 'Mercier', 'Blanchard', 'Roussel', 'Garnier'];
  const streets = ['rue des Lilas', 'avenue Victor Hugo', 'impasse du Moulin', 'chemin des Écoliers'];
  const templates = [
    (p) => [`Envoi à ${p.email} refusé par le serveur`, [p.email]],
    (p) => [`Mme ${p.last} a signalé l'absence`, [p.last]],
    (p) => [`contact {"nom":"${p.last}","prenom":"${p.first}","tel":"${p.phone}"}`, [p.last, p.first, p.phone]],
    (p) => [`Absence de ${p.first} ${p.last} saisie`, [p.first, p.last]],
    (p) => [`adresse: "${p.street}" ville=Lyon`, [p.street]],
    (p) => [`virement IBAN ${p.iban} accepté`, [p.iban]],
    (p) => [`école UAI ${p.uai} introuvable`, [p.uai]],
    (p) => [`appel du ${p.phone} manqué`, [p.phone]],
    (p) => [`parent ${p.first} ${p.last.toUpperCase()} prévenu`, [p.first, p.last.toUpperCase()]],
    (p) => [`${p.last.toUpperCase()} ${p.first} absent le 12/03/2024`, [p.first, p.last.toUpperCase(), '12/03/2024']],
    (p) => [`mailto:${p.email}?subject=Bonjour`, [p.email]],
    (p) => [`responsable ${p.first} ${p.last}: téléphone ${p.phone}`, [p.first, p.last, p.phone]],
  ];
  const pad = (n, w) => String(n).padStart(w, '0');
  let count = 0;
  for (let i = 0; i < 360; i += 1) {
    const f = first[i % first.length];
    const l = last[(i * 7) % last.length];
    const p = {
      first: f,
      last: l,
      email: `${f.normalize('NFD').replace(/\p{M}/gu, '').toLowerCase()}.${l.normalize('NFD').replace(/\p{M}/gu, '').toLowerCase()}${i}@exemple-ecole.fr`,
      phone: `0${1 + (i % 9)} ${pad(i % 100, 2)} ${pad((i * 3) % 100, 2)} ${pad((i * 7) % 100, 2)} ${pad((i * 11) % 100, 2)}`,
      iban: `FR76 ${pad(3000 + i, 4)} ${pad(6000 + i, 4)} 0112 3456 7890 ${pad(i % 1000, 3)}`,
      uai: `${pad(700000 + i * 13, 7)}${'ABCDEFGHJK'[i % 10]}`,
      street: `${1 + i} ${streets[i % streets.length]}`,
    };
    const [line, planted] = templates[i % templates.length](p);
    const out = redactForLog(line);
    for (const datum of planted) {
      assert.ok(!out.includes(datum), `« ${datum} » a survécu dans : ${line} → ${out}`);
      count += 1;
    }
  }
  assert.ok(count > 500);
});

test('a spaced phone number after a personal key is masked whole', () => {
  const out = redactForLog('telephone: 06 12 34 56 78; tel=+33 6 12 34 56 78');
  assert.equal(/\d{2} \d{2}/.test(out), false, out);
});
