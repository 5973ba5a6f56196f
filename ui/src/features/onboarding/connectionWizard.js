// The connection wizard "Brancher ma messagerie": its steps and their order, the buttons,
// the branches (only the school box, the separate layout, the school folder chosen by
// hand), what it stores when it finishes (passwords only in the credential store), leaving,
// the background re-probe of a silent server and the arrival of the first mails. The
// contents of the steps and the connection tests are the mail set-up's: they plug in
// through configureConnectionWizard.
import { invokeCommand, isCommandMissing } from '../../core/commands.js';
import { clearSettingCache, initDb, setSetting } from '../../core/db/client.js';
import { getAppVersion } from '../../core/appVersion.js';
import { log } from '../../core/log/index.js';
import { trackAppEvent } from '../../core/usage/analytics.js';
import { apiGet } from '../../core/api/index.js';
import { createModal, esc, toastError } from '../../shared/kit/index.js';
import { prefersReducedMotion } from '../../shared/kit/motion.js';
import { flashHelpBuoyLabel, setHelpContextProvider, startHelpBuoyReminder, stopHelpBuoyReminder } from '../help/helpBuoy.js';
import { service } from '../shell/services.js';
import { academyBySlug, academyFromEmail, defaultAcademy, NATIONAL_SERVERS } from './academies.js';
import { isPersonalAcademicAddress, isPlainAcademicAddress, schoolAddressUai } from './loginFormats.js';
import { FIRST_RUN_REQUIRED, saveSchoolIdentity, schoolIdentityErrors } from './schoolIdentity.js';
import { identityOf, ob, setAppRootHidden } from './state.js';
import { trackAcademy, trackAcademyLayout, trackConnectionVerdict, trackOnboardingSlug } from './usageSlugs.js';
import { createVerdictRetry, isRetryableVerdict } from './verdictRetry.js';

export const STEPS = Object.freeze({
  email: Object.freeze({ id: 'email', title: 'Votre adresse' }),
  zimbra: Object.freeze({ id: 'zimbra', title: 'Votre code' }),
  schoolMode: Object.freeze({ id: 'schoolMode', title: 'Boîte école' }),
  schoolCreds: Object.freeze({ id: 'schoolCreds', title: 'Identifiants école' }),
  school: Object.freeze({ id: 'school', title: 'C’est prêt' }),
});
export const REPORTED_SOURCES = Object.freeze(['visite_mails', 'mails', 'accueil', 'eleves', 'mise_en_route', 'reglages', 'ailleurs']);
export const FRAME_ID = 'mailConnectionWizard';
export const KEYCHAIN_TEXTS = Object.freeze({
  title: 'Mot de passe non enregistré',
  lead: "Vantrel n'a pas réussi à ranger le mot de passe de votre messagerie dans son coffre chiffré.",
  missingTitle: 'Saisir à nouveau le mot de passe',
  missingLead: 'Le mot de passe de cette messagerie manque. Saisissez-le pour terminer l’enregistrement.',
  personalSkip: 'Enregistrer sans la messagerie',
  personalHint: 'Les informations de votre école seront enregistrées. Vos identifiants de messagerie, eux, resteront ceux d\'avant.',
  schoolSkip: 'Enregistrer sans la boîte école',
  schoolHint: "Le reste sera enregistré. Les réglages de la boîte école, eux, resteront ceux d'avant.",
});
export const RETRY_NOTICE = 'Le serveur de messagerie a enfin répondu';
const PREFILL_KEYS = ['account_academy', 'account_email', 'mail_nominative_email', 'school_box_path', 'school_email', 'school_rne',
  'school_name', 'school_city', 'school_postal_code', 'school_address', 'school_phone', 'school_department', 'mailbox_layout',
  'school_account_email', 'imap_host'];
const HOST = /^(?![.-])[A-Za-z0-9.-]{3,254}$/;
const SCHOOL_ROOT = '__ECOLE__';

const errorText = (err) => String(err?.message ?? err);
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// ---- what plugs in ----------------------------------------------------------------------

const defaultContent = {
  // A step's markup and binding: {html(state), bind(body, wizard) → unbind}.
  steps: {},
  personalTest: async () => ({ ok: false, error: 'Test de connexion indisponible' }),
  schoolTest: async () => ({ ok: false, error: 'Test de connexion indisponible' }),
  probeFolder: async () => ({ ok: false, error: 'Test de connexion indisponible' }),
  // The academy's layout from the catalogue: "unifiee", "separee", "inconnu".
  academyLayout: async (slug) => academyBySlug(slug)?.mailLayout ?? 'inconnu',
  reportLayout: async () => {},
};
const defaults = () => ({
  invoke: (cmd, args) => invokeCommand(cmd, args),
  service: (name) => service(name),
  readSettings: async (keys) => {
    const answer = await apiGet('api.php', { action: 'settings_get', keys });
    if (!answer?.ok) throw new Error(answer?.error ?? 'lecture refusée');
    return answer.items ?? {};
  },
  writeSetting: async (key, value) => {
    const db = await initDb();
    await setSetting(db, key, value);
    clearSettingCache(key);
  },
  track: (name, value, options) => trackAppEvent(name, value, options),
  appVersion: () => getAppVersion(),
  keychainPause: 400,
  layoutWaitMs: 2500,
  retryDelays: undefined,
  content: defaultContent,
});
let deps = defaults();
let retry = createVerdictRetry({ onProbeFailed: (err) => log.info('onboarding.retry', 'sonde en échec', { error: errorText(err) }) });

/** Replaces the native door, the settings, the step contents and tests (tests); no argument restores them. */
export function configureConnectionWizard(overrides) {
  const content = overrides?.content ? { ...defaultContent, ...overrides.content } : undefined;
  deps = overrides ? { ...deps, ...overrides, ...(content ? { content } : {}) } : defaults();
  retry.stop();
  retry = createVerdictRetry({ delays: deps.retryDelays, onProbeFailed: (err) => log.info('onboarding.retry', 'sonde en échec', { error: errorText(err) }) });
}

