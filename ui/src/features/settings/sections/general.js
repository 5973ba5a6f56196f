// "Préférences": small attentions, windows, quick creation, opening of files, and the
// spell-check preference, which belongs to this computer rather than to the school.
import { blockHtml, checkboxHtml, checkText, fieldValue, onUnlessZero, selectHtml } from './fields.js';

export const DEADLINE_CHOICES = Object.freeze([
  ['0', 'Aujourd’hui'], ['1', 'Demain'], ['3', 'Dans 3 jours'], ['7', 'Dans 1 semaine'],
  ['14', 'Dans 2 semaines'], ['30', 'Dans 30 jours'], ['none', 'Sans échéance'],
]);
export const DEADLINE_STORAGE_KEY = 'vantrel:task_default_deadline_days';
export const SPELLCHECK_STORAGE_KEY = 'vantrel.spellcheck.enabled';

/** The stored deadline as one of the choices: any other text counts as "7". */
export function normalizeDeadline(value) {
  return DEADLINE_CHOICES.some(([v]) => v === value) ? value : '7';
}

/** Keeps the default deadline where the quick task creation reads it without the database. */
export function mirrorDeadline(value) {
  try {
    globalThis.localStorage?.setItem(DEADLINE_STORAGE_KEY, normalizeDeadline(value));
  } catch {
    // storage unavailable: the quick creation proposes its own default
  }
}

function spellcheckOn() {
  try {
    return globalThis.localStorage?.getItem(SPELLCHECK_STORAGE_KEY) !== '0';
  } catch {
    return true;
  }
}

export function generalHtml(loaded) {
  const delights = onUnlessZero(loaded.delights_enabled);
  return [
    blockHtml({
      title: 'Petites attentions',
      bodyHtml: checkboxHtml({ id: 'setDelightsEnabled', label: 'Saluer vos réussites par un mot ou une courte animation', checked: delights })
        + checkboxHtml({ id: 'setDelightsSoundEnabled', label: "Les accompagner d'une note brève", checked: loaded.delights_sound_enabled === '1', disabled: !delights }),
      help: "Jamais sur les écrans d'absence, de santé ou de signalement. La note tient en deux sons doux, plus courts que celui d'un nouveau mail.",
    }),
    blockHtml({
      title: 'Fenêtres',
      bodyHtml: checkboxHtml({ id: 'setWindowPlacement', label: 'Placer Vantrel et le navigateur côte à côte pendant les connexions', checked: onUnlessZero(loaded.window_placement_enabled) }),
      help: "Pendant que vous branchez la messagerie ou ajoutez des élèves, l'application passe sur la moitié gauche de l'écran et le navigateur sur la droite, puis tout reprend sa place.",
    }),
    blockHtml({
      title: 'Création rapide',
      bodyHtml: selectHtml({ id: 'setTaskDefaultDeadline', label: 'Échéance par défaut', value: normalizeDeadline(loaded.task_default_deadline_days), options: DEADLINE_CHOICES }),
      help: 'Proposée pour chaque nouvelle tâche rapide.',
    }),
    blockHtml({
      title: 'Ouverture des fichiers',
      bodyHtml: checkboxHtml({ id: 'setOpenPdfInApp', label: 'Ouvrir les PDF dans Vantrel', checked: onUnlessZero(loaded.open_pdf_in_app) }),
      help: "Coché, un PDF ouvert depuis l'onglet Documents s'affiche dans la visionneuse de l'application ; décoché, dans le programme habituel de l'ordinateur. Les autres fichiers s'ouvrent toujours dans l'aperçu de l'application.",
    }),
    blockHtml({
      title: 'Correction orthographique',
      bodyHtml: checkboxHtml({ id: 'setSpellcheck', label: 'Souligner les fautes d’orthographe pendant la saisie', checked: spellcheckOn() }),
      help: 'Un réglage de cet ordinateur : il vaut pour toutes les écoles ouvertes ici.',
    }),
  ].join('');
}

export function bindGeneral(panel) {
  const delights = panel.querySelector('#setDelightsEnabled');
  const sound = panel.querySelector('#setDelightsSoundEnabled');
  const spell = panel.querySelector('#setSpellcheck');
  const onDelights = () => {
    if (sound) sound.disabled = !delights.checked;
  };
  const onSpell = () => {
    try {
      globalThis.localStorage?.setItem(SPELLCHECK_STORAGE_KEY, spell.checked ? '1' : '0');
    } catch {
      // storage unavailable: the editors keep checking
    }
  };
  delights?.addEventListener('change', onDelights);
  spell?.addEventListener('change', onSpell);
  return {
    destroy: () => {
      delights?.removeEventListener('change', onDelights);
      spell?.removeEventListener('change', onSpell);
    },
  };
}

export function collectGeneral(root) {
  const deadline = fieldValue(root, 'setTaskDefaultDeadline');
  return {
    delights_enabled: checkText(root, 'setDelightsEnabled'),
    delights_sound_enabled: checkText(root, 'setDelightsSoundEnabled', false),
    window_placement_enabled: checkText(root, 'setWindowPlacement'),
    task_default_deadline_days: normalizeDeadline(deadline ?? '7'),
    open_pdf_in_app: checkText(root, 'setOpenPdfInApp'),
  };
}
