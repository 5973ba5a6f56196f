// "Vos données": the incident report section, then the usage statistics block (the weekly
// report's switch and the preview of exactly what leaves). The block that erases pupils'
// data comes with its own area, before the incident section.
import { log } from '../../../core/log/index.js';
import { isUsageReportEnabled, previewUsageReport, setUsageReportEnabled } from '../../../core/usage/usageReport.js';
import { previewPresenceSignal } from '../../../core/usage/presenceSignal.js';
import { copyText } from '../../../shared/format/index.js';
import { createModal, esc, toast, toastError } from '../../../shared/kit/index.js';
import { blockHtml, checkboxHtml } from './fields.js';
import { bindIncidentSection, incidentSectionHtml } from './incidents.js';

export const USAGE_TEXTS = Object.freeze({
  notice: "Activé par défaut. L'état de ce réglage, activé ou coupé, est transmis à l'éditeur par le signal de connexion, pour ne pas vous adresser de relance à tort. C'est la seule information de ce réglage qu'il transmet.",
  on: 'Bilan d\'usage réactivé : des compteurs, une fois par semaine. Le signal de connexion transmet ce choix.',
  off: "Bilan d'usage et repères techniques désactivés. Le signal de connexion continue de partir et transmet ce choix.",
  changeFailed: 'Impossible de modifier ce réglage.',
  previewFailed: "Impossible de préparer l'aperçu.",
});

export function donneesHtml() {
  return incidentSectionHtml()
    + `<section class="settings-block" id="usageSection"><h3 class="settings-section-heading">Statistiques d'usage</h3>`
    + "<p>L'application envoie deux choses à son éditeur. À chaque connexion, un signal de connexion qui dit seulement que vous vous êtes connecté : ce réglage ne l'arrête pas, l'éditeur le coupe sur simple demande.</p>"
    + "<p>Une fois par semaine, un bilan d'usage fait de nombres : onglets ouverts, actions faites, taille de l'école en tranches. Sans nom, sans adresse, sans texte. Ce réglage arrête le bilan et les repères techniques, installation comprise.</p>"
    + checkboxHtml({ id: 'setUsageReport', label: "Envoyer un bilan d'usage chaque semaine", checked: true })
    + `<p class="settings-help" id="usageSignalNotice">${esc(USAGE_TEXTS.notice)}</p>`
    + '<p class="settings-help" id="usageStatus" role="status"></p>'
    + '<button type="button" class="btn" id="usagePreviewBtn">Voir ce qui est envoyé</button>'
    + '</section>';
}

const json = (value) => JSON.stringify(value, null, 2);

/** Opens "Ce qui est envoyé" with both previews; answers the modal. */
export function openUsagePreview(report, signal) {
  const modal = createModal({
    id: 'usageReportPreviewModal',
    title: 'Ce qui est envoyé',
    subtitle: 'Contenu exact des deux envois décrits dans la politique de confidentialité.',
    width: '760px',
  });
  modal.body.innerHTML = "<p>Le bilan d'usage ne porte aucun identifiant ; le signal de connexion porte l'identifiant d'installation et l'empreinte de l'adresse du compte.</p>"
    + blockHtml({ title: "Bilan d'usage", bodyHtml: `<p class="settings-help">Il partira dans 7 jours au plus si le réglage reste activé.</p><pre class="settings-json" id="usagePreviewReport">${esc(json(report))}</pre>` })
    + blockHtml({ title: 'Signal de connexion', bodyHtml: `<p class="settings-help">Il part à chaque connexion, que le réglage soit activé ou non.</p><pre class="settings-json" id="usagePreviewSignal">${esc(json(signal))}</pre>` });
  modal.foot.innerHTML = '<button type="button" class="btn" data-usage="close">Fermer</button><button type="button" class="btn primary" data-usage="copy">Copier</button>';
  modal.foot.addEventListener('click', async (event) => {
    const action = event.target.closest?.('[data-usage]')?.dataset.usage;
    if (action === 'close') modal.close();
    if (action === 'copy') {
      const copied = await copyText(`Bilan d'usage :\n${json(report)}\n\nSignal de connexion :\n${json(signal)}`);
      if (copied) toast.success('Aperçu copié.');
      else toast.warn('La copie a échoué.');
    }
  });
  return modal;
}

export function bindDonnees(panel) {
  const incidents = bindIncidentSection(panel);
  const box = panel.querySelector('#setUsageReport');
  const status = panel.querySelector('#usageStatus');
  const preview = panel.querySelector('#usagePreviewBtn');
  isUsageReportEnabled().then((on) => {
    if (box) box.checked = on;
  }).catch((err) => log.warn('usage.report', "état du bilan d'usage illisible", { error: String(err?.message ?? err) }));

  async function onChange() {
    const on = box.checked;
    box.disabled = true;
    try {
      await setUsageReportEnabled(on);
      log.info('usage.report', on ? "bilan d'usage réactivé" : "bilan d'usage désactivé par l'utilisateur");
      if (status) status.textContent = on ? USAGE_TEXTS.on : USAGE_TEXTS.off;
    } catch (err) {
      box.checked = !on;
      if (status) status.textContent = '';
      toastError(USAGE_TEXTS.changeFailed, err, { scope: 'settings.usage' });
    } finally {
      box.disabled = false;
    }
  }

  async function onPreview() {
    const label = preview.textContent;
    preview.disabled = true;
    preview.textContent = 'Préparation…';
    try {
      const [report, signal] = await Promise.all([previewUsageReport(), previewPresenceSignal()]);
      openUsagePreview(report, signal);
    } catch (err) {
      toastError(USAGE_TEXTS.previewFailed, err, { scope: 'settings.usage' });
    } finally {
      preview.disabled = false;
      preview.textContent = label;
    }
  }
  box?.addEventListener('change', onChange);
  preview?.addEventListener('click', onPreview);
  return {
    incidents,
    destroy: () => {
      incidents?.destroy();
      box?.removeEventListener('change', onChange);
      preview?.removeEventListener('click', onPreview);
    },
  };
}