// ---- state ------------------------------------------------------------------------------

const PERSONAL_FIELDS = {
  email: '', appPassword: '', mailSystem: '', personalMailTechnology: '', personalPasswordType: '', personalMailAdvancedOpen: false,
  manualLogin: '', loginUsed: '', testStatus: null, testError: '', testAttempts: 0, authRefusedEverywhere: false,
  imapHostUsed: '', imapPortUsed: null, smtpHostUsed: '', smtpPortUsed: null, smtpSecurityUsed: '', loginOkNoBox: false,
  loginOkEndpoint: null, nominativeSkipped: false,
};
const ACADEMY_FIELDS = {
  academy: '', academyLayout: '', academyLayoutSlug: '', academyLoginFormat: '', academySchoolLoginFormat: '', academyMailProfile: null,
  academyPersonalMailSystem: '', academySchoolMailSystem: '',
};
const SCHOOL_FIELDS = {
  mailboxLayout: '', schoolModeChoice: '', schoolBoxDetected: false, schoolConnectionConfirmed: false, schoolBoxOrigin: '',
  schoolFolderChoices: [], schoolRefused: false,
  schoolAccountEmail: '', schoolAccountPassword: '', schoolMailSystemChoice: '', schoolMailTechnology: '', schoolPasswordType: '',
  schoolMailAdvancedOpen: false, schoolManualLogin: '', schoolLoginUsed: '', schoolTestStatus: null, schoolTestError: '',
  schoolTestAttempts: 0, schoolAuthRefusedEverywhere: false, schoolImapHostUsed: '', schoolImapPortUsed: null,
  schoolSmtpHostUsed: '', schoolSmtpPortUsed: null, schoolSmtpSecurityUsed: '',
  folderPickerOpen: false, folderPickerPhase: 'root', folderPickerRoot: '', folderPickerFilter: '', folderPickerBox: '',
  folderPickerEmail: '', folderPickerEmailDetected: '', folderPickerError: '', folderPickerDiagnostic: null,
};
const FLOW_FIELDS = { premierBranchement: false, serverAnsweredAfterRetry: false, authRefusals: 0, previousAcademy: '' };

function resetConnectionFields() {
  Object.assign(ob, structuredClone(PERSONAL_FIELDS), structuredClone(ACADEMY_FIELDS), structuredClone(SCHOOL_FIELDS), { ...FLOW_FIELDS });
  ob.step = 0;
  ob.navDirection = null;
}

/** The step list of the academy's layout and of the chosen one. */
export function onboardingSteps(s = ob) {
  const list = [STEPS.email, STEPS.zimbra];
  if (s.academyLayout === 'inconnu') list.push(STEPS.schoolMode);
  if (s.mailboxLayout === 'separee') list.push(STEPS.schoolCreds);
  list.push(STEPS.school);
  return list;
}
const steps = () => onboardingSteps();
const step = () => steps()[ob.step] ?? steps()[0];
export const stepIndex = (id) => steps().findIndex((s) => s.id === id);

// ---- slugs ------------------------------------------------------------------------------

const slug = (name, options) => (ob.premierBranchement ? trackOnboardingSlug(name, options) : false);

// ---- the frame --------------------------------------------------------------------------

let frame = null;
let unbindStep = null;
let stopReminder = null;
let lastTest = null;
let finishing = false;

export const frameElements = () => frame;
export const isWizardOpen = () => Boolean(frame);

function openFrame() {
  const modal = createModal({
    id: FRAME_ID, title: 'Brancher ma messagerie', icon: 'mail', width: '1160px', confirmClose: false, minimizable: false,
    isWizard: true, onClose: () => { if (frame?.modal === modal) leaveWizard({ fromFrame: true }); },
  });
  const doc = modal.body.ownerDocument;
  const back = doc.createElement('button');
  back.type = 'button';
  back.className = 'btn';
  back.id = 'mcwBack';
  back.textContent = 'Retour';
  const next = doc.createElement('button');
  next.type = 'button';
  next.className = 'btn primary';
  next.id = 'mcwNext';
  next.textContent = 'Continuer →';
  const bar = doc.createElement('ol');
  bar.className = 'mcw-steps';
  modal.foot.append(back, next);
  modal.head.after(bar);
  back.addEventListener('click', () => goBack());
  next.addEventListener('click', () => { goForward(); });
  frame = { modal, body: modal.body, back, next, bar, overlay: modal.overlay };
  return frame;
}

/** Closes the frame without the leaving rules (the first run opening, a finish). */
export function closeFrame() {
  if (!frame) return;
  const { modal } = frame;
  frame = null;
  unbindStep?.();
  unbindStep = null;
  modal.close();
  modal.overlay.remove();
}

function syncBar() {
  if (!frame) return;
  frame.bar.innerHTML = steps().map((s, i) => `<li class="mcw-step${i === ob.step ? ' is-current' : ''}${i < ob.step ? ' is-done' : ''}" data-step="${esc(s.id)}">${esc(s.title)}</li>`).join('');
}

function stepValid(id = step().id) {
  switch (id) {
    case 'email': return isPlainAcademicAddress(ob.email);
    case 'schoolMode': return Boolean(ob.schoolModeChoice);
    case 'zimbra': {
      const min = ob.personalPasswordType === 'application' ? 8 : 1;
      const loginOk = !ob.authRefusedEverywhere || ob.mailSystem === 'nationale' || Boolean(ob.manualLogin.trim());
      return ob.appPassword.length >= min && loginOk;
    }
    case 'schoolCreds': {
      const min = ob.schoolPasswordType === 'application' ? 8 : 1;
      const loginOk = !ob.schoolAuthRefusedEverywhere || ob.schoolMailSystemChoice === 'nationale' || Boolean(ob.schoolManualLogin.trim());
      return isPlainAcademicAddress(ob.schoolAccountEmail) && ob.schoolAccountPassword.length >= min && loginOk;
    }
    case 'school': {
      const tested = ob.mailboxLayout === 'separee' ? ob.schoolTestStatus === 'ok' : ob.testStatus === 'ok';
      return tested && Object.keys(schoolIdentityErrors(identityOf(ob), { required: FIRST_RUN_REQUIRED })).length === 0;
    }
    default: return true;
  }
}
export const isStepValid = stepValid;

