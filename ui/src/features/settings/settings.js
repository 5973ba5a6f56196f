// The settings frame: opening (in the centre, or as a modal above another window), the
// values loaded once, the section panels, and one save routine for every form section that
// validates, writes in one call, reports its status and tells the other screens.
import { apiGet, apiPost } from '../../core/api/index.js';
import { invokeCommand } from '../../core/commands.js';
import { log } from '../../core/log/index.js';
import { state } from '../../core/state.js';
import { createModal, isModalOpen, loadDelightsSetting, toast, toastError } from '../../shared/kit/index.js';
import { creerEnregistrementAutomatique, libelleDEnregistrement } from '../shell/fullFrame/autosave.js';
import { ecranPleinCadreOuvert } from '../shell/fullFrame/screenStack.js';
import { callService, service } from '../shell/services.js';
import { SETTINGS_SECTIONS, resolveSettingsSectionId, settingsSection } from './sections.js';
import { bindAide, aideHtml } from './sections/aide.js';
import { bindDirection, directionHtml } from './sections/direction.js';
import { bindDonnees, donneesHtml } from './sections/donnees.js';
import { bindGeneral, collectGeneral, generalHtml, mirrorDeadline } from './sections/general.js';
import { bindIdentite, deducedAcademy, identiteHtml } from './sections/identite.js';
import { bindMessagerie, collectMessagerie, messagerieHtml } from './sections/messagerie.js';
import { bindSecurite, securiteHtml } from '../schools/securityPanel.js';

export const LOADED_KEYS = Object.freeze([
  'account_email', 'mail_nominative_email', 'account_imap_user', 'mailbox_layout', 'school_account_email',
  'school_imap_host', 'school_imap_port', 'school_smtp_host', 'school_smtp_port', 'school_smtp_security',
  'school_email', 'send_identity_default', 'sender_name_nominative', 'sender_name_school', 'signature_nominative',
  'signature_school', 'school_box_path', 'same_signature', 'account_academy', 'imap_host', 'imap_port', 'smtp_host',
  'smtp_port', 'smtp_security', 'unsubscribe_subject', 'unsubscribe_body', 'absence_ack_body', 'convocation_subject',
  'convocation_body', 'mail_quarantine_enabled', 'mail_quarantine_digest_enabled',
  'mail_quarantine_mailcleaner_enabled', 'mail_body_preload_enabled', 'mail_quick_reply_enabled',
  'cc_colleagues_on_class_mail', 'mail_new_as_todo', 'mail_sound_enabled', 'delights_enabled',
  'delights_sound_enabled', 'window_placement_enabled', 'open_pdf_in_app', 'task_default_deadline_days',
  'mairie_domain', 'director_name', 'director_sex', 'director_signature', 'school_days', 'school_hours', 'school_rne',
  'school_name', 'school_city', 'school_postal_code', 'school_address', 'school_phone', 'school_department',
]);
export const AUTOSAVE_PANELS = Object.freeze(['compte', 'messagerie', 'signatures', 'modeles', 'identite', 'semaine', 'direction', 'general']);
export const ACCOUNT_CONFIG_KEYS = Object.freeze(['imap_host', 'imap_port', 'smtp_host', 'smtp_port', 'smtp_security',
  'school_imap_host', 'school_imap_port', 'school_smtp_host', 'school_smtp_port', 'school_smtp_security', 'account_academy']);
export const PORT_MESSAGE = `Port invalide (${1} à ${65535}).`;
export const SAVE_FAILED_OFFLINE = 'Enregistrement impossible. Vérifiez votre connexion et réessayez.';
export const SAVE_FAILED = 'Enregistrement impossible. Réessayez.';
export const STATUS_IDLE = 'Vos modifications s’enregistrent automatiquement.';
const AUTOSAVE_PAUSE_MS = 1200;
const DEFAULT_ACADEMY = 'creteil';

const errorText = (err) => String(err?.message ?? err);

// The academy catalogue, when the area that owns it is there: [{slug, label, emailDomain}].
async function academies() {
  try {
    const list = await callService('academyCatalog');
    return Array.isArray(list) ? list : [];
  } catch (err) {
    log.warn('settings.open', 'catalogue des académies indisponible', { error: errorText(err) });
    return [];
  }
}

