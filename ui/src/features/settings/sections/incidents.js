// "Rapport d'incident" in "Vos données": the two switches (recording, automatic sending), the
// count of recorded incidents, the report shown exactly as it would leave (copied or saved
// as a text file for the support), and the erasing of the journal.
import { invokeCommand } from '../../../core/commands.js';
import { setting } from '../../../core/db/client.js';
import { getAppVersion } from '../../../core/appVersion.js';
import { log } from '../../../core/log/index.js';
import { copyText } from '../../../shared/format/index.js';
import { confirmModal, createModal, esc, renderIcon, toast, toastError } from '../../../shared/kit/index.js';
import {
  MAX_INCIDENTS, clearIncidents, isCaptureEnabled, isSendEnabled, listIncidents, renderReport, setCaptureEnabled,
  setSendEnabled, suggestedFileName,
} from '../../incidents/incidents.js';
import { checkboxHtml } from './fields.js';

const SCOPE = 'settings.incident';

export const INCIDENT_TEXTS = Object.freeze({
  none: "Aucun incident enregistré pour l'instant.",
  one: '1 incident enregistré sur cet ordinateur.',
  many: (n) => `${n} incidents enregistrés sur cet ordinateur.`,
  captureOn: 'Enregistrement des incidents activé.',
  captureOff: 'Enregistrement des incidents désactivé — plus rien n\'est enregistré ni envoyé.',
  sendOn: 'Envoi automatique activé — seuls les incidents expurgés partent, au plus une fois toutes les douze minutes.',
  sendOff: 'Envoi automatique désactivé — les incidents restent sur cet ordinateur.',
  changeFailed: 'Impossible de modifier ce réglage.',
  prepareFailed: 'Impossible de préparer le rapport.',
  cleared: "Journal d'incidents effacé.",
  clearFailed: "Impossible d'effacer le journal.",
  copied: 'Rapport copié. Collez-le dans votre mail au support.',
  copyFailed: 'La copie a échoué. Utilisez « Enregistrer dans un fichier… ».',
  saved: 'Rapport enregistré. Joignez ce fichier à votre mail au support.',
  saveFailed: "Impossible d'enregistrer le rapport.",
});

export function incidentSectionHtml() {
  return '<section class="settings-block" id="incidentSection">'
    + "<h3 class=\"settings-section-heading\">Rapport d'incident</h3>"
    + "<p>Quand un problème technique survient, Vantrel en garde la trace et <strong>la transmet à l'éditeur</strong>, "
    + "l'équipe qui fabrique Vantrel, pour qu'il puisse corriger la panne. Les deux réglages ci-dessous sont activés par "
    + "défaut ; vous pouvez couper l'un ou l'autre à tout moment, sans explication à donner.</p>"
    + checkboxHtml({ id: 'setIncidentCapture', label: 'Enregistrer les incidents techniques sur cet ordinateur', checked: true })
    + `<p class="settings-help">Activé par défaut. Les ${MAX_INCIDENTS} derniers incidents sont conservés ; les noms, adresses `
    + 'mail, chemins de fichiers et valeurs de base de données sont remplacés automatiquement avant d\'être écrits. '
    + 'Décoché, plus rien n\'est enregistré ni envoyé.</p>'
    + checkboxHtml({ id: 'setIncidentSend', label: "Envoyer automatiquement ces incidents à l'éditeur", checked: true })
    + "<p class=\"settings-help\">Activé par défaut. Vantrel transmet à l'éditeur les incidents enregistrés ci-dessus, déjà "
    + 'nettoyés : ceux que vous pouvez lire avec « Voir le rapport ». Il y ajoute le numéro qui distingue votre copie de '
    + "Vantrel des autres, la version de Vantrel et le système de votre ordinateur, pour aider l'éditeur à corriger les "
    + "pannes. L'envoi part dans la minute qui suit l'incident, au plus une fois toutes les douze minutes. Rien ne part si "
    + "l'enregistrement ci-dessus est décoché.</p>"
    + '<p class="settings-help" id="incidentJournalStatus" role="status"></p>'
    + `<button type="button" class="btn" id="incidentView">${renderIcon('file')}<span>Voir le rapport</span></button> `
    + `<button type="button" class="btn" id="incidentClear">${renderIcon('trash')}<span>Effacer le journal</span></button>`
    + '</section>';
}

const DISK_TEXTS = { on: 'actif', off: 'INACTIF' };

/** What the report's header says beside the incidents; what cannot be had is left out. */
export async function reportOptions() {
  const [version, disk, capture, send] = await Promise.all([
    getAppVersion().catch(() => ''),
    setting('disk_encryption_status').then((v) => DISK_TEXTS[v] ?? 'non déterminé', () => undefined),
    isCaptureEnabled().catch(() => false),
    isSendEnabled().catch(() => false),
  ]);
  const options = { autoSend: Boolean(capture && send) };
  if (version) options.version = version;
  const platform = globalThis.navigator?.userAgent;
  if (typeof platform === 'string' && platform) options.platform = platform;
  if (disk) options.diskEncryption = disk;
  return options;
}

// The busy look of a button: an hourglass and a short label; answers the restorer.
function busy(button, label) {
  const previous = button.innerHTML;
  button.disabled = true;
  button.innerHTML = `${renderIcon('hourglass')}<span>${esc(label)}</span>`;
  return () => {
    button.innerHTML = previous;
    button.disabled = false;
  };
}