const relevantTestStatus = () => (ob.mailboxLayout === 'separee' ? ob.schoolTestStatus : ob.testStatus);

function nextLabel(id) {
  if (id === 'zimbra' && ob.testStatus === 'error' && !ob.loginOkNoBox && (!ob.authRefusedEverywhere || ob.typedLoginFailed)) return 'Réessayer →';
  if (id === 'schoolCreds' && ob.schoolTestStatus === 'error') return 'Réessayer →';
  if (id === 'schoolCreds') return 'Connecter ma boîte école';
  if (ob.step === steps().length - 1) return 'Ouvrir mes mails →';
  return 'Continuer →';
}

export function renderFoot() {
  if (!frame) return;
  const id = step().id;
  const { back, next } = frame;
  back.hidden = ob.step === 0 || ob.folderPickerOpen;
  const status = relevantTestStatus();
  next.hidden = (id === 'school' && (status === 'loading' || status === 'error')) || id === 'zimbra'
    || (id === 'schoolCreds' && ob.schoolBoxDetected && Boolean(ob.schoolBoxPath)) || ob.folderPickerOpen;
  if (!finishing) {
    next.textContent = nextLabel(id);
    next.disabled = !stepValid(id);
  }
  const verify = frame.body.querySelector('#onbVerifyCode');
  if (verify) verify.disabled = !stepValid('zimbra') || ob.testStatus === 'loading';
}

const TRUST_PANEL = `<aside class="mcw-trust"><h3>Connexion directe et protégée</h3><p>Votre mot de passe ne passe jamais par Vantrel.</p>
  <p class="mcw-trust__figure"><span>Cet ordinateur</span> — <span>chiffré</span> — <span>Votre académie</span></p>
  <p>Vantrel se connecte depuis cet ordinateur au serveur de votre académie, comme un logiciel de messagerie. Vous pouvez le déconnecter dans les réglages.</p></aside>`;

export function renderBody() {
  if (!frame) return;
  syncBar();
  unbindStep?.();
  unbindStep = null;
  const id = step().id;
  const content = deps.content.steps[id];
  const inner = content?.html ? content.html(ob) : `<div class="mcw-step-content" data-step="${esc(id)}"><h2>${esc(step().title)}</h2></div>`;
  const single = ['email', 'schoolMode', 'schoolCreds'].includes(id) || (id === 'zimbra' && !ob.folderPickerOpen && ob.mailSystem === 'academique');
  const layout = id === 'school' ? 'mcw-single' : single ? 'mcw-password' : 'mcw-split';
  const notice = ob.serverAnsweredAfterRetry
    ? `<div class="mcw-retry-notice" role="status"><strong>${RETRY_NOTICE}\u00a0!</strong> <span>Vantrel a continué d'essayer après la fermeture de cette fenêtre. Voici sa réponse.</span></div>` : '';
  const aside = layout === 'mcw-split' ? (content?.aside ? content.aside(ob) : TRUST_PANEL) : '';
  frame.body.innerHTML = `${notice}<div class="${layout}" data-step="${esc(id)}"><div class="mcw-main">${inner}</div>${aside}</div>`;
  if (content?.bind) unbindStep = content.bind(frame.body, api) ?? null;
}

export function renderAll() {
  renderBody();
  renderFoot();
}

// ---- opening ----------------------------------------------------------------------------

function applyPrefill(items) {
  const text = (k) => String(items?.[k] ?? '').trim();
  ob.academy = text('account_academy') || defaultAcademy().slug;
  const imap = text('imap_host');
  const academy = academyBySlug(ob.academy);
  ob.mailSystem = imap && imap === NATIONAL_SERVERS.imapHost ? 'nationale' : imap && academy?.historical?.imapHost === imap ? 'academique' : '';
  const personal = text('mail_nominative_email') || text('account_email');
  ob.email = isPersonalAcademicAddress(personal) ? personal : '';
  ob.schoolBoxPath = text('school_box_path');
  ob.schoolEmail = text('school_email');
  ob.schoolRne = text('school_rne');
  ob.schoolName = text('school_name');
  ob.schoolCity = text('school_city');
  ob.schoolPostalCode = text('school_postal_code');
  ob.schoolAddress = text('school_address');
  ob.schoolPhone = text('school_phone');
  ob.schoolDepartment = text('school_department');
  ob.mailboxLayout = text('mailbox_layout') === 'separee' ? 'separee' : '';
  ob.schoolAccountEmail = text('school_account_email');
}

function wizardContext() {
  return { inOnboarding: true, stepTitle: step()?.title ?? '', screen: '', email: String(ob.email ?? '').trim(), schoolName: String(ob.schoolName ?? '').trim() };
}
export const wizardHelpContext = wizardContext;

/** Opens the wizard; `source` names where it was opened from. */
export async function launchConnectionWizard({ source } = {}) {
  retry.stop();
  resetConnectionFields();
  try {
    applyPrefill(await deps.readSettings(PREFILL_KEYS));
  } catch (err) {
    log.warn('onboarding.reconnect', 'prefill failed', { error: errorText(err) });
    ob.academy = ob.academy || defaultAcademy().slug;
  }
  ob.reconnectMode = true;
  try {
    const configured = deps.service('isMailConfigured');
    ob.premierBranchement = !(configured ? await configured({ identity: 'nominative' }) : false);
  } catch {
    ob.premierBranchement = true;
  }
  ob.mailSystem = '';
  slug('mer_messagerie_ouverte');
  if (REPORTED_SOURCES.includes(source)) slug(`assistant_depuis_${source}`, { repeatable: true });
  showWizard();
  return true;
}

