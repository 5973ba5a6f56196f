// The first run: a full-window card over the application that asks which school this is,
// stores its identity, shows the presentation and hands over to the discovery of the mail
// screen. The same overlay record also carries the connection wizard (connectionWizard.js).
import { invokeCommand } from '../../core/commands.js';
import { clearSettingCache, initDb, setSetting, setting } from '../../core/db/client.js';
import { getAppVersion } from '../../core/appVersion.js';
import { log } from '../../core/log/index.js';
import { toLocalDateText } from '../../core/localDate.js';
import { trackAppEvent } from '../../core/usage/analytics.js';
import { createModal, esc, startGestureGuides } from '../../shared/kit/index.js';
import { flashHelpBuoyLabel, setHelpContextProvider, stopHelpBuoyReminder } from '../help/helpBuoy.js';
import { service } from '../shell/services.js';
import { academyFromEmail } from './academies.js';
import { isPersonalAcademicAddress } from './loginFormats.js';
import { saveSchoolIdentity } from './schoolIdentity.js';
import { bindSchoolStep, configureSchoolStep, isSchoolStepValid, redrawSchoolStep, schoolStepHtml } from './schoolStep.js';
import { FIRST_RUN_STEPS, identityOf, ob, resetOnboardingState, setAppRootHidden } from './state.js';
import { trackAcademy, trackOnboardingSlug, trackSchoolSelection, STEP_SLUGS } from './usageSlugs.js';
import * as wizard from './connectionWizard.js';

export const TEXTS = Object.freeze({
  finishFailedTitle: 'Configuration échouée',
  restoreFailedTitle: 'Erreur',
  backupDialogTitle: 'Ouvrir une sauvegarde Vantrel',
});
const SETUP_FLAG = 'school_setup_requested';

const defaults = () => ({
  invoke: (cmd, args) => invokeCommand(cmd, args),
  service: (name) => service(name),
  reload: () => globalThis.location.reload(),
  today: () => toLocalDateText(new Date()),
  appVersion: () => getAppVersion(),
  track: (name, value, options) => trackAppEvent(name, value, options),
  presenter: async (bodyEl, options) => (await import('./presentationVantrel.js')).presenterVantrel(bodyEl, options),
  alert: (title, message) => showAlert(title, message),
});
let deps = defaults();
let afterOnboarding = null;
let boundNext = null;
let unbindStep = null;

/** Replaces the native door, the services, the reload and the alert (tests); no argument restores them. */
export function configureOnboarding(overrides) {
  deps = overrides ? { ...deps, ...overrides } : defaults();
}

/** The hook boot installs: reload the application data, start the backup and the roll-call relay. */
export function setAfterMailConnected(fn) {
  afterOnboarding = typeof fn === 'function' ? fn : null;
}
export const afterConnectedHook = () => afterOnboarding;

const errorText = (err) => String(err?.message ?? err);
const doc = () => globalThis.document;
const el = (id) => doc()?.getElementById(id) ?? null;
const call = async (name, ...args) => {
  const fn = deps.service(name);
  return fn ? fn(...args) : undefined;
};

// ---- the frame ---------------------------------------------------------------------------

const firstRunSteps = () => (ob.showWelcome ? [FIRST_RUN_STEPS.welcome, FIRST_RUN_STEPS.school] : [FIRST_RUN_STEPS.school]);
export const currentSteps = () => (ob.reconnectMode ? wizard.onboardingSteps() : firstRunSteps());
const currentStep = () => currentSteps()[ob.step] ?? currentSteps()[0];

export const $body = () => wizard.frameElements()?.body ?? el('onbBody');
export const $back = () => wizard.frameElements()?.back ?? el('onbBack');
export const $next = () => wizard.frameElements()?.next ?? el('onbNext');

export function stepIndex(id) {
  return currentSteps().findIndex((s) => s.id === id);
}
export function backToStep(id) {
  const i = stepIndex(id);
  if (i < 0) return;
  ob.navDirection = 'back';
  ob.step = i;
  renderAll();
}
export function setOnboardingNextLabel(label) {
  const next = $next();
  if (next) next.textContent = String(label ?? '');
}
export function setMailConnectionNavVisible(prev, next) {
  const b = $back();
  const n = $next();
  if (b) b.hidden = !prev;
  if (n) n.hidden = !next;
}

export const isOverlayOpen = () => Boolean(el('onboardingOverlay')?.classList.contains('is-open'));

function helpContext() {
  return {
    inOnboarding: true, stepTitle: currentStep()?.title ?? '', screen: '',
    email: String(ob.email || ob.schoolEmail || '').trim(), schoolName: String(ob.schoolName ?? '').trim(),
  };
}
export const onboardingHelpContext = helpContext;

