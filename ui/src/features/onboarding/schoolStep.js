// The school step of the first run: the directory search, the card of the chosen school,
// the form typed by hand, and the directory look-up of a UAI that fills the empty fields.
import { log } from '../../core/log/index.js';
import { esc } from '../../shared/kit/index.js';
import { createDirectorySearch, lookupSchoolRecord, narrowResults } from './directory.js';
import { formatPhone, isPersonalAcademicAddress, isValidUai, normalizeUai, schoolAddressFor, schoolAddressUai } from './loginFormats.js';
import { FIRST_RUN_REQUIRED, schoolIdentityErrors } from './schoolIdentity.js';
import { DIRECTORY_FIELDS, identityOf, ob } from './state.js';
import { trackSchoolSelection } from './usageSlugs.js';

export const SEARCH_TEXTS = Object.freeze({
  loading: 'Recherche en cours…',
  skeleton: 'Recherche de votre école dans l’annuaire',
  empty: 'Aucune école ne correspond. Essayez le nom seul, ou ajoutez votre commune.',
  failed: "L'annuaire est momentanément injoignable. Vous pouvez saisir votre école à la main juste en dessous.",
});
export const HINT_TEXTS = Object.freeze({
  loading: "Recherche de votre école dans l'annuaire…",
  unreachable: "La recherche dans l'annuaire n'a pas abouti : retapez le numéro pour réessayer, ou continuez en remplissant la fiche vous-même.",
});

let search = createDirectorySearch();
let hooks = { refreshFoot: () => {}, body: () => null };
let activeOption = -1;

/** The frame's refreshers (the overlay installs them). */
export function configureSchoolStep(overrides) {
  hooks = { ...hooks, ...overrides };
}
/** A fresh search with its own cache (tests). */
export function resetDirectorySearch(options) {
  search.cancel();
  search = createDirectorySearch(options);
}

export const schoolErrors = () => schoolIdentityErrors(identityOf(ob), { required: FIRST_RUN_REQUIRED, schoolEmail: ob.schoolEmail });
export const isSchoolStepValid = () => Object.keys(schoolErrors()).length === 0;

const text = (v) => String(v ?? '');
const validUai = () => isValidUai(normalizeUai(ob.schoolRne));

// ---- markup -----------------------------------------------------------------------------

function cardHtml() {
  const place = [ob.schoolPostalCode, ob.schoolCity].filter(Boolean).join(' ');
  const fallback = ob.annuaireStatus === 'done' && ob.annuaireSource === 'cache'
    ? '<p class="onb-school-fallback">Fiche de secours, l\'annuaire officiel n\'a pas répondu. Vérifiez-la.</p>' : '';
  return `<div class="onb-school-card" id="onbSchoolCard" tabindex="-1">
    <p class="onb-school-card__tag">École sélectionnée</p>
    <p class="onb-school-card__name">${esc(ob.schoolName || 'Votre école')}</p>
    ${[ob.schoolAddress, place, ob.schoolPhone, ob.schoolEmail].filter(Boolean).map((line) => `<p>${esc(line)}</p>`).join('\n')}
    ${fallback}
    <p class="onb-school-card__links"><button type="button" class="link" data-onb="not-mine">Ce n'est pas mon école</button>
    <button type="button" class="link" data-onb="correct">Corriger ces informations</button></p>
  </div>`;
}

function resultsHtml() {
  const items = ob.schoolResults.map((r, i) => `<li role="option" id="onbSchoolOption${i}" class="onb-search-option${i === activeOption ? ' is-active' : ''}" aria-selected="${i === activeOption}" data-index="${i}">
    <strong>${esc(r.name)}</strong> <span>${esc([r.postalCode, r.city].filter(Boolean).join(' '))}</span></li>`).join('');
  return `${items}<li role="option" class="onb-search-option onb-search-manual" data-onb="manual" aria-selected="false">Je ne trouve pas mon école</li>`;
}