// What each section of this area puts in its panel and binds; the others stay empty until
// their own area provides them.
const SECTION_CONTENT = {
  messagerie: { html: messagerieHtml, bind: (panel) => bindMessagerie(panel) },
  identite: { html: identiteHtml, bind: (panel, ctx) => bindIdentite(panel, ctx) },
  direction: { html: directionHtml, bind: (panel, ctx) => bindDirection(panel, ctx) },
  general: { html: generalHtml, bind: (panel) => bindGeneral(panel) },
  donnees: { html: donneesHtml, bind: (panel) => bindDonnees(panel) },
  aide: { html: aideHtml, bind: (panel, ctx) => bindAide(panel, ctx) },
  securite: { html: securiteHtml, bind: (panel) => bindSecurite(panel) },
};

/** Reads the settings shown by the sections; an unreadable table gives empty values. */
async function loadSettings() {
  try {
    const answer = await apiGet('api.php', { action: 'settings_get', keys: [...LOADED_KEYS] });
    if (!answer?.ok) throw new Error(answer?.error ?? 'lecture refusée');
    return Object.fromEntries(LOADED_KEYS.map((k) => [k, String(answer.items?.[k] ?? '')]));
  } catch (err) {
    log.error('settings.open', err, { detail: 'load settings failed' });
    return {};
  }
}

const toPort = (value, fallback) => {
  const n = Number.parseInt(String(value ?? ''), 10);
  return Number.isFinite(n) ? n : fallback;
};

// Pushes the nominative mailbox's servers to the native side (and the school mailbox's with
// separate mailboxes); a refusal is only logged.
async function pushAccountConfig(record, catalogue) {
  const academy = catalogue.find((a) => a.slug === record.account_academy) ?? catalogue.find((a) => a.slug === DEFAULT_ACADEMY);
  const emailDomain = academy?.emailDomain ?? '';
  const opts = (prefix) => ({
    imapHost: record[`${prefix}imap_host`] ?? '',
    imapPort: toPort(record[`${prefix}imap_port`], 993),
    smtpHost: record[`${prefix}smtp_host`] ?? '',
    smtpPort: toPort(record[`${prefix}smtp_port`], 587),
    smtpSecurity: record[`${prefix}smtp_security`] || 'starttls',
    emailDomain,
  });
  try {
    await invokeCommand('set_account_config', { opts: opts('') });
    const schoolLogin = String(record.school_account_email ?? '').trim();
    if (record.mailbox_layout === 'separee' && schoolLogin) {
      await invokeCommand('set_account_config', { opts: { ...opts('school_'), login: schoolLogin } });
    }
  } catch (err) {
    log.warn('settings.mail', 'set_account_config failed', { error: errorText(err) });
  }
}

// The connection state at the top of the mailbox section.
async function showMailState(panel) {
  if (!panel) return;
  const line = panel.ownerDocument.createElement('p');
  line.className = 'settings-help settings-mail-state';
  line.id = 'settingsMailState';
  panel.prepend(line);
  try {
    const check = service('isMailConfigured');
    if (!check) throw new Error('vérification de la messagerie absente');
    line.textContent = (await check()) ? 'Messagerie configurée' : 'Messagerie à brancher';
  } catch (err) {
    line.textContent = 'État de la connexion indisponible.';
    log.info('settings.open', 'état de la messagerie inconnu', { error: errorText(err) });
  }
}

/**
 * Builds the settings in the host the factory returns for {tabs, activeTab, onTabChange,
 * beforeClose}; answers the view, or null when the factory answered nothing.
 */
