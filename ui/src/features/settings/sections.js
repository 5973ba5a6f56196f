// The sections of the settings ("Réglages"): their order, labels, icons and groups, the
// former ids still accepted, the text that tells the user where a setting lives, and the
// opening of a section. Always loaded; the settings themselves load on first use.

export const SETTINGS_SECTIONS = Object.freeze([
  { id: 'compte', label: 'Boîte mail', icon: 'mail', group: 'Messagerie' },
  { id: 'messagerie', label: 'Réception', icon: 'inbox', group: 'Messagerie' },
  { id: 'signatures', label: 'Signatures', icon: 'edit', group: 'Messagerie' },
  { id: 'modeles', label: 'Modèles de mails', icon: 'note', group: 'Messagerie' },
  { id: 'identite', label: 'Identité', icon: 'school', group: 'École' },
  { id: 'semaine', label: "Semaine d'école", icon: 'calendar', group: 'École' },
  { id: 'direction', label: 'Direction', icon: 'graduation', group: 'École' },
  { id: 'rpe', label: 'RPE', icon: 'family', group: 'École' },
  { id: 'enseignants', label: 'Enseignants', icon: 'users', group: 'École' },
  { id: 'accompagnants', label: 'Accompagnants', icon: 'handshake', group: 'École' },
  { id: 'general', label: 'Préférences', icon: 'settings', group: 'Application' },
  { id: 'sauvegardes', label: 'Sauvegardes', icon: 'download', group: 'Application' },
  { id: 'securite', label: 'Sécurité', icon: 'lock', group: 'Application' },
  { id: 'donnees', label: 'Vos données', icon: 'shield', group: 'Application' },
  { id: 'aide', label: 'Aide', icon: 'lifebuoy', group: 'Application' },
].map((s) => Object.freeze(s)));

export const SETTINGS_ALIASES = Object.freeze({ taches: 'general', documents: 'general' });

const byId = new Map(SETTINGS_SECTIONS.map((s) => [s.id, s]));

/** The section record of an id (no alias), or null. */
export function settingsSection(id) {
  return byId.get(id) ?? null;
}

/** The current id of a section, former ids included; null when none. */
export function resolveSettingsSectionId(id) {
  const current = Object.hasOwn(SETTINGS_ALIASES, id) ? SETTINGS_ALIASES[id] : id;
  return byId.has(current) ? current : null;
}

const unknown = (id) => new Error(`Rubrique des Réglages inconnue : ${id}`);

/** "Réglages › group › label" of a section (former ids are refused here). */
export function settingsPath(id) {
  const section = settingsSection(id);
  if (!section) throw unknown(id);
  return `Réglages › ${section.group} › ${section.label}`;
}

/** Opens the settings on a section; an unknown section throws and opens nothing. */
export async function openSettingsSection(id) {
  if (resolveSettingsSectionId(id) === null) throw unknown(id);
  const { openSettings } = await import('./settings.js');
  return openSettings(id);
}