const setAppHidden = (hidden) => setAppRootHidden(hidden);

function bindFrameOnce() {
  // Once per page skeleton (a test puts a fresh one in place).
  if (boundNext && boundNext === el('onbNext')) return;
  boundNext = el('onbNext');
  el('onbBack')?.addEventListener('click', () => goBack());
  el('onbNext')?.addEventListener('click', () => { goForward(); });
  el('onbSkip')?.addEventListener('click', () => goForward());
  el('onbLeave')?.addEventListener('click', () => { leaveToSchools(); });
}

function showOverlay() {
  const overlay = el('onboardingOverlay');
  if (!overlay) return;
  overlay.hidden = false;
  overlay.classList.add('is-open');
  overlay.removeAttribute('aria-hidden');
  setAppHidden(true);
  bindFrameOnce();
  setHelpContextProvider(helpContext);
  flashHelpBuoyLabel();
  renderAll();
}

/** Closes the overlay (and the wizard frame) and shows the application again. */
export function hideOnboarding() {
  const overlay = el('onboardingOverlay');
  if (overlay) {
    overlay.classList.remove('is-open', 'is-identity-step');
    overlay.setAttribute('aria-hidden', 'true');
    overlay.hidden = true;
  }
  unbindStep?.();
  unbindStep = null;
  wizard.closeFrame();
  Promise.resolve(wizard.restoreAfterBrowser('onboarding')).catch(() => {});
  stopHelpBuoyReminder();
  setHelpContextProvider(null);
  setAppHidden(false);
}

// ---- rendering ---------------------------------------------------------------------------

function welcomeHtml() {
  const benefit = (title, line) => `<li><strong>${title}</strong><span>${line}</span></li>`;
  return `<section class="onb-step onb-welcome">
    <h1 id="onbWelcomeTitle">Bienvenue dans Vantrel</h1>
    <p class="onb-lead">Votre direction d'école, enfin au même endroit.</p>
    <ul class="onb-benefits">
      ${benefit('Vos courriers et démarches', 'Les dossiers de l’année, les courriers pré-remplis et les comptes rendus au même endroit.')}
      ${benefit('Vos élèves et leurs familles', 'Le registre, les responsables, l’appel et le suivi des élèves à besoins particuliers.')}
      ${benefit('Votre messagerie académique', 'Vos mails et ceux de l’école, reliés à vos élèves et à vos tâches.')}
    </ul>
    <p>Pour commencer, il suffit de votre école : tout le reste peut attendre.</p>
    <p class="onb-privacy">Vos données restent sur votre ordinateur : l'éditeur n'y a pas accès.</p>
    <button type="button" class="link" id="onbHasBackup">J'ai déjà une sauvegarde Vantrel</button>
  </section>`;
}

export function renderBody() {
  if (ob.reconnectMode) return wizard.renderBody();
  const bodyEl = el('onbBody');
  if (!bodyEl) return;
  const step = currentStep();
  const identity = step.id === 'email';
  const card = bodyEl.closest('.onboarding-card');
  card?.classList.toggle('is-identity-step', identity);
  el('onboardingOverlay')?.classList.toggle('is-identity-step', identity);
  card?.setAttribute('aria-labelledby', identity ? 'onbSchoolTitle' : 'onbWelcomeTitle');
  unbindStep?.();
  unbindStep = null;
  const enter = ob.navDirection === 'forward' ? ' is-enter-forward' : ob.navDirection === 'back' ? ' is-enter-back' : '';
  bodyEl.innerHTML = `<div class="onb-enter${enter}">${identity ? schoolStepHtml() : welcomeHtml()}</div>`;
  ob.navDirection = null;
  const wrap = bodyEl.firstElementChild;
  setTimeout(() => wrap?.classList.remove('is-enter-forward', 'is-enter-back'), 400);
  try {
    startGestureGuides(bodyEl);
  } catch {
    // the guides are decorative
  }
  if (identity) unbindStep = bindSchoolStep(bodyEl);
  else bodyEl.querySelector('#onbHasBackup')?.addEventListener('click', () => { openExistingBackup(); });
}

export function renderFoot() {
  if (ob.reconnectMode) return wizard.renderFoot();
  const steps = currentSteps();
  const step = currentStep();
  const back = el('onbBack');
  const next = el('onbNext');
  const leave = el('onbLeave');
  const skip = el('onbSkip');
  if (skip) skip.hidden = true;
  if (back) back.hidden = ob.step === 0 || ob.finishing;
  if (leave) leave.hidden = !ob.hasOtherSchools || ob.finishing;
  if (!next || ob.finishing) return;
  next.hidden = false;
  const identity = step.id === 'email';
  next.textContent = identity ? (ob.finishFailed ? 'Réessayer' : 'D’accord, c’est parti') : 'Commencer →';
  next.classList.toggle('btn--touch', identity);
  next.disabled = identity ? !isSchoolStepValid() : false;
  if (steps.length === 0) next.disabled = true;
}