export async function mountSettingsView(sectionId, factory) {
  const active = resolveSettingsSectionId(sectionId) ?? 'compte';
  const school = state.schoolBoxPath;
  const [loaded, catalogue] = await Promise.all([loadSettings(), academies()]);
  const view = { school, loaded, catalogue, host: null, binders: {}, autosave: null, flush: null };
  const flush = () => flushSettings(view);
  view.flush = flush;
  const host = await factory({
    tabs: SETTINGS_SECTIONS.map((s) => ({ ...s })),
    activeTab: active,
    onTabChange: () => flush(),
    beforeClose: async () => {
      await flush();
      return true;
    },
  });
  if (!host) return null;
  view.host = host;
  if (host.foot) host.foot.hidden = true;
  const ctx = {
    loaded,
    academies: catalogue,
    beforeReplay: async () => {
      await flush();
      if (!host.isWorkspace) await host.close();
    },
  };
  for (const section of SETTINGS_SECTIONS) {
    const content = SECTION_CONTENT[section.id];
    const panel = host.getPanel(section.id);
    if (!content || !panel) continue;
    panel.innerHTML = content.html(loaded, ctx);
  }
  for (const section of SETTINGS_SECTIONS) {
    const content = SECTION_CONTENT[section.id];
    const panel = host.getPanel(section.id);
    if (!content || !panel) continue;
    try {
      view.binders[section.id] = content.bind(panel, ctx) ?? {};
    } catch (err) {
      log.error('settings.open', err, { section: section.id });
    }
  }
  showMailState(host.getPanel('compte'));
  const setStatus = (text) => host.setStatus?.(text);
  view.autosave = creerEnregistrementAutomatique({
    pause: AUTOSAVE_PAUSE_MS,
    ecrire: async () => {
      setStatus(libelleDEnregistrement({ nom: 'en-cours' }));
      reportSaveStatus(view, await saveSettings(view));
    },
    surErreur: (err) => {
      log.error('settings.save', err);
      setStatus(libelleDEnregistrement({ nom: 'echec' }));
    },
  });
  for (const id of AUTOSAVE_PANELS) {
    const panel = host.getPanel(id);
    if (!panel) continue;
    panel.addEventListener('input', () => view.autosave.surFrappe());
    panel.addEventListener('change', () => view.autosave.maintenant());
    panel.addEventListener('click', (event) => {
      if (event.target.closest?.('[data-cmd]')) view.autosave.surFrappe();
    });
  }
  return view;
}

function differs(items, loaded) {
  return Object.entries(items).some(([k, v]) => String(v ?? '') !== String(loaded[k] ?? ''));
}

/** The save of every form section: answers {ok, toFix}. */
export async function saveSettings(view) {
  const { loaded } = view;
  if (state.schoolBoxPath !== view.school) return { ok: false, toFix: [] };
  const root = view.host?.overlay ?? globalThis.document;
  const toFix = [];
  const identity = view.binders.identite;
  if (identity?.validate && !identity.validate()) toFix.push('identite');
  const mailbox = view.binders.compte;
  if (mailbox?.portsValid && !mailbox.portsValid()) toFix.push('compte');
  await identity?.ready;
  const items = {
    ...collectMessagerie(root),
    ...(identity?.collect?.() ?? {}),
    ...(view.binders.direction?.collect?.() ?? {}),
    ...collectGeneral(root),
  };
  const deduced = deducedAcademy(loaded, view.catalogue);
  if (deduced) items.account_academy = deduced.slug;
  if (!differs(items, loaded)) return { ok: true, toFix };
  let answer;
  try {
    answer = await apiPost('api.php', { action: 'settings_set', items });
  } catch (err) {
    log.error('settings.save', err);
    toastError(SAVE_FAILED_OFFLINE, err, { scope: 'settings' });
    return { ok: false, toFix };
  }
  if (state.schoolBoxPath !== view.school) return { ok: false, toFix };
  if (!answer?.ok) {
    log.error('settings.save', new Error(answer?.error ?? 'écriture refusée'));
    toast.error(SAVE_FAILED);
    return { ok: false, toFix };
  }
  const before = { ...loaded };
  const changed = Object.keys(items).filter((k) => String(items[k] ?? '') !== String(before[k] ?? ''));
  mirrorDeadline(items.task_default_deadline_days);
  await loadDelightsSetting().catch((err) => log.warn('settings.save', 'petites attentions non relues', { error: errorText(err) }));
  state.mairieDomain = items.mairie_domain ?? state.mairieDomain;
  if (items.mail_quarantine_mailcleaner_enabled === '1' && before.mail_quarantine_mailcleaner_enabled !== '1') {
    try {
      await callService('ensureQuarantineFolder');
    } catch (err) {
      log.warn('settings.quarantine', 'ensureQuarantineFolder failed', { error: errorText(err) });
    }
  }
  Object.assign(loaded, Object.fromEntries(Object.entries(items).map(([k, v]) => [k, String(v ?? '')])));
  if (changed.some((k) => ACCOUNT_CONFIG_KEYS.includes(k))) await pushAccountConfig(loaded, view.catalogue);
  const detail = {
    academyChanged: String(before.account_academy ?? '') !== String(loaded.account_academy ?? ''),
    schoolDaysChanged: Object.hasOwn(items, 'school_days') && String(before.school_days ?? '') !== String(items.school_days),
    schoolHoursChanged: Object.hasOwn(items, 'school_hours') && String(before.school_hours ?? '') !== String(items.school_hours),
  };
  globalThis.document?.dispatchEvent(new globalThis.CustomEvent('settings:updated', { detail }));
  return { ok: true, toFix };
}