function showWizard() {
  const { isOverlayOpen, hideOnboarding } = onboardingFrame;
  if (isOverlayOpen?.()) hideOnboarding?.();
  closeFrame();
  openFrame();
  stopReminder = startHelpBuoyReminder(frame.overlay, { isActive: () => Boolean(frame) });
  setHelpContextProvider(wizardContext);
  flashHelpBuoyLabel();
  setAppRootHidden(true);
  renderAll();
}

// The first run's overlay, given by onboarding.js (which imports this module).
const onboardingFrame = { isOverlayOpen: null, hideOnboarding: null };
export function attachFirstRun(parts) {
  Object.assign(onboardingFrame, parts);
}

// ---- tests ------------------------------------------------------------------------------

function applyVerdict(kind, verdict) {
  const school = kind === 'school';
  const key = (name) => (school ? `school${name}` : name.charAt(0).toLowerCase() + name.slice(1));
  ob[key('TestStatus')] = verdict?.ok ? 'ok' : 'error';
  ob[key('TestError')] = verdict?.ok ? '' : String(verdict?.error ?? '');
  ob[key('TestAttempts')] += 1;
  if (verdict?.login) ob[school ? 'schoolLoginUsed' : 'loginUsed'] = verdict.login;
  const ep = verdict?.endpoint ?? {};
  ob[school ? 'schoolImapHostUsed' : 'imapHostUsed'] = ep.imapHost ?? '';
  ob[school ? 'schoolImapPortUsed' : 'imapPortUsed'] = ep.imapPort ?? null;
  ob[school ? 'schoolSmtpHostUsed' : 'smtpHostUsed'] = ep.smtpHost ?? '';
  ob[school ? 'schoolSmtpPortUsed' : 'smtpPortUsed'] = ep.smtpPort ?? null;
  ob[school ? 'schoolSmtpSecurityUsed' : 'smtpSecurityUsed'] = ep.smtpSecurity ?? '';
  ob[school ? 'schoolAuthRefusedEverywhere' : 'authRefusedEverywhere'] = Boolean(verdict?.authRefusedEverywhere);
  if (!school) {
    ob.loginOkNoBox = Boolean(verdict?.loginOkNoBox);
    if (verdict?.schoolBox) {
      ob.schoolBoxPath = verdict.schoolBox;
      ob.schoolBoxDetected = true;
    }
    if (Array.isArray(verdict?.folders)) ob.schoolFolderChoices = verdict.folders;
    if (verdict?.ok && ob.schoolBoxPath) ob.schoolConnectionConfirmed = true;
    if (!verdict?.ok && ob.manualLogin.trim()) ob.typedLoginFailed = true;
  }
  if (ob.premierBranchement) trackConnectionVerdict(verdict, { school });
}

async function runTest(kind) {
  const school = kind === 'school';
  const statusKey = school ? 'schoolTestStatus' : 'testStatus';
  if (ob[statusKey] === 'ok') return true;
  ob[statusKey] = 'loading';
  slug(school ? 'conn_ecole_test_lance' : 'conn_test_lance', { repeatable: true });
  const at = ob.step;
  const run = () => (school ? deps.content.schoolTest(ob) : deps.content.personalTest(ob, { allowMissingSchoolBox: true }));
  lastTest = { kind, stepId: step().id, run: () => (school ? deps.content.schoolTest(ob) : deps.content.personalTest(ob, { allowMissingSchoolBox: true, diagnoseSchoolBox: false })) };
  renderFoot();
  let verdict;
  try {
    verdict = await run();
  } catch (err) {
    verdict = { ok: false, error: errorText(err) };
  }
  if (!frame) {
    ob[statusKey] = verdict?.ok ? 'ok' : 'error';
    ob.lastVerdict = verdict;
    return false;
  }
  ob.lastVerdict = verdict;
  applyVerdict(kind, verdict);
  renderAll();
  return Boolean(verdict?.ok) && ob.step === at;
}
export const runPersonalTest = () => runTest('personal');
export const runSchoolTest = () => runTest('school');

// ---- navigation -------------------------------------------------------------------------

async function resolveLayout(academySlug, { force } = {}) {
  const changed = ob.previousAcademy && ob.previousAcademy !== academySlug;
  if (changed) {
    Object.assign(ob, { mailSystem: '', personalMailTechnology: '', schoolMailSystemChoice: '', schoolMailTechnology: '' });
  }
  ob.academy = academySlug;
  ob.previousAcademy = academySlug;
  if (force) {
    ob.academyLayout = force;
    ob.mailboxLayout = force;
    return force;
  }
  if (ob.academyLayout && !changed) return ob.academyLayout;
  let layout = 'inconnu';
  try {
    layout = await Promise.race([Promise.resolve(deps.content.academyLayout(academySlug)), pause(deps.layoutWaitMs).then(() => null)])
      ?? academyBySlug(academySlug)?.mailLayout ?? 'inconnu';
  } catch {
    layout = academyBySlug(academySlug)?.mailLayout ?? 'inconnu';
  }
  if (!['unifiee', 'separee', 'inconnu'].includes(layout)) layout = 'inconnu';
  ob.academyLayout = layout;
  if (layout !== 'inconnu' && !ob.mailboxLayout) ob.mailboxLayout = layout;
  if (ob.premierBranchement) {
    trackAcademyLayout(layout);
    trackAcademy(academySlug);
  }
  return layout;
}

function moveTo(index, direction = 'forward') {
  ob.step = Math.max(0, Math.min(index, steps().length - 1));
  ob.navDirection = direction;
  renderAll();
}

