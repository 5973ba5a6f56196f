// The support request "J’ai besoin d’aide": a description, how to be called back, the
// context and the redacted journal of the application, sent to the product's web service.
// An unsent request is kept in the page's storage until it is accepted; sending it again
// unchanged reuses its request id, so the service never records it twice.
import { setting } from '../../core/db/client.js';
import { log, redactExtra, redactForLog } from '../../core/log/index.js';
import { productServiceUrl, POST_CONTENT_TYPE } from '../../core/productService.js';
import { relayFetch } from '../../core/relayFetch.js';
import { state } from '../../core/state.js';
import { getInstallId } from '../../core/usage/analytics.js';
import { createModal, esc, flashButtonSuccess, toast, toastError, wireEnterSubmit } from '../kit/index.js';
import { trackOnboardingSlug } from '../../features/onboarding/usageSlugs.js';

export const SUPPORT_DRAFT_KEY = 'vantrel.support.draft.v1';
export const SUBMIT_TIMEOUT_MS = 10000;
export const MESSAGE_MIN = 10;
export const MESSAGE_MAX = 4500;
export const TEXTS = Object.freeze({
  noContact: 'Choisissez au moins un moyen de contact pour envoyer votre demande.',
  length: 'Merci de décrire le problème en 10 à 4 500 caractères.',
  email: 'Merci d’indiquer une adresse mail valide pour être recontacté.',
  phone: 'Merci d’indiquer un numéro de téléphone à dix chiffres.',
  unknown: 'Envoi non confirmé : votre demande est peut-être bien arrivée. Votre message est conservé, vous pouvez réessayer.',
  failed: 'Impossible d’envoyer la demande. Vérifiez votre connexion et réessayez.',
  kept: 'Votre message non envoyé a été conservé : relisez-le puis envoyez-le.',
});
const JOURNAL_ENTRIES = 100;

// ---- pure parts -------------------------------------------------------------------------

/** The number as ten digits when it is a French one ("+33 6…", "0033…", nine digits), else what remains. */
export function normalizeFrenchPhone(value) {
  let digits = String(value ?? '').replace(/[\s().-]/g, '');
  if (digits.startsWith('+33')) digits = digits.slice(3);
  else if (digits.startsWith('0033')) digits = digits.slice(4);
  else if (digits.startsWith('33') && digits.length === 11) digits = digits.slice(2);
  if (/^[1-9]\d{8}$/.test(digits)) digits = `0${digits}`;
  return digits;
}
export const isValidFrenchPhone = (normalized) => /^0[1-9]\d{8}$/.test(String(normalized ?? ''));
const isContactAddress = (value) => {
  const text = String(value ?? '').trim();
  return text.length <= 255 && /^[^@\s]+@[^@\s]+\.[^@\s]+$/.test(text);
};

/** "École : …" then "Étape en cours : …" or "Écran ouvert : …", when present. */
export function contextLines(context = {}) {
  const lines = [];
  const school = String(context.schoolName ?? '').trim();
  if (school) lines.push(`École : ${school}`);
  const step = String(context.stepTitle ?? '').trim();
  const screen = String(context.screen ?? '').trim();
  if (step) lines.push(`Étape en cours : ${step}`);
  else if (screen) lines.push(`Écran ouvert : ${screen}`);
  return lines;
}
export const isOnboardingRequest = (context = {}) => context.inOnboarding !== false && Boolean(String(context.stepTitle ?? '').trim());

let requestCounter = 0;
/** A random UUID, or the time and a counter where the platform has none. */
export function newRequestId(cryptoImpl = globalThis.crypto) {
  if (typeof cryptoImpl?.randomUUID === 'function') return cryptoImpl.randomUUID();
  requestCounter += 1;
  const time = (Date.now() >>> 0).toString(16).padStart(8, '0').slice(-8);
  return `${time}-0000-4000-8000-${requestCounter.toString(16).padStart(12, '0')}`;
}

function recordLine(record) {
  let text = `${record.context} — ${record.message}`;
  if (record.extra) {
    const extra = redactExtra(record.extra).replace(/\s*\n\s*/g, '; ');
    if (extra) text += ` ${extra}`;
  }
  if (record.err) text += ` ${record.err.name ?? 'Error'}: ${record.err.message ?? ''}`;
  return `[${record.ts}] ${String(record.level).toUpperCase()} ${text}`;
}