export function searchStatusHtml() {
  const s = ob.schoolSearchStatus;
  const n = ob.schoolResults.length;
  if (s === 'loading') {
    return n ? `<span class="sr-only">${SEARCH_TEXTS.loading}</span>`
      : `<div class="skeleton onb-search-skeleton" role="status" aria-label="${SEARCH_TEXTS.skeleton}"></div>`;
  }
  if (s === 'empty') return esc(SEARCH_TEXTS.empty);
  if (s === 'failed') return esc(SEARCH_TEXTS.failed);
  if (s === 'done') {
    if (ob.schoolSearchTruncated) return `${ob.schoolSearchTotal} écoles correspondent à votre recherche. Ajoutez votre commune pour préciser.`;
    return `${n} école${n > 1 ? 's' : ''} trouvée${n > 1 ? 's' : ''}`;
  }
  return '';
}

function searchHtml() {
  return `<div class="onb-search" id="onbSearchBlock">
    <input class="input" id="onbSchoolSearch" type="search" role="combobox" aria-autocomplete="list" aria-expanded="false"
      aria-controls="onbSchoolResults" placeholder="Nom de l’école ou commune…" autocomplete="off" value="${esc(ob.schoolQuery)}">
    <div class="onb-search-status" id="onbSearchStatus" aria-live="polite">${searchStatusHtml()}</div>
    <ul class="onb-search-results" id="onbSchoolResults" role="listbox" aria-label="Écoles trouvées" hidden>${resultsHtml()}</ul>
    <button type="button" class="link" data-onb="manual">Je ne trouve pas mon école</button>
  </div>`;
}

const field = (id, label, value, { type = 'text', inputmode } = {}) => `<label class="field onb-field" for="${id}">
  <span class="field__label">${label}</span><input class="input" id="${id}" type="${type}"${inputmode ? ` inputmode="${inputmode}"` : ''} value="${esc(value)}" autocomplete="off"></label>`;

export function annuaireHintText() {
  if (ob.annuaireStatus === 'loading') return HINT_TEXTS.loading;
  if (ob.annuaireStatus === 'failed' && ob.annuaireUnreachable) return HINT_TEXTS.unreachable;
  if (ob.annuaireStatus === 'done' && ob.annuaireFilled.some((k) => DIRECTORY_FIELDS.find((f) => f.key === k)?.input)) {
    const when = ob.annuaireSource === 'cache' && ob.annuaireSnapshotDate ? ` (relevé du ${ob.annuaireSnapshotDate})` : '';
    return `Vantrel a rempli la fiche depuis l'annuaire de l'Éducation nationale${when}. Vérifiez, corrigez si besoin.`;
  }
  return '';
}

function manualHtml() {
  return `<div class="onb-manual" id="onbManual">
    <div class="onb-grid">
      ${field('onbSchoolRne', 'N° RNE / UAI', ob.schoolRne)}
      ${field('onbSchoolName', "Nom de l'école", ob.schoolName)}
      ${field('onbSchoolCity', 'Ville', ob.schoolCity)}
      ${field('onbSchoolPostal', 'Code postal', ob.schoolPostalCode, { inputmode: 'numeric' })}
      ${field('onbSchoolAddress', 'Adresse', ob.schoolAddress)}
      ${field('onbSchoolPhone', 'Téléphone', ob.schoolPhone, { type: 'tel' })}
    </div>
    <p class="onb-hint" id="onbAnnuaireHint" aria-live="polite">${esc(annuaireHintText())}</p>
    <ul class="onb-errors" id="onbSchoolErrors" role="alert"></ul>
  </div>`;
}

const manualShown = () => ob.schoolManualOpen || (validUai() && !ob.schoolName.trim());

export function schoolStepHtml() {
  return `<section class="onb-step onb-school">
    <h1 id="onbSchoolTitle">Quelle école dirigez-vous ?</h1>
    <p class="onb-lead">Retrouvons votre école pour préparer votre espace.</p>
    ${validUai() ? cardHtml() : searchHtml()}
    ${manualShown() ? manualHtml() : ''}
    <label class="field onb-field" for="onbSchoolEmail"><span class="field__label">Adresse mail de l’école (facultatif)</span>
      <input class="input" id="onbSchoolEmail" type="email" value="${esc(ob.schoolEmail)}" autocomplete="off"></label>
    <p class="field__error" id="onbSchoolEmailError" role="alert" hidden></p>
  </section>`;
}