export async function goForward() {
  if (!frame || finishing) return false;
  const id = step().id;
  if (!stepValid(id)) return false;
  if (id === 'email') {
    let version = '';
    try { version = await deps.appVersion(); } catch { version = ''; }
    Promise.resolve(deps.track('app_email_entered', version, { email: ob.email, uai: schoolAddressUai(ob.schoolEmail) || schoolAddressUai(ob.email) })).catch(() => {});
    await resolveLayout(academyFromEmail(ob.email)?.slug ?? ob.academy);
  }
  if (id === 'email' || id === 'zimbra') ob.nominativeSkipped = false;
  if (id === 'schoolMode') slug(`mode_ecole_${ob.schoolModeChoice}`);
  if (id === 'zimbra' && !(await runPersonalTest())) return false;
  if (id === 'schoolCreds') {
    if (ob.nominativeSkipped) await resolveLayout(academyFromEmail(ob.schoolAccountEmail)?.slug ?? ob.academy, { force: 'separee' });
    if (!(await runSchoolTest())) return false;
  }
  const list = steps();
  const index = list.findIndex((s) => s.id === id);
  if (index < list.length - 1) {
    moveTo(index + 1);
    return true;
  }
  if (ob.mailboxLayout !== 'separee' && !ob.nominativeSkipped && !(ob.schoolConnectionConfirmed && ob.schoolBoxPath) && !ob.schoolRefused) {
    setNoSchoolBox();
  }
  return finishMailConnection();
}

export function goBack() {
  if (!frame) return;
  const id = step().id;
  if (id === 'schoolCreds' && ob.nominativeSkipped) return moveTo(stepIndex('zimbra'), 'back');
  if (ob.step > 0) moveTo(ob.step - 1, 'back');
  return undefined;
}

export function backToStep(id) {
  const i = stepIndex(id);
  if (i >= 0) moveTo(i, 'back');
}

// ---- branches ---------------------------------------------------------------------------

function setNoSchoolBox() {
  Object.assign(ob, { mailboxLayout: 'unifiee', schoolBoxPath: '', schoolEmail: '', schoolBoxOrigin: 'aucune', schoolConnectionConfirmed: false, schoolRefused: true });
  slug('sans_boite_ecole');
}

export const branches = {
  /** "Je n’utilise que la boîte de l’école". */
  async onlySchoolBox() {
    await resolveLayout(academyFromEmail(ob.email)?.slug ?? ob.academy, { force: 'separee' });
    Object.assign(ob, { nominativeSkipped: true, appPassword: '', testStatus: null, testError: '', schoolBoxPath: '', schoolBoxDetected: false });
    slug('sans_boite_nominative');
    moveTo(stepIndex('schoolCreds'));
  },
  /** The school step's switch to a separate school account. */
  switchToSeparate() {
    Object.assign(ob, { mailboxLayout: 'separee', schoolModeChoice: 'separee', testStatus: 'ok' });
    slug('mode_ecole_separee');
    moveTo(stepIndex('schoolCreds'));
  },
  /** The school-credentials step's "use the unified access". */
  useUnified() {
    Object.assign(ob, { schoolConnectionConfirmed: true, mailboxLayout: 'unifiee', schoolModeChoice: 'unifiee', schoolTestStatus: null, schoolTestError: '' });
    slug('mode_ecole_unifiee');
    moveTo(stepIndex('school'));
  },
  /** Continue without the school box. */
  withoutSchoolBox() {
    if (ob.nominativeSkipped) return leaveWizard();
    setNoSchoolBox();
    moveTo(stepIndex('school'));
    return undefined;
  },
  openFolderChoice() {
    Object.assign(ob, { folderPickerOpen: true, folderPickerPhase: 'root', folderPickerError: '', folderPickerFilter: '' });
    slug('boite_ecole_manuelle_ouverte');
    renderAll();
  },
  askInbox(root) {
    Object.assign(ob, { folderPickerRoot: root, folderPickerPhase: 'inbox' });
    slug('boite_ecole_reception');
    renderAll();
  },
  async chooseFolder(box) {
    Object.assign(ob, { folderPickerBox: box, folderPickerPhase: 'probing', folderPickerError: '' });
    renderAll();
    let answer;
    try {
      answer = await deps.content.probeFolder(ob, box);
    } catch (err) {
      answer = { ok: false, error: errorText(err) };
    }
    if (!answer?.ok) {
      Object.assign(ob, { folderPickerPhase: 'root', folderPickerError: String(answer?.error ?? '') });
      slug('echec_dossier_ecole');
    } else {
      Object.assign(ob, { folderPickerPhase: 'address', folderPickerEmailDetected: String(answer.schoolEmail ?? ''), folderPickerEmail: String(answer.schoolEmail ?? '') });
      slug('boite_ecole_adresse');
    }
    renderAll();
  },
  confirmFolder({ withoutAddress = false } = {}) {
    if (!withoutAddress && !isPlainAcademicAddress(ob.folderPickerEmail)) return false;
    Object.assign(ob, {
      schoolBoxPath: ob.folderPickerBox, schoolEmail: withoutAddress ? '' : ob.folderPickerEmail.trim(), schoolBoxOrigin: 'manuel',
      mailboxLayout: 'unifiee', schoolConnectionConfirmed: true, folderPickerOpen: false,
    });
    slug(withoutAddress ? 'boite_ecole_sans_adresse' : 'boite_ecole_manuelle');
    moveTo(stepIndex('school'));
    return true;
  },
  cancelFolderChoice() {
    ob.folderPickerOpen = false;
    renderAll();
  },
  restartFolderChoice() {
    Object.assign(ob, { folderPickerPhase: 'root', folderPickerRoot: '', folderPickerBox: '', folderPickerError: '' });
    renderAll();
  },
  /** A new password after a successful test cancels it. */
  typePassword(kind, value) {
    if (kind === 'school') {
      ob.schoolAccountPassword = value;
      if (ob.schoolTestStatus === 'ok') ob.schoolTestStatus = null;
    } else {
      ob.appPassword = value;
      if (ob.testStatus === 'ok') {
        ob.testStatus = null;
        ob.schoolConnectionConfirmed = false;
      }
    }
    renderFoot();
  },
};