/** The redacted journal of the last 100 records, with its header. */
export function buildDiagnosticLog(version, { logger = log, now = new Date() } = {}) {
  const records = logger.tail(JOURNAL_ENTRIES);
  const lines = [
    "Vantrel — journal d'application", `Date : ${now.toISOString()}`, `Version : ${version || '?'}`,
    `Entrées : ${records.length}`, 'Journal expurgé automatiquement (identités, adresses, chemins, valeurs SQL).', '',
    ...records.map(recordLine),
  ];
  return redactForLog(lines.join('\n'), Number.MAX_SAFE_INTEGER);
}

// ---- the unsent request -----------------------------------------------------------------

const storage = () => {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
};

/** The kept request, when it parses, has v 1 and a text message; else null. */
export function readSupportDraft() {
  try {
    const raw = storage()?.getItem(SUPPORT_DRAFT_KEY);
    if (!raw) return null;
    const draft = JSON.parse(raw);
    return draft && draft.v === 1 && typeof draft.message === 'string' ? draft : null;
  } catch {
    return null;
  }
}
function writeDraft(draft) {
  try {
    if (draft) storage()?.setItem(SUPPORT_DRAFT_KEY, JSON.stringify(draft));
    else storage()?.removeItem(SUPPORT_DRAFT_KEY);
  } catch {
    // a full or refused storage keeps nothing
  }
}

// ---- sending ----------------------------------------------------------------------------

const errorText = (err) => String(err?.message ?? err);

/** Posts the report; answers {ok, outcome, duplicate?, error?}; never throws. */
export async function submitSupportReport(body, { fetchImpl = relayFetch } = {}) {
  const url = productServiceUrl('supportSubmit');
  if (!url) return { ok: false, outcome: 'not_attempted', error: 'service indisponible' };
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), SUBMIT_TIMEOUT_MS);
  let response;
  try {
    response = await fetchImpl(url, {
      method: 'POST', headers: { 'Content-Type': POST_CONTENT_TYPE }, body: JSON.stringify(body), signal: controller.signal,
    }, undefined, { schoolId: null, accountId: null });
  } catch (err) {
    clearTimeout(timer);
    const outcome = err?.operation?.effect === 'not_attempted' ? 'not_attempted' : 'unknown';
    return { ok: false, outcome, error: errorText(err) };
  }
  let data = null;
  try {
    data = JSON.parse(await response.text());
  } catch {
    data = null;
  } finally {
    clearTimeout(timer);
  }
  const status = Number(response.status);
  if (status >= 200 && status <= 299 && data?.ok === true) {
    return data.duplicate === true ? { ok: true, outcome: 'accepted', duplicate: true } : { ok: true, outcome: 'accepted' };
  }
  if (data?.ok === false && typeof data.error === 'string' && status >= 400) return { ok: false, outcome: 'rejected', error: data.error };
  return { ok: false, outcome: 'unknown', error: `HTTP ${status}` };
}

/** The body of the report, keys in the service's order. */
export function reportBody({ message, contextLines: lines = [], byEmail, byPhone, email, phone, diagnosticLog, appVersion, os, installId, requestId }) {
  const address = String(email ?? '').trim();
  return {
    kind: byPhone ? 'rappel' : 'bug',
    contact_by_email: Boolean(byEmail),
    contact_by_phone: Boolean(byPhone),
    email: isContactAddress(address) ? address : '',
    phone: byPhone ? normalizeFrenchPhone(phone) : '',
    message: [String(message ?? '').trim(), ...lines].join('\n\n'),
    diagnostic_log: diagnosticLog,
    app_version: appVersion || '?',
    os: os || '?',
    install_id: installId || '',
    request_id: requestId,
  };
}

// ---- the dialog -------------------------------------------------------------------------

const MODAL_ID = 'ep-support-modal';
const frenchCount = (n) => n.toLocaleString('fr-FR').replace(/\s/g, '\u202f');