// ---- refreshers -------------------------------------------------------------------------

const body = () => hooks.body();
const byId = (id) => body()?.ownerDocument.getElementById(id) ?? null;

export function refreshErrors() {
  const errors = schoolErrors();
  const list = byId('onbSchoolErrors');
  const shown = ob.emailTried;
  if (list) list.innerHTML = shown ? Object.entries(errors).filter(([k]) => k !== 'email').map(([, m]) => `<li>${esc(m)}</li>`).join('') : '';
  const mailError = byId('onbSchoolEmailError');
  if (mailError) {
    mailError.textContent = shown ? (errors.email ?? '') : '';
    mailError.hidden = !(shown && errors.email);
  }
}
function refreshHint() {
  const hint = byId('onbAnnuaireHint');
  if (hint) hint.textContent = annuaireHintText();
}
function refreshResults() {
  const list = byId('onbSchoolResults');
  if (list) list.innerHTML = resultsHtml();
  const status = byId('onbSearchStatus');
  if (status) status.innerHTML = searchStatusHtml();
  const input = byId('onbSchoolSearch');
  const open = Boolean(input) && input.ownerDocument.activeElement === input;
  if (list) list.hidden = !open;
  input?.setAttribute('aria-expanded', String(open));
  if (input) {
    if (activeOption >= 0) input.setAttribute('aria-activedescendant', `onbSchoolOption${activeOption}`);
    else input.removeAttribute('aria-activedescendant');
  }
}

/** Redraws the step, giving the focus back to the field that had it. */
export function redrawSchoolStep({ focus } = {}) {
  const host = body()?.querySelector('.onb-school')?.parentElement;
  if (!host) return;
  const active = host.ownerDocument.activeElement;
  const focusId = focus ?? (host.contains(active) ? active.id : '');
  const caret = focusId && active?.id === focusId && typeof active.selectionStart === 'number' ? active.selectionStart : null;
  host.innerHTML = schoolStepHtml();
  refreshErrors();
  const target = focusId ? host.ownerDocument.getElementById(focusId) : null;
  if (target) {
    target.focus();
    if (caret !== null) try { target.setSelectionRange(caret, caret); } catch { /* not a text field */ }
  }
  hooks.refreshFoot();
}

// ---- directory --------------------------------------------------------------------------

function clearFilled() {
  for (const key of ob.annuaireFilled) {
    const f = DIRECTORY_FIELDS.find((d) => d.key === key);
    if (f) ob[f.field] = '';
  }
  ob.annuaireFilled = [];
}

// Fills each empty field from the record; answers the keys it filled.
function fillEmpty(record) {
  const filled = [];
  for (const { key, field: name } of DIRECTORY_FIELDS) {
    const value = text(record[key]).trim();
    if (!value || text(ob[name]).trim()) continue;
    ob[name] = key === 'phone' || key === 'circoTel' ? formatPhone(value) : value;
    filled.push(key);
  }
  for (const k of filled) if (!ob.annuaireFilled.includes(k)) ob.annuaireFilled.push(k);
  return filled;
}

/** Derives the school address from the personal academic address when allowed. */
export function deriveSchoolEmail() {
  if (ob.schoolEmail && !ob.schoolEmailAuto) return;
  if (!isPersonalAcademicAddress(ob.email)) return;
  const derived = schoolAddressFor(ob.schoolRne, ob.email);
  if (derived) {
    ob.schoolEmail = derived;
    ob.schoolEmailAuto = true;
  }
}

