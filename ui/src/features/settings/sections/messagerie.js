// "Réception": how new mail is sorted and shown, the anti-spam notices, the town-hall filter
// and the yearly archive.
import { toastError } from '../../../shared/kit/index.js';
import { settingsPath } from '../sections.js';
import { blockHtml, checkboxHtml, checkText, fieldValue, onUnlessZero, textFieldHtml } from './fields.js';

/** The domain of a town hall as stored: lower case, no scheme, no user, no path. */
export function normalizeMairieDomain(text) {
  let d = String(text ?? '').trim().toLowerCase();
  d = d.replace(/^https?:\/\//, '');
  const at = d.lastIndexOf('@');
  if (at >= 0) d = d.slice(at + 1);
  const cut = d.search(/[/\s]/);
  return cut >= 0 ? d.slice(0, cut) : d;
}

const quarantineDigestOn = (loaded) => !loaded.mail_quarantine_digest_enabled || loaded.mail_quarantine_digest_enabled === '1';
const mailcleanerOn = (loaded) => (loaded.mail_quarantine_mailcleaner_enabled
  ? loaded.mail_quarantine_mailcleaner_enabled === '1'
  : loaded.mail_quarantine_enabled === '1');

// The blocks of one checkbox each: heading, control id, label, settings key, help line.
const SIMPLE_BLOCKS = Object.freeze([
  ['Tri et traitement des mails', 'setMailNewAsTodo', 'Classer automatiquement les nouveaux mails comme « à traiter »', 'mail_new_as_todo',
    'Décoché, un nouveau mail arrive sans état : il reste visible sous le filtre « Tous », il est signalé, et il ne grossit pas la file des mails à traiter.'],
  ['Réponse rapide', 'setMailQuickReply', 'Proposer une réponse rapide en bas de chaque mail reçu', 'mail_quick_reply_enabled',
    'Ouverte par défaut sur un grand écran, repliée en une barre sur un écran plus petit.'],
  ["Écrire aux parents d'une classe", 'setCcColleagues', 'Mettre les enseignants de la classe en copie', 'cc_colleagues_on_class_mail',
    () => `Les enseignants de chaque classe se renseignent dans ${settingsPath('enseignants')}.`],
  ['Son', 'setMailSoundEnabled', "Jouer un petit son à la réception d'un nouveau mail", 'mail_sound_enabled',
    'Jamais au premier chargement de la boîte, ni pour les codes de sécurité.'],
  ['Lecture hors connexion', 'setBodyPreloadEnabled', 'Télécharger en arrière-plan le contenu des mails de moins de trois mois', 'mail_body_preload_enabled', ''],
]);

export function messagerieHtml(loaded) {
  const simple = SIMPLE_BLOCKS.map(([title, id, label, key, help]) => blockHtml({
    title,
    bodyHtml: checkboxHtml({ id, label, checked: onUnlessZero(loaded[key]) }),
    help: typeof help === 'function' ? help() : help,
  }));
  return [
    ...simple,
    blockHtml({
      title: 'Anti-spam',
      bodyHtml: checkboxHtml({ id: 'setQuarantineDigestEnabled', label: 'Lire les rapports de quarantaine de la messagerie nationale', checked: quarantineDigestOn(loaded) })
        + checkboxHtml({ id: 'setQuarantineMailcleanerEnabled', label: "Ranger dans « Quarantaine » les avis de mails bloqués par l'anti-spam", checked: mailcleanerOn(loaded) }),
      help: 'Les avis sont rangés dans un dossier « Quarantaine » et supprimés au bout de quinze jours.',
    }),
    blockHtml({
      title: 'Filtre « Mairie »',
      bodyHtml: textFieldHtml({ id: 'setMairieDomain', label: 'Domaine mail de la mairie', value: loaded.mairie_domain ?? '', placeholder: 'ville-exemple.fr', plain: true }),
      help: "Les mails dont l'adresse d'expéditeur se termine par ce domaine apparaissent sous le filtre « Mairie » de la liste.",
    }),
    blockHtml({
      title: 'Archivage annuel',
      bodyHtml: '<button type="button" class="btn" id="setArchiveYear">Archiver les mails de l’année…</button>',
    }),
  ].join('');
}

export function bindMessagerie(panel) {
  const archive = panel.querySelector('#setArchiveYear');
  const onArchive = () => {
    toastError("L'archivage annuel n'est pas encore disponible dans cette version.", new Error('fenêtre d’archivage absente'), { scope: 'settings.archive' });
  };
  archive?.addEventListener('click', onArchive);
  return { destroy: () => archive?.removeEventListener('click', onArchive) };
}

/** The items of the section, read from the controls (a missing one counts as its default). */
export function collectMessagerie(root) {
  const mailcleaner = checkText(root, 'setQuarantineMailcleanerEnabled');
  const domain = fieldValue(root, 'setMairieDomain');
  const items = {
    ...Object.fromEntries(SIMPLE_BLOCKS.map(([, id, , key]) => [key, checkText(root, id)])),
    mail_quarantine_digest_enabled: checkText(root, 'setQuarantineDigestEnabled'),
    mail_quarantine_mailcleaner_enabled: mailcleaner,
    mail_quarantine_enabled: mailcleaner,
  };
  if (domain !== null) items.mairie_domain = normalizeMairieDomain(domain);
  return items;
}