function bodyHtml({ lines, restored, journal }) {
  const context = lines.length
    ? `<section class="support-context"><h3>Contexte joint à votre demande</h3><p id="supportContext">${esc(lines.join(' · '))}</p></section>` : '';
  return `
  <div class="field support-message">
    <label class="field__label" for="supportMessage">Que se passe-t-il ?</label>
    <textarea class="input" id="supportMessage" rows="9" required minlength="${MESSAGE_MIN}" maxlength="${MESSAGE_MAX}"></textarea>
    <span class="field__hint">Dites-nous ce que vous faisiez, ce qui se produit et le résultat attendu.</span>
    <span class="field__hint">Sans mot de passe ni données d’élèves. <span id="supportCounter">0 / 4 500</span></span>
    ${restored ? `<p class="support-kept" id="supportKept">${esc(TEXTS.kept)}</p>` : ''}
  </div>
  ${context}
  <section class="support-contact">
    <h3>Pour vous recontacter</h3>
    <p class="field__hint">Choisissez le mail, le téléphone ou les deux.</p>
    <label class="choice-card"><input type="checkbox" id="supportByEmail" checked><span><strong>Par mail</strong> Une réponse à votre adresse</span></label>
    <div class="field" id="supportEmailField"><label class="field__label" for="supportEmail">Votre adresse mail</label>
      <input class="input" id="supportEmail" type="email" maxlength="255" placeholder="prenom.nom@ac-exemple.fr"></div>
    <label class="choice-card"><input type="checkbox" id="supportByPhone"><span><strong>Par téléphone</strong> Un échange de vive voix</span></label>
    <div class="field" id="supportPhoneField"><label class="field__label" for="supportPhone">Votre numéro de téléphone</label>
      <input class="input" id="supportPhone" type="tel" inputmode="tel" maxlength="30" placeholder="06 12 34 56 78"></div>
    <p class="field__hint">Choisissez au moins un moyen de contact pour que nous puissions vous répondre.</p>
  </section>
  <p class="support-error" id="supportError" role="alert" hidden></p>
  <details class="support-journal" id="supportJournal">
    <summary><strong>Un diagnostic pour mieux vous aider</strong> <span>Le journal technique est joint, les données personnelles sont masquées.</span> <span id="supportJournalAction">Voir le journal</span></summary>
    <p>Les 100 derniers événements de l’application sont expurgés automatiquement avant l’envoi.</p>
    <pre id="supportJournalText">${esc(journal)}</pre>
  </details>`;
}

async function readVersion() {
  try {
    return String((await setting('app_version')) ?? '').trim() || '?';
  } catch {
    return '?';
  }
}