// What the step contents use to drive the frame.
export const api = {
  state: ob, renderAll, renderBody, renderFoot, backToStep, stepIndex, goForward, goBack, branches,
  runPersonalTest, runSchoolTest,
  setNextLabel: (label) => { if (frame) frame.next.textContent = String(label ?? ''); },
  setNavVisible: (prev, next) => { if (frame) { frame.back.hidden = !prev; frame.next.hidden = !next; } },
};

// ---- the credential store ---------------------------------------------------------------

async function storePassword(account, password) {
  await deps.invoke('cmd_keychain_set', { account, password });
}

function keychainScreen({ missing, reason, skipLabel, hint }) {
  const tips = missing ? `<p>${esc(KEYCHAIN_TEXTS.missingLead)}</p><label class="field"><span class="field__label">Mot de passe de la messagerie</span><input class="input" type="password" id="mcwKeychainPassword" autocomplete="off"></label>`
    : `<p>${esc(KEYCHAIN_TEXTS.lead)}</p>${reason ? `<p class="mcw-keychain__reason">${esc(reason)}</p>` : ''}
      <ul class="mcw-keychain__tips"><li>Le mot de passe n'a pas été conservé en clair.</li><li>Vérifiez l'espace libre sur le disque.</li>
      <li>Un dossier synchronisé ou un antivirus peut bloquer l'écriture.</li></ul>`;
  return `<section class="mcw-keychain" role="alert"><span class="mcw-keychain__icon" aria-hidden="true">⚠</span>
    <h2>${esc(missing ? KEYCHAIN_TEXTS.missingTitle : KEYCHAIN_TEXTS.title)}</h2>${tips}
    <p class="mcw-keychain__actions"><button type="button" class="btn primary" id="mcwKeychainRetry"${missing ? ' disabled' : ''}>Réessayer</button>
    <button type="button" class="btn" id="mcwKeychainSkip">${esc(skipLabel)}</button></p><p class="field__hint">${esc(hint)}</p></section>`;
}

/** Stores one password (one more try after 400 ms); otherwise asks to retry or skip. Answers whether it was stored. */
export async function askKeychainRetry(account, password, { skipLabel, hint }) {
  let secret = password;
  for (;;) {
    let failure = null;
    if (secret) {
      try {
        await storePassword(account, secret);
        return true;
      } catch (err) {
        log.warn('onboarding.keychain', 'rangement du mot de passe refusé, nouvel essai', { error: errorText(err) });
        await pause(deps.keychainPause);
        try {
          await storePassword(account, secret);
          return true;
        } catch (again) {
          failure = again;
          log.error('onboarding.keychain', new Error('magasin de secrets indisponible — mot de passe NON enregistré (aucun repli en clair)'), { error: errorText(again) });
        }
      }
    }
    const answer = await new Promise((resolve) => {
      if (!frame) return resolve({ skip: true });
      frame.back.hidden = true;
      frame.next.hidden = true;
      frame.body.innerHTML = keychainScreen({ missing: !secret, reason: failure ? errorText(failure) : '', skipLabel, hint });
      const field = frame.body.querySelector('#mcwKeychainPassword');
      const retryBtn = frame.body.querySelector('#mcwKeychainRetry');
      field?.addEventListener('input', () => { retryBtn.disabled = !field.value; });
      retryBtn.addEventListener('click', () => resolve({ skip: false, password: field?.value || secret }));
      frame.body.querySelector('#mcwKeychainSkip').addEventListener('click', () => resolve({ skip: true }));
    });
    if (answer.skip) return false;
    secret = answer.password;
  }
}

// ---- finishing --------------------------------------------------------------------------

async function pushAccountConfig(opts, warnText) {
  try {
    await deps.invoke('set_account_config', { opts });
  } catch (err) {
    log.warn('onboarding.reconnect', warnText, { error: errorText(err) });
  }
}