export function renderAll() {
  renderBody();
  renderFoot();
}

configureSchoolStep({ body: () => el('onbBody'), refreshFoot: () => renderFoot() });
wizard.attachFirstRun({ isOverlayOpen, hideOnboarding });

// ---- navigation --------------------------------------------------------------------------

export async function goForward() {
  if (ob.reconnectMode) return wizard.goForward();
  if (ob.finishing) return undefined;
  const step = currentStep();
  if (step.id === 'email' && !ob.emailTried) {
    ob.emailTried = true;
    redrawSchoolStep();
  }
  if (step.id === 'email' && !isSchoolStepValid()) return undefined;
  if (step.id === 'email') {
    trackSchoolSelection(ob.schoolRne, ob.email);
    const academy = academyFromEmail(ob.schoolEmail);
    if (academy) {
      await writeSettings({ account_academy: academy.slug }).catch((err) => log.warn('onboarding', 'académie non enregistrée', { error: errorText(err) }));
      trackAcademy(academy.slug);
    }
  }
  trackOnboardingSlug(step.id === 'welcome' ? STEP_SLUGS.welcome : STEP_SLUGS.email);
  if (ob.step < currentSteps().length - 1) {
    ob.step += 1;
    ob.navDirection = 'forward';
    renderAll();
    return undefined;
  }
  return finishWizard();
}

export function goBack() {
  if (ob.reconnectMode) return wizard.goBack();
  if (ob.step === 0 || ob.finishing) return;
  ob.step -= 1;
  ob.navDirection = 'back';
  renderAll();
}

// ---- settings ----------------------------------------------------------------------------

/** Writes each key of the map in the open school and forgets its cached value. */
export async function writeSettings(map) {
  const db = await initDb();
  for (const [key, value] of Object.entries(map)) {
    await setSetting(db, key, value);
    clearSettingCache(key);
  }
}

/** "Marie Dupont" from "marie.dupont@…". */
export function senderNameFrom(address) {
  const local = String(address ?? '').trim().split('@')[0];
  return local.split(/[._-]/).filter(Boolean).map((w) => w.charAt(0).toLocaleUpperCase('fr-FR') + w.slice(1)).join(' ');
}

/** Writes the first run's identity and marks the school as set up; answers what was written. */
export async function storeFirstRun() {
  const written = await saveSchoolIdentity(identityOf(ob), {
    write: writeSettings, boxPath: ob.schoolBoxPath, department: ob.schoolDepartment, schoolEmail: ob.schoolEmail,
  });
  const rest = { school_email: String(ob.schoolEmail ?? '').trim() };
  if (isPersonalAcademicAddress(ob.email)) rest.sender_name_nominative = senderNameFrom(ob.email);
  rest.sender_name_school = written.school_name;
  rest.first_run_completed = '1';
  const installDate = String((await setting('install_date')) ?? '');
  if (!/^\d{4}-\d{2}-\d{2}$/.test(installDate)) rest.install_date = deps.today();
  rest.visite_guidee_eligible = '1';
  rest.visite_decouverte_active = '1';
  await writeSettings(rest);
  let version = '';
  try {
    version = await deps.appVersion();
  } catch {
    version = '';
  }
  Promise.resolve(deps.track('app_onboard_done', version)).catch(() => {});
  clearSettingCache();
  return { ...written, ...rest };
}

async function finishWizard() {
  const next = el('onbNext');
  ob.finishing = true;
  if (next) {
    next.disabled = true;
    next.textContent = 'Enregistrement…';
  }
  for (const id of ['onbBack', 'onbLeave', 'onbSkip', 'onbNext']) { const b = el(id); if (b) b.hidden = true; }
  const bodyEl = el('onbBody');
  unbindStep?.();
  unbindStep = null;
  if (bodyEl) bodyEl.innerHTML = '<div class="skeleton onb-preparing" role="status" aria-label="Préparation de votre espace"></div>';
  try {
    await storeFirstRun();
    const presentation = Promise.resolve()
      .then(() => deps.presenter(bodyEl, { schoolName: ob.schoolName, schoolCity: ob.schoolCity }))
      .catch((err) => log.warn('onboarding.presentation', 'présentation indisponible', { error: errorText(err) }));
    await Promise.all([Promise.resolve(afterOnboarding?.()), presentation]);
    setAppHidden(false);
    try {
      await call('ouvrirDecouverteGuidee', { forcee: true });
    } catch (err) {
      log.warn('onboarding.discovery', 'visite indisponible', { error: errorText(err) });
    }
    ob.finishing = false;
    hideOnboarding();
    return true;
  } catch (err) {
    log.error('onboarding', err, { detail: 'finish failed' });
    ob.finishing = false;
    ob.finishFailed = true;
    await deps.alert(TEXTS.finishFailedTitle, `Erreur : ${errorText(err)}`);
    renderAll();
    return false;
  }
}