/** The status line of a save result. */
export function saveStatusText({ ok, toFix = [] }, at = new Date()) {
  if (!ok) return libelleDEnregistrement({ nom: 'echec' });
  let text = libelleDEnregistrement({ nom: 'enregistre', a: at });
  if (toFix.length) {
    text += `, sauf ${toFix.map((id) => settingsSection(id)?.label ?? id).join(', ')} : une saisie est à corriger.`;
    if (toFix.includes('compte')) text += ` ${PORT_MESSAGE}`;
  }
  return text;
}

export function reportSaveStatus(view, result) {
  const text = saveStatusText(result);
  if (view.host?.setStatus) view.host.setStatus(text);
  else if (result.ok && result.toFix?.length) toast.error(text);
}

/** Waits for the list editors of other areas, then for every pending save. */
export async function flushSettings(view) {
  await Promise.allSettled((view.listFlushes ?? []).map((fn) => Promise.resolve().then(fn)));
  await view.autosave?.vider();
}

// ---- Opening ---------------------------------------------------------------------------------

const modalState = { generation: 0, modal: null };

async function openSettingsModal(sectionId) {
  const generation = ++modalState.generation;
  const school = state.schoolBoxPath;
  if (modalState.modal) {
    const closed = await modalState.modal.requestClose();
    if (!closed) return false;
  }
  if (generation !== modalState.generation || school !== state.schoolBoxPath) return false;
  const view = await mountSettingsView(sectionId, ({ tabs, activeTab, onTabChange, beforeClose }) => {
    if (generation !== modalState.generation || school !== state.schoolBoxPath) return null;
    const modal = createModal({
      id: 'settingsOverlay',
      title: 'Réglages',
      layout: 'sidebar',
      width: '860px',
      className: 'settings-modal',
      backdrop: 'inert',
      tabs,
      activeTab,
      onTabChange: (id) => {
        state.settingsSection = id;
        onTabChange(id);
      },
      beforeClose,
      onClose: () => {
        if (modalState.modal?.modal === modal) modalState.modal = null;
      },
    });
    const host = {
      overlay: modal.overlay,
      isWorkspace: false,
      getPanel: (id) => modal.getPanel(id),
      switchTab: (id) => modal.switchTab(id),
      close: () => modal.close(),
      foot: modal.foot,
    };
    modalState.modal = { modal, requestClose: () => modal.requestClose() };
    return host;
  });
  return view !== null;
}

/** Opens the settings on a section: in the centre when it can, else as a modal. */
export async function openSettings(sectionId = 'compte') {
  const doc = globalThis.document;
  const inCentre = doc.querySelector('section.settings-workspace#settingsOverlay') || (!ecranPleinCadreOuvert() && !isModalOpen());
  if (inCentre) {
    const detail = { section: sectionId, navigation: null };
    globalThis.window.dispatchEvent(new globalThis.CustomEvent('vantrel:open-settings', { detail }));
    if (detail.navigation) return detail.navigation;
  }
  return openSettingsModal(sectionId);
}