/** Stores what the wizard found, then closes it and starts the mail. */
export async function finishMailConnection() {
  if (finishing || !frame) return false;
  finishing = true;
  frame.next.disabled = true;
  frame.next.textContent = 'Enregistrement…';
  const put = deps.writeSetting;
  try {
    const academy = academyBySlug(ob.academy) ?? defaultAcademy();
    let personalStored = false;
    let schoolStored = false;
    if (!ob.nominativeSkipped) {
      const endpoints = {
        imapHost: ob.imapHostUsed || NATIONAL_SERVERS.imapHost, imapPort: ob.imapPortUsed ?? NATIONAL_SERVERS.imapPort,
        smtpHost: ob.smtpHostUsed || NATIONAL_SERVERS.smtpHost, smtpPort: ob.smtpPortUsed ?? NATIONAL_SERVERS.smtpPort,
        smtpSecurity: ob.smtpSecurityUsed || NATIONAL_SERVERS.smtpSecurity,
      };
      await put('account_academy', academy.slug);
      await put('imap_host', endpoints.imapHost);
      await put('imap_port', String(endpoints.imapPort));
      await put('smtp_host', endpoints.smtpHost);
      await put('smtp_port', String(endpoints.smtpPort));
      await put('smtp_security', endpoints.smtpSecurity);
      await pushAccountConfig({ ...endpoints, emailDomain: academy.emailDomain }, 'set_account_config failed');
      const login = ob.loginUsed || ob.email.trim();
      personalStored = await askKeychainRetry(login, ob.appPassword, { skipLabel: KEYCHAIN_TEXTS.personalSkip, hint: KEYCHAIN_TEXTS.personalHint });
      if (personalStored) {
        await put('imap_password_in_keychain', '1');
        await put('mail_nominative_email', ob.email.trim());
        await put('account_imap_user', login);
        globalThis.window?.dispatchEvent(new globalThis.window.CustomEvent('vantrel:messagerie-branchee'));
      }
    }
    let previousLayout = '';
    try {
      const items = await deps.readSettings(['mailbox_layout']);
      previousLayout = ['separee', 'unifiee'].includes(items?.mailbox_layout) ? items.mailbox_layout : '';
    } catch {
      previousLayout = '';
    }
    await put('mailbox_layout', ob.mailboxLayout === 'separee' ? 'separee' : 'unifiee');
    if (ob.mailboxLayout === 'separee') {
      const hostsOk = HOST.test(ob.schoolImapHostUsed) && HOST.test(ob.schoolSmtpHostUsed);
      if (!hostsOk) {
        log.error('onboarding.school', new Error('endpoint école invalide'));
      } else {
        const schoolLogin = ob.schoolLoginUsed || ob.schoolAccountEmail.trim();
        const security = ob.schoolSmtpSecurityUsed === 'ssl' ? 'ssl' : 'starttls';
        await put('school_imap_host', ob.schoolImapHostUsed);
        await put('school_imap_port', String(ob.schoolImapPortUsed ?? 993));
        await put('school_smtp_host', ob.schoolSmtpHostUsed);
        await put('school_smtp_port', String(ob.schoolSmtpPortUsed ?? 587));
        await put('school_smtp_security', security);
        schoolStored = await askKeychainRetry(schoolLogin, ob.schoolAccountPassword, { skipLabel: KEYCHAIN_TEXTS.schoolSkip, hint: KEYCHAIN_TEXTS.schoolHint });
        if (schoolStored) {
          await put('school_account_email', schoolLogin);
          await put('school_box_path', `${SCHOOL_ROOT}/INBOX`);
          await put('school_email', ob.schoolAccountEmail.trim());
          await pushAccountConfig({
            imapHost: ob.schoolImapHostUsed, imapPort: ob.schoolImapPortUsed ?? 993, smtpHost: ob.schoolSmtpHostUsed,
            smtpPort: ob.schoolSmtpPortUsed ?? 587, smtpSecurity: security, emailDomain: academy.emailDomain, login: schoolLogin,
          }, 'configuration du compte école non transmise');
          if (ob.nominativeSkipped) {
            await put('account_academy', academy.slug);
            await put('send_identity_default', 'school');
          }
          if (!ob.nominativeSkipped && previousLayout === 'unifiee') Promise.resolve(deps.content.reportLayout(academy.slug, 'separee')).catch(() => {});
        }
      }
    } else {
      await put('school_box_path', ob.schoolBoxPath);
      await put('school_email', ob.schoolEmail);
      if (previousLayout === 'separee' && personalStored && ob.schoolBoxPath) Promise.resolve(deps.content.reportLayout(academy.slug, 'unifiee')).catch(() => {});
    }
    await saveSchoolIdentity(identityOf(ob), {
      write: async (map) => { for (const [k, v] of Object.entries(map)) await put(k, v); },
      boxPath: ob.schoolBoxPath, department: ob.schoolDepartment, schoolEmail: ob.schoolEmail,
    });
    const first = ob.premierBranchement;
    const twoBoxes = personalStored && (schoolStored || Boolean(ob.schoolBoxPath));
    finishing = false;
    closeWizardFrame();
    ob.reconnectMode = false;
    ob.premierBranchement = false;
    if (personalStored || schoolStored) {
      if (first) {
        Promise.resolve(playArrival({ twoBoxes }))
          .catch((err) => log.warn('mail.connection-arrival', 'Animation post-connexion indisponible', { error: errorText(err) }));
      }
      afterConnected({ accounts: [ob.email, ob.schoolAccountEmail].filter(Boolean) });
    }
    return true;
  } catch (err) {
    finishing = false;
    log.error('onboarding.reconnect', err, { detail: 'finish failed' });
    toastError('Une erreur est survenue. Réessayez.', err, { scope: 'onboarding' });
    renderAll();
    return false;
  }
}

function afterConnected({ accounts }) {
  const call = (name, ...args) => {
    const fn = deps.service(name);
    return fn ? Promise.resolve().then(() => fn(...args)) : Promise.resolve();
  };
  call('triggerBackupNow').catch((err) => log.warn('onboarding.reconnect', 'amorçage sauvegarde impossible', { error: errorText(err) }));
  call('clearAuthFailureNotices', accounts).catch(() => {});
  call('startPeriodicSync').catch((err) => log.warn('onboarding.reconnect', '1re synchro post-connexion échouée (non bloquant)', { error: errorText(err) }));
}

// ---- leaving ----------------------------------------------------------------------------

function closeWizardFrame() {
  closeFrame();
  stopReminder?.();
  stopReminder = null;
  stopHelpBuoyReminder();
  setHelpContextProvider(null);
  Promise.resolve(restoreAfterBrowser('onboarding')).catch(() => {});
  setAppRootHidden(false);
}

/** The close of the frame: arms the re-probe when the server was silent, then closes. */
export function leaveWizard({ fromFrame = false } = {}) {
  const status = relevantTestStatus();
  const verdict = ob.lastVerdict;
  const armed = lastTest && (status === 'loading' || (status === 'error' && isRetryableVerdict(verdict)));
  const first = ob.premierBranchement;
  if (armed) {
    log.info('onboarding.retry', "serveur muet à l'abandon : réessai de fond armé");
    const remembered = lastTest;
    retry.start(remembered.run, (answer) => onLateVerdict(remembered, answer, first));
  } else {
    lastTest = null;
  }
  if (fromFrame) frame = null;
  closeWizardFrame();
  ob.reconnectMode = false;
}