/** Opens the support dialog; answers its modal handle. */
export async function reportProblem(helpContext) {
  let context = helpContext;
  if (!context) {
    try {
      const { resolveHelpContext } = await import('../../features/help/helpBuoy.js');
      context = await resolveHelpContext();
    } catch {
      context = {};
    }
  }
  context = context ?? {};
  const version = await readVersion();
  const lines = contextLines(context);
  const journal = buildDiagnosticLog(version);
  const draft = readSupportDraft();
  let intent = draft?.intent && typeof draft.intent.requestId === 'string' ? { ...draft.intent } : null;
  let sending = false;

  const modal = createModal({
    id: MODAL_ID, title: 'J’ai besoin d’aide', icon: 'lifebuoy', subtitle: 'Un problème, une question ? Prenons le temps de le résoudre.',
    width: '880px', className: 'support-modal ep-modal--spacious', backdrop: 'inert', confirmClose: true, minimizable: false,
  });
  modal.overlay.classList.add('ep-modal-overlay--top');
  modal.body.innerHTML = bodyHtml({ lines, restored: Boolean(draft), journal });
  const doc = modal.body.ownerDocument;
  modal.foot.innerHTML = `<span class="support-foot-note">Envoi direct à l’équipe Vantrel</span>
    <button type="button" class="btn" id="supportCancel">Annuler</button>
    <button type="button" class="btn primary" id="supportSend">Envoyer ma demande</button>`;
  const $ = (id) => doc.getElementById(id);
  const message = $('supportMessage');
  const byEmail = $('supportByEmail');
  const byPhone = $('supportByPhone');
  const email = $('supportEmail');
  const phone = $('supportPhone');
  const errorLine = $('supportError');
  const send = $('supportSend');
  const cancel = $('supportCancel');
  const counter = $('supportCounter');

  email.value = String(context.email ?? '').trim() || String(state.accountEmail ?? '').trim();
  if (draft) {
    message.value = draft.message;
    byEmail.checked = draft.contactByEmail !== false;
    byPhone.checked = draft.contactByPhone === true;
    if (String(draft.email ?? '')) email.value = String(draft.email);
    phone.value = String(draft.phone ?? '');
  }

  const clearMarks = () => {
    errorLine.hidden = true;
    errorLine.textContent = '';
    for (const el of [message, email, phone, byEmail]) el.classList.remove('ep-invalid');
  };
  const sync = () => {
    for (const [box, field, input] of [[byEmail, $('supportEmailField'), email], [byPhone, $('supportPhoneField'), phone]]) {
      field.hidden = !box.checked;
      input.disabled = !box.checked;
      input.required = box.checked;
    }
    send.disabled = sending || (!byEmail.checked && !byPhone.checked);
    counter.textContent = `${frenchCount(message.value.length)} / 4 500`;
  };
  const store = () => {
    if (!message.value.trim() && !intent) return writeDraft(null);
    writeDraft({ v: 1, message: message.value, contactByEmail: byEmail.checked, contactByPhone: byPhone.checked, email: email.value, phone: phone.value, intent });
  };
  const fail = (text, field) => {
    errorLine.textContent = text;
    errorLine.hidden = false;
    field.classList.add('ep-invalid');
    field.focus();
  };

  async function submit() {
    if (sending) return;
    clearMarks();
    if (!byEmail.checked && !byPhone.checked) return fail(TEXTS.noContact, byEmail);
    const description = message.value.trim();
    if (description.length < MESSAGE_MIN || description.length > MESSAGE_MAX) return fail(TEXTS.length, message);
    const address = email.value.trim();
    if (byEmail.checked && !isContactAddress(address)) return fail(TEXTS.email, email);
    const number = normalizeFrenchPhone(phone.value);
    if (byPhone.checked && !isValidFrenchPhone(number)) return fail(TEXTS.phone, phone);
    const fingerprint = JSON.stringify([byEmail.checked, byPhone.checked, address, number, description]);
    if (!intent || intent.fingerprint !== fingerprint) intent = { requestId: newRequestId(), fingerprint };
    store();
    sending = true;
    sync();
    const label = send.textContent;
    send.textContent = 'Envoi…';
    cancel.disabled = true;
    let installId = '';
    try {
      installId = (await getInstallId()) || '';
    } catch {
      installId = '';
    }
    const result = await submitSupportReport(reportBody({
      message: description, contextLines: lines, byEmail: byEmail.checked, byPhone: byPhone.checked, email: address,
      phone: phone.value, diagnosticLog: journal, appVersion: version, os: globalThis.navigator?.platform, installId, requestId: intent.requestId,
    }));
    const release = () => {
      sending = false;
      send.textContent = label;
      cancel.disabled = false;
      sync();
    };
    if (result.outcome === 'accepted') {
      const phoneChosen = byPhone.checked;
      const emailChosen = byEmail.checked;
      intent = null;
      writeDraft(null);
      if (isOnboardingRequest(context) && (phoneChosen || emailChosen)) {
        try {
          trackOnboardingSlug(phoneChosen ? 'aide_rappel' : 'aide_mail');
        } catch (err) {
          log.warn('support.track', 'mesure d’aide indisponible', { error: errorText(err) });
        }
      }
      await flashButtonSuccess(send);
      modal.close();
      const how = phoneChosen && emailChosen ? 'par mail ou par téléphone' : phoneChosen ? 'par téléphone' : 'par mail';
      toast.success(`Demande envoyée. Nous vous recontacterons ${how}.`);
      return;
    }
    release();
    if (result.outcome === 'unknown') {
      log.warn('support.submit', 'envoi non confirmé', { error: result.error });
      toast.warn(TEXTS.unknown);
    } else {
      toastError(TEXTS.failed, result.error, { scope: 'support.submit' });
    }
  }

  modal.body.addEventListener('input', () => { clearMarks(); sync(); store(); });
  modal.body.addEventListener('change', () => { sync(); store(); });
  const journalBox = $('supportJournal');
  journalBox.addEventListener('toggle', () => { $('supportJournalAction').textContent = journalBox.open ? 'Masquer le journal' : 'Voir le journal'; });
  send.addEventListener('click', () => { submit(); });
  cancel.addEventListener('click', () => modal.requestClose());
  wireEnterSubmit(modal.body, () => send.click());
  sync();
  setTimeout(() => message.focus(), 40);
  modal.submit = submit;
  return modal;
}