// ---- showing -----------------------------------------------------------------------------

async function listSpaces() {
  try {
    const list = await deps.invoke('spaces_list', {});
    return Array.isArray(list) ? list : null;
  } catch (err) {
    log.warn('onboarding', 'liste des écoles illisible', { error: errorText(err) });
    return null;
  }
}

function consumeSetupFlag() {
  try {
    const store = globalThis.sessionStorage;
    const set = store?.getItem(SETUP_FLAG) === '1';
    store?.removeItem(SETUP_FLAG);
    return set;
  } catch {
    return false;
  }
}

/** Opens the first run afresh (with or without the welcome screen). */
export async function showOnboardingWizard({ welcome = true } = {}) {
  wizard.closeFrame();
  wizard.stopVerdictRetry();
  resetOnboardingState();
  const spaces = await listSpaces();
  ob.hasOtherSchools = Boolean(spaces && spaces.length > 1);
  ob.showWelcome = welcome !== false;
  showOverlay();
}

/** At every start: the first run when the open school was never set up. */
export async function maybeShowOnboarding() {
  try {
    wizard.stopVerdictRetry();
    const consumed = await call('consumeSchoolSetupRequest');
    const setupRequested = consumeSetupFlag() || consumed === true;
    const spaces = await listSpaces();
    if ((await setting('first_run_completed')) === '1') return false;
    resetOnboardingState();
    ob.hasOtherSchools = Boolean(spaces && spaces.length > 1);
    ob.showWelcome = true;
    if (setupRequested || (spaces && !spaces.some((s) => s?.configured !== false))) {
      showOverlay();
      return true;
    }
    await call('openSaveManager', { home: true });
    return false;
  } catch (err) {
    log.error('onboarding', err, { detail: 'check failed' });
    showOverlay();
    return true;
  }
}

async function leaveToSchools() {
  hideOnboarding();
  try {
    const open = deps.service('openSaveManager');
    if (!open) throw new Error('choix des écoles indisponible');
    await open({ home: true });
  } catch (err) {
    log.error('onboarding.leave', err);
    showOverlay();
  }
}

// ---- an existing backup ------------------------------------------------------------------

/** Restores a backup chosen by the user, then reloads the page. */
export async function openExistingBackup() {
  let path;
  try {
    path = await deps.invoke('plugin:dialog|open', {
      title: TEXTS.backupDialogTitle, multiple: false, filters: [{ name: 'Sauvegarde Vantrel', extensions: ['vantrel'] }],
    });
  } catch (err) {
    await deps.alert(TEXTS.restoreFailedTitle, `Échec de la restauration : ${errorText(err)}`);
    return false;
  }
  if (Array.isArray(path)) path = path[0];
  if (!path) return false;
  try {
    const importer = deps.service('importBackupWithPrompt');
    if (!importer) throw new Error('la restauration des sauvegardes n’est pas encore disponible');
    await importer(path, {});
  } catch (err) {
    if (err?.message === 'CANCELLED') return false;
    log.error('onboarding.backup', err);
    await deps.alert(TEXTS.restoreFailedTitle, `Échec de la restauration : ${errorText(err)}`);
    return false;
  }
  try {
    const { closeDb } = await import('../../core/db/client.js');
    await closeDb();
  } catch (err) {
    log.warn('onboarding.backup', 'fermeture après restauration échouée', { error: errorText(err) });
  }
  try {
    globalThis.sessionStorage?.setItem('skip_lock_once', '1');
  } catch {
    // the lock shows once more
  }
  deps.reload();
  return true;
}

/** A plain message with one button; resolves when it is closed. */
export function showAlert(title, message) {
  return new Promise((resolve) => {
    const modal = createModal({ id: `onb-alert-${Date.now()}`, title, width: '440px', onClose: () => { modal.overlay.remove(); resolve(); } });
    modal.body.innerHTML = `<p class="ep-modal-message" role="alert">${esc(message)}</p>`;
    const ok = modal.body.ownerDocument.createElement('button');
    ok.type = 'button';
    ok.className = 'btn primary';
    ok.textContent = 'OK';
    ok.addEventListener('click', () => modal.close());
    modal.foot.append(ok);
  });
}

export { launchConnectionWizard } from './connectionWizard.js';