/** Looks up the UAI of the form in the directory; the empty fields take its values. */
export function lookupSchoolDirectory() {
  const uai = normalizeUai(ob.schoolRne);
  if (!isValidUai(uai)) return Promise.resolve(null);
  if (ob.annuaireUai === uai && ob.annuaireStatus !== 'failed' && ob.annuaireStatus !== '') return ob.annuaireWait ?? Promise.resolve(null);
  ob.annuaireUai = uai;
  ob.annuaireStatus = 'loading';
  ob.annuaireUnreachable = false;
  refreshHint();
  const wait = (async () => {
    let answer;
    try {
      answer = await lookupSchoolRecord(uai);
    } catch {
      answer = { ok: false, code: '' };
    }
    if (normalizeUai(ob.schoolRne) !== uai || ob.annuaireUai !== uai) return null;
    if (answer.ok) {
      ob.annuaireStatus = 'done';
      ob.annuaireSource = answer.source;
      ob.annuaireSnapshotDate = answer.snapshotDate;
      fillEmpty(answer.record);
      log.info('onboarding.annuaire', 'annuaire: fiche pré-remplie');
    } else {
      ob.annuaireStatus = 'failed';
      ob.annuaireUnreachable = answer.code !== 'ecole_inconnue' && answer.code !== 'uai_invalide';
      log.info('onboarding.annuaire', 'annuaire: pas de pré-remplissage', { code: answer.code });
    }
    ob.annuaireWait = null;
    if (byId('onbSchoolCard')) redrawSchoolStep();
    else {
      for (const { field: name, input } of DIRECTORY_FIELDS) {
        const el = input ? byId(input) : null;
        if (el && !el.value.trim() && ob[name]) el.value = ob[name];
      }
      refreshErrors();
      refreshHint();
      hooks.refreshFoot();
    }
    return answer;
  })();
  ob.annuaireWait = wait;
  return wait;
}

// ---- search -----------------------------------------------------------------------------

function applySearchAnswer(answer) {
  ob.schoolResults = answer.results ?? [];
  ob.schoolSearchTotal = answer.total ?? ob.schoolResults.length;
  ob.schoolSearchTruncated = Boolean(answer.truncated);
  if (answer.status === 'failed') {
    ob.schoolSearchStatus = 'failed';
    log.info('onboarding.annuaire', 'annuaire: recherche sans réponse');
  } else if (answer.status === 'plain') {
    ob.schoolSearchStatus = '';
  } else {
    ob.schoolSearchStatus = answer.status === 'cached' ? (ob.schoolResults.length ? 'done' : 'empty') : answer.status;
  }
  activeOption = -1;
  refreshResults();
}

export function onSearchInput(query) {
  ob.schoolQuery = query;
  const now = search.run(query, applySearchAnswer);
  if (now.status === 'idle') {
    ob.schoolResults = [];
    ob.schoolSearchStatus = '';
    activeOption = -1;
    refreshResults();
    return now;
  }
  if (now.status === 'cached') {
    applySearchAnswer(now);
    return now;
  }
  ob.schoolResults = narrowResults(ob.schoolResults, query);
  ob.schoolSearchStatus = 'loading';
  activeOption = -1;
  refreshResults();
  return now;
}

function cancelSearch() {
  search.cancel();
  ob.schoolResults = [];
  ob.schoolSearchStatus = '';
  activeOption = -1;
}

/** Picks a directory result: its UAI becomes the school's and the empty fields take its values. */
export function pickResult(record) {
  const uai = normalizeUai(record?.uai);
  if (!isValidUai(uai)) return false;
  cancelSearch();
  if (ob.annuaireUai && ob.annuaireUai !== uai) clearFilled();
  ob.schoolRne = uai;
  ob.schoolRneAuto = false;
  trackSchoolSelection(uai, ob.email);
  if (!ob.schoolEmail || ob.schoolEmailAuto) deriveSchoolEmail();
  fillEmpty(record);
  ob.annuaireUai = uai;
  ob.annuaireStatus = 'done';
  ob.annuaireSource = 'live';
  redrawSchoolStep({ focus: 'onbSchoolCard' });
  return true;
}

// ---- typing -----------------------------------------------------------------------------

function onRneInput(value) {
  const hadCard = validUai();
  ob.schoolRne = value;
  ob.schoolRneAuto = false;
  const uai = normalizeUai(value);
  if (isValidUai(uai) && uai !== ob.annuaireUai) {
    if (ob.annuaireUai) clearFilled();
    ob.annuaireStatus = '';
  }
  if (isValidUai(uai)) {
    deriveSchoolEmail();
    lookupSchoolDirectory();
  }
  if (hadCard !== validUai()) redrawSchoolStep();
  refreshErrors();
  hooks.refreshFoot();
}

