// The incident report as the user reads, copies or saves it: a fixed header, the sending
// notice, then each incident of the journal, oldest first. Its layout is a format: support
// reads these files, so every line and every padding stays as it is.
import { settingsPath } from '../settings/sections.js';
import { MAX_INCIDENTS } from './incidents.js';

const RULE = '='.repeat(47);
const SEPARATOR = '-'.repeat(47);

const two = (n) => String(n).padStart(2, '0');
const header = (label, value) => `${label.padEnd(21)}: ${value}`;
const field = (label, value) => `${label.padEnd(9)}: ${value}`;

/** "05/03/2025 14:07:09" in local time; a text that is not a time is shown as stored. */
export function reportTime(value) {
  const date = value instanceof Date ? value : new Date(value);
  if (Number.isNaN(date.getTime())) return String(value);
  return `${two(date.getDate())}/${two(date.getMonth() + 1)}/${date.getFullYear()} `
    + `${two(date.getHours())}:${two(date.getMinutes())}:${two(date.getSeconds())}`;
}

const present = (value) => typeof value === 'string' && value !== '';

/** The report text: lines separated by a line feed; with incidents it ends with one. */
export function renderReport(incidents, options = {}) {
  const list = Array.isArray(incidents) ? incidents : [];
  const path = settingsPath('donnees');
  const lines = [
    RULE,
    "  Vantrel — Rapport d'incident",
    RULE,
    header('Généré le', reportTime(new Date())),
    header('Version de Vantrel', present(options.version) ? options.version : 'inconnue'),
    header('Système', present(options.platform) ? options.platform : 'inconnu'),
  ];
  if (present(options.diskEncryption)) lines.push(header('Chiffrement du disque', options.diskEncryption));
  lines.push(
    header('Incidents', `${list.length} (journal limité aux ${MAX_INCIDENTS} derniers)`),
    '',
    'Ce rapport a été anonymisé automatiquement : adresses mail, noms et',
    'prénoms, dates, noms de fichiers, chemins personnels, valeurs de base de',
    'données et identifiants ont été remplacés par des étiquettes entre',
    'crochets.',
  );
  if (options.autoSend === true) {
    lines.push(
      "Envoi automatique à l'éditeur : ACTIVÉ (c'est le réglage par défaut).",
      'Ces mêmes incidents anonymisés sont transmis pour corriger les pannes ;',
      `vous pouvez couper l'envoi dans ${path}.`,
    );
  } else {
    lines.push(
      "Envoi automatique à l'éditeur : coupé. Ce fichier reste sur votre poste,",
      "vous seul décidez de le transmettre. Vous pouvez rétablir l'envoi dans",
      `${path}.`,
    );
  }
  lines.push('');
  if (!list.length) {
    lines.push('Aucun incident enregistré.');
    return lines.join('\n');
  }
  list.forEach((incident, i) => {
    lines.push(
      SEPARATOR,
      `Incident ${i + 1}/${list.length} — ${reportTime(incident.ts)}`,
      field('Origine', present(incident.level) ? `${incident.source} (${incident.level})` : String(incident.source ?? '')),
      field('Contexte', String(incident.context ?? '')),
      field('Message', String(incident.message ?? '')),
    );
    if (present(incident.version)) lines.push(field('Version', incident.version));
    if (present(incident.stack)) {
      lines.push(`${'Trace'.padEnd(9)}:`);
      for (const line of incident.stack.split('\n')) lines.push(`  ${line}`);
    }
  });
  return `${lines.join('\n')}\n`;
}

/** "vantrel-incidents-2025-03-05.txt" for the local date of `date`. */
export function suggestedFileName(date = new Date()) {
  return `vantrel-incidents-${date.getFullYear()}-${two(date.getMonth() + 1)}-${two(date.getDate())}.txt`;
}