function onLateVerdict(remembered, verdict, first) {
  if (frame || onboardingFrame.isOverlayOpen?.()) return;
  ob.reconnectMode = true;
  ob.premierBranchement = first;
  ob.serverAnsweredAfterRetry = true;
  const at = stepIndex(remembered.stepId);
  ob.step = at >= 0 ? at : 0;
  showWizard();
  applyVerdict(remembered.kind, verdict);
  ob.lastVerdict = verdict;
  if (verdict?.ok && (remembered.stepId === 'zimbra' || remembered.stepId === 'schoolCreds')) {
    ob.step = Math.min(ob.step + 1, steps().length - 1);
  }
  renderAll();
}

export function stopVerdictRetry() {
  retry.stop();
}
export const isVerdictRetryRunning = () => retry.isRunning();

// ---- the browser beside the application -------------------------------------------------

let placement = null;

/** Opens an address in the browser and asks the shell to place it beside the application. */
export async function openBesideApp(address, scope = 'onboarding') {
  try {
    await deps.invoke('plugin:opener|open_url', { url: address });
  } catch (err) {
    log.warn(scope, 'openUrl failed, repli plugin-shell', { error: errorText(err) });
    try {
      await deps.invoke('plugin:shell|open', { path: address });
    } catch (again) {
      log.error(scope, again);
      globalThis.window?.open(address, '_blank', 'noopener,noreferrer');
    }
  }
  placement = (async () => {
    try {
      const items = await deps.readSettings(['window_placement_enabled']);
      if (items?.window_placement_enabled === '0') return false;
      return (await deps.invoke('place_browser_beside_app', {})) === 'placed';
    } catch (err) {
      if (!isCommandMissing(err)) log.warn(scope, 'placement des fenêtres sans effet', { error: errorText(err) });
      return false;
    }
  })();
  return placement;
}

/** Waits for the placement asked, and puts the application's frame back when one happened. */
export async function restoreAfterBrowser(scope = 'onboarding') {
  if (!placement) return false;
  const placed = await placement;
  placement = null;
  if (!placed) return false;
  try {
    return Boolean(await deps.invoke('restore_app_window_frame', {}));
  } catch (err) {
    if (!isCommandMissing(err)) log.warn(scope, 'placement des fenêtres sans effet', { error: errorText(err) });
    return false;
  }
}

// ---- the arrival of the first mails -----------------------------------------------------

export const ARRIVAL = Object.freeze({ startAfterSyncMs: 1200, latestStartMs: 12000, rowStepMs: 140, rowMaxMs: 1400, switchMs: 2100, tileMs: 1100, endMs: 6500 });

/** Shows the mails tab and lets the first rows arrive one after the other; resolves when it ends. */
export function playArrival({ twoBoxes = false, doc = globalThis.document } = {}) {
  const win = doc.defaultView;
  win.dispatchEvent(new win.CustomEvent('vantrel:open-mails'));
  doc.dispatchEvent(new win.CustomEvent('mail:updated', { detail: { folder: '__INBOX_ALL__' } }));
  if (prefersReducedMotion()) return Promise.resolve('reduced');
  return new Promise((resolve) => {
    const root = doc.querySelector('.app');
    const hidden = [];
    const hide = (selector) => {
      const el = doc.querySelector(selector);
      if (el) { el.classList.add('is-arrival-hidden'); hidden.push(el); }
      return el;
    };
    root?.classList.add('is-awaiting-mails');
    const boxSwitch = twoBoxes ? hide('.folder-rail .mailbox-switch') : null;
    const tile = hide('.folder-rail .all-inboxes-tile');
    const list = doc.getElementById('mailList');
    let skeleton = null;
    if (list && !list.children.length) {
      skeleton = doc.createElement('div');
      skeleton.className = 'skeleton mail-arrival-wait';
      skeleton.setAttribute('role', 'status');
      skeleton.textContent = 'Vos mails arrivent…';
      list.append(skeleton);
    }
    const timers = [];
    let started = false;
    let ended = false;
    const end = () => {
      if (ended) return;
      ended = true;
      for (const t of timers) clearTimeout(t);
      for (const el of hidden) el.classList.remove('is-arrival-hidden', 'is-arrival-reveal');
      root?.classList.remove('is-awaiting-mails');
      skeleton?.remove();
      for (const [target, name] of inputs) target.removeEventListener(name, end, true);
      doc.removeEventListener('mail:sync-status', onStatus);
      observer?.disconnect();
      resolve('done');
    };
    const reveal = (el) => { if (el) { el.classList.remove('is-arrival-hidden'); el.classList.add('is-arrival-reveal'); } };
    const start = () => {
      if (started || ended) return;
      started = true;
      skeleton?.remove();
      const rows = [...(list?.querySelectorAll('.mail-row') ?? [])];
      rows.forEach((row, i) => {
        row.classList.add('is-arrival-row');
        row.style.setProperty('--arrival-delay', `${Math.min(i * ARRIVAL.rowStepMs, ARRIVAL.rowMaxMs)}ms`);
      });
      timers.push(setTimeout(() => reveal(boxSwitch), ARRIVAL.switchMs));
      timers.push(setTimeout(() => reveal(tile), ARRIVAL.switchMs + ARRIVAL.tileMs));
      timers.push(setTimeout(end, ARRIVAL.endMs));
    };
    const onStatus = (e) => {
      const status = e.detail?.status;
      if (status === 'error') end();
      else if (status === 'ok' || status === 'done') timers.push(setTimeout(start, ARRIVAL.startAfterSyncMs));
    };
    const inputs = [[doc, 'pointerdown'], [doc, 'click'], [doc, 'wheel'], [doc, 'keydown']];
    for (const [target, name] of inputs) target.addEventListener(name, end, true);
    doc.addEventListener('mail:sync-status', onStatus);
    doc.addEventListener('visibilitychange', () => { if (doc.hidden) end(); }, { once: true });
    const observer = list ? new win.MutationObserver(() => { if (list.querySelector('.mail-row')) start(); }) : null;
    observer?.observe(list, { childList: true, subtree: true });
    timers.push(setTimeout(start, ARRIVAL.latestStartMs));
  });
}