async function saveReport(text) {
  const path = await invokeCommand('plugin:dialog|save', {
    title: "Enregistrer le rapport d'incident",
    defaultPath: suggestedFileName(),
    filters: [{ name: 'Fichier texte', extensions: ['txt'] }],
  });
  if (typeof path !== 'string' || !path) return false;
  await invokeCommand('plugin:fs|write_text_file', { path, data: text });
  return true;
}

/** The report dialog; answers the modal. */
export function openIncidentReport(text) {
  const modal = createModal({
    id: 'incidentReportModal',
    title: "Rapport d'incident",
    subtitle: "Voici les incidents tels qu'ils partiraient, mot pour mot. S'y ajoute l'identifiant de votre installation, la version et votre système.",
    icon: 'shield',
    width: '760px',
  });
  modal.body.innerHTML = `<pre class="settings-report" id="incidentReportText">${esc(text)}</pre>`;
  modal.foot.innerHTML = '<button type="button" class="btn" id="incidentReportClose">Fermer</button>'
    + '<button type="button" class="btn primary" id="incidentReportCopy">Copier</button>'
    + '<button type="button" class="btn" id="incidentReportSave">Enregistrer dans un fichier…</button>';
  const $ = (id) => modal.foot.querySelector(`#${id}`);
  $('incidentReportClose').addEventListener('click', () => modal.close());
  const copy = $('incidentReportCopy');
  copy.addEventListener('click', async () => {
    copy.disabled = true;
    try {
      if (await copyText(text)) toast.success(INCIDENT_TEXTS.copied);
      else toastError(INCIDENT_TEXTS.copyFailed, undefined, { scope: SCOPE, variant: 'warn' });
    } finally {
      copy.disabled = false;
    }
  });
  const save = $('incidentReportSave');
  save.addEventListener('click', async () => {
    const restore = busy(save, 'Enregistrement…');
    try {
      if (await saveReport(text)) {
        toast.success(INCIDENT_TEXTS.saved);
        log.info(SCOPE, "rapport d'incident enregistré par l'utilisateur");
      }
    } catch (err) {
      toastError(INCIDENT_TEXTS.saveFailed, err, { scope: SCOPE });
    } finally {
      restore();
    }
  });
  return modal;
}

/** Wires the section inside `panel`; answers {refresh, destroy}, or null without the section. */
export function bindIncidentSection(panel) {
  const capture = panel.querySelector('#setIncidentCapture');
  if (!capture) return null;
  const send = panel.querySelector('#setIncidentSend');
  const status = panel.querySelector('#incidentJournalStatus');
  const view = panel.querySelector('#incidentView');
  const clear = panel.querySelector('#incidentClear');

  async function refresh() {
    try {
      const [captureOn, sendOn, incidents] = await Promise.all([isCaptureEnabled(), isSendEnabled(), listIncidents()]);
      capture.checked = captureOn;
      send.checked = sendOn;
      send.disabled = !captureOn;
      const n = incidents.length;
      status.textContent = n === 0 ? INCIDENT_TEXTS.none : n === 1 ? INCIDENT_TEXTS.one : INCIDENT_TEXTS.many(n);
      clear.disabled = n === 0;
    } catch (err) {
      log.warn(SCOPE, 'état du journal illisible', { error: String(err?.message ?? err) });
    }
  }

  async function onCapture() {
    const on = capture.checked;
    capture.disabled = true;
    try {
      await setCaptureEnabled(on);
      toast.success(on ? INCIDENT_TEXTS.captureOn : INCIDENT_TEXTS.captureOff);
      await refresh();
    } catch (err) {
      capture.checked = !on;
      toastError(INCIDENT_TEXTS.changeFailed, err, { scope: SCOPE });
    } finally {
      capture.disabled = false;
    }
  }

  async function onSend() {
    const on = send.checked;
    send.disabled = true;
    try {
      await setSendEnabled(on);
      toast.success(on ? INCIDENT_TEXTS.sendOn : INCIDENT_TEXTS.sendOff);
    } catch (err) {
      send.checked = !on;
      toastError(INCIDENT_TEXTS.changeFailed, err, { scope: SCOPE });
    } finally {
      send.disabled = !capture.checked;
    }
  }

  async function onView() {
    const restore = busy(view, 'Préparation…');
    try {
      const [incidents, options] = await Promise.all([listIncidents(), reportOptions()]);
      openIncidentReport(renderReport(incidents, options));
    } catch (err) {
      toastError(INCIDENT_TEXTS.prepareFailed, err, { scope: SCOPE });
    } finally {
      restore();
    }
  }

  async function onClear() {
    const confirmed = await confirmModal({
      title: "Effacer le journal d'incidents",
      message: 'Les incidents enregistrés sur cet ordinateur seront définitivement supprimés. Cette action est irréversible.',
      okLabel: 'Effacer',
      danger: true,
    });
    if (!confirmed) return;
    try {
      await clearIncidents();
      toast.success(INCIDENT_TEXTS.cleared);
      await refresh();
    } catch (err) {
      toastError(INCIDENT_TEXTS.clearFailed, err, { scope: SCOPE });
    }
  }

  capture.addEventListener('change', onCapture);
  send.addEventListener('change', onSend);
  view.addEventListener('click', onView);
  clear.addEventListener('click', onClear);
  const ready = refresh();
  return {
    ready,
    refresh,
    destroy: () => {
      capture.removeEventListener('change', onCapture);
      send.removeEventListener('change', onSend);
      view.removeEventListener('click', onView);
      clear.removeEventListener('click', onClear);
    },
  };
}