function onSchoolEmailInput(value) {
  ob.schoolEmail = value;
  ob.schoolEmailAuto = false;
  const uai = schoolAddressUai(value);
  if (uai && uai !== normalizeUai(ob.schoolRne)) {
    if (ob.annuaireUai && ob.annuaireUai !== uai) clearFilled();
    ob.schoolRne = uai;
    ob.schoolRneAuto = true;
    ob.annuaireStatus = '';
    lookupSchoolDirectory();
    redrawSchoolStep();
    return;
  }
  refreshErrors();
  hooks.refreshFoot();
}

const INPUT_FIELDS = {
  onbSchoolName: 'schoolName', onbSchoolCity: 'schoolCity', onbSchoolPostal: 'schoolPostalCode', onbSchoolAddress: 'schoolAddress',
};

/** Binds the step's events on the body; answers the unbinder. */
export function bindSchoolStep(host) {
  const onInput = (e) => {
    const { id, value } = e.target;
    if (id === 'onbSchoolSearch') onSearchInput(value);
    else if (id === 'onbSchoolRne') onRneInput(value);
    else if (id === 'onbSchoolEmail') onSchoolEmailInput(value);
    else if (id === 'onbSchoolPhone') {
      ob.schoolPhone = formatPhone(value);
      e.target.value = ob.schoolPhone;
      refreshErrors();
      hooks.refreshFoot();
    } else if (INPUT_FIELDS[id]) {
      ob[INPUT_FIELDS[id]] = value;
      refreshErrors();
      hooks.refreshFoot();
    }
  };
  const onClick = (e) => {
    const option = e.target.closest?.('[data-index]');
    if (option) return pickResult(ob.schoolResults[Number(option.dataset.index)]);
    const action = e.target.closest?.('[data-onb]')?.dataset.onb;
    if (action === 'manual') {
      cancelSearch();
      ob.schoolManualOpen = true;
      redrawSchoolStep({ focus: 'onbSchoolRne' });
    } else if (action === 'not-mine') {
      clearFilled();
      ob.schoolRne = '';
      ob.annuaireUai = '';
      ob.annuaireStatus = '';
      ob.schoolManualOpen = false;
      redrawSchoolStep({ focus: 'onbSchoolSearch' });
    } else if (action === 'correct') {
      ob.schoolManualOpen = !ob.schoolManualOpen;
      redrawSchoolStep();
    }
    return undefined;
  };
  const onKey = (e) => {
    if (e.target.id !== 'onbSchoolSearch') return;
    const n = ob.schoolResults.length;
    if (e.key === 'ArrowDown' && n) {
      e.preventDefault();
      activeOption = (activeOption + 1) % n;
      refreshResults();
    } else if (e.key === 'ArrowUp' && n) {
      e.preventDefault();
      activeOption = activeOption <= 0 ? n - 1 : activeOption - 1;
      refreshResults();
    } else if (e.key === 'Enter' && activeOption >= 0) {
      e.preventDefault();
      pickResult(ob.schoolResults[activeOption]);
    } else if (e.key === 'Escape') {
      cancelSearch();
      refreshResults();
    }
  };
  const onFocus = () => refreshResults();
  const onBlur = (e) => {
    const block = host.querySelector('#onbSearchBlock');
    if (block && !block.contains(e.relatedTarget)) {
      const list = host.querySelector('#onbSchoolResults');
      if (list) list.hidden = true;
      host.querySelector('#onbSchoolSearch')?.setAttribute('aria-expanded', 'false');
    }
  };
  // Keeps the focus on the field when an option is pressed.
  const onDown = (e) => { if (e.target.closest?.('.onb-search-option')) e.preventDefault(); };
  const listeners = [['input', onInput], ['click', onClick], ['keydown', onKey], ['focusin', onFocus], ['focusout', onBlur], ['mousedown', onDown]];
  for (const [name, fn] of listeners) host.addEventListener(name, fn);
  refreshErrors();
  return () => {
    for (const [name, fn] of listeners) host.removeEventListener(name, fn);
  };
}
