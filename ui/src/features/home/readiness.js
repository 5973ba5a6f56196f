// Whether the mail and pupil features have their data yet, the five "mise en route" checks of
// the home, and the panels that invite the director to set up what is missing.
import { apiGet, setting } from '../../core/api/index.js';
import { log } from '../../core/log/index.js';
import { buttonHtml, createModal, esc, renderIcon } from '../../shared/kit/index.js';
import { callService } from '../shell/services.js';

const text = async (key) => String((await setting(key)) ?? '').trim();

async function nominativeConfigured() {
  return (await text('imap_password_in_keychain')) === '1' || (await text('account_imap_password')) !== '';
}

async function schoolAccountConfigured() {
  return (await text('mailbox_layout')) === 'separee' && (await text('school_account_email')) !== '';
}

/** Identity "school", "nominative" or none (the nominative mailbox, else a separate school one). */
export async function isMailConfigured(identity) {
  if (identity === 'school') return (await schoolAccountConfigured()) || nominativeConfigured();
  if (identity === 'nominative') return nominativeConfigured();
  return (await nominativeConfigured()) || schoolAccountConfigured();
}

export async function hasAnyStudent() {
  const answer = await apiGet('api.php', { action: 'students_has_any' });
  return answer?.ok === true && answer.any === true;
}

async function backupCodeExists() {
  return (await callService('hasBackupSecret')) === true;
}

export const MISE_EN_ROUTE_STEPS = Object.freeze([
  { id: 'eleves', detect: hasAnyStudent },
  { id: 'messagerie', detect: () => isMailConfigured() },
  { id: 'documents', detect: async () => (await text('documents_root_path')) !== '' },
  {
    id: 'collegues',
    detect: async () => {
      const answer = await apiGet('api.php', { action: 'classes_list' });
      return answer?.ok === true && Array.isArray(answer.items) && answer.items.some((c) => Number(c?.teachers_count) > 0);
    },
  },
  { id: 'sauvegarde', detect: backupCodeExists },
]);

/** [{id, faite}] for the five checks; a detection that throws counts as not done. */
export async function runMiseEnRouteChecks(steps = MISE_EN_ROUTE_STEPS) {
  return Promise.all(steps.map(async ({ id, detect }) => {
    try {
      return { id, faite: (await detect()) === true };
    } catch {
      return { id, faite: false };
    }
  }));
}

/** Loads the onboarding's wizard through the frame; a source that is not text becomes empty. */
export function openMailConnectionWizard(source) {
  return callService('launchConnectionWizard', typeof source === 'string' ? source : '');
}

export function unavailableFeatureHtml(iconName, title, text_, ctaLabel, pane = false, className = '', geste = '') {
  const cls = ['unavailable-feature', pane ? 'unavailable-feature--pane' : '', className].filter(Boolean).join(' ');
  const marks = `data-unavailable-cta${geste ? ` data-mise-en-route="${esc(geste)}"` : ''}`;
  return `<div class="${esc(cls)}"><span class="unavailable-feature__icon">${renderIcon(iconName, { size: 'feature' })}</span>`
    + `<p class="unavailable-feature__title">${esc(title)}</p><p class="unavailable-feature__text">${esc(text_)}</p>`
    + `<div class="unavailable-feature__actions">${buttonHtml({ variant: 'primary', label: ctaLabel, attributesHtml: marks })}</div></div>`;
}

export const mailUnavailableHtml = (title, text_, ctaLabel = 'Brancher ma messagerie', pane, className) =>
  unavailableFeatureHtml('mail', title, text_, ctaLabel || 'Brancher ma messagerie', pane, className, 'messagerie');
export const studentsUnavailableHtml = (title, text_, ctaLabel = 'Renseigner mes élèves', pane, className) =>
  unavailableFeatureHtml('users', title, text_, ctaLabel || 'Renseigner mes élèves', pane, className, 'eleves');

function compactHtml(text_, ctaLabel, geste) {
  return `<p class="unavailable-feature-compact">${esc(text_)} <button type="button" class="btn-link" data-unavailable-cta data-mise-en-route="${geste}">${esc(ctaLabel)}</button></p>`;
}
export const mailUnavailableCompactHtml = (text_, ctaLabel = 'Brancher ma messagerie') => compactHtml(text_, ctaLabel || 'Brancher ma messagerie', 'messagerie');
export const studentsUnavailableCompactHtml = (text_, ctaLabel = 'Renseigner mes élèves') => compactHtml(text_, ctaLabel || 'Renseigner mes élèves', 'eleves');

export function wireUnavailableFeatureCta(container, handler) {
  const button = container?.querySelector?.('[data-unavailable-cta]');
  if (!button) return () => {};
  const onClick = (event) => {
    event.preventDefault();
    event.stopPropagation();
    handler(event);
  };
  button.addEventListener('click', onClick);
  return () => button.removeEventListener('click', onClick);
}

export const wireMailUnavailableCta = (container, source = 'ailleurs') =>
  wireUnavailableFeatureCta(container, () => openMailConnectionWizard(source));
export const wireStudentsUnavailableCta = (container) =>
  wireUnavailableFeatureCta(container, () => globalThis.window?.dispatchEvent(new CustomEvent('vantrel:open-school')));

/** True when pupils and the school mailbox are there; otherwise explains what is missing. */
export async function ensureCampaignReady(what) {
  const [pupils, mail] = await Promise.all([hasAnyStudent().catch(() => false), isMailConfigured('school').catch(() => false)]);
  if (pupils && mail) return true;
  const body = !pupils
    ? studentsUnavailableHtml('Vos campagnes, prêtes dès que vos classes le seront', `Vous pourrez envoyer ${what} dès qu'une classe sera renseignée.`)
    : mailUnavailableHtml('Vos campagnes, prêtes dès que votre messagerie le sera', `Vous pourrez envoyer ${what} dès qu'elle sera branchée.`);
  try {
    const modal = createModal({ id: 'campaignUnavailableModal', title: 'À portée de main', icon: 'package', width: '440px' });
    modal.body.innerHTML = body;
    wireUnavailableFeatureCta(modal.body, () => {
      modal?.close?.();
      if (pupils) openMailConnectionWizard('eleves');
      else globalThis.window?.dispatchEvent(new CustomEvent('vantrel:open-school'));
    });
  } catch (err) {
    log.warn('accueil.campagne', 'fenêtre non ouverte', { error: String(err?.message ?? err) });
  }
  return false;
}
