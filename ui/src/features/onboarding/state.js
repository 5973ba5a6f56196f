// The one onboarding record of the page, shared by the first run and the connection wizard.
export const FIRST_RUN_STEPS = Object.freeze({
  welcome: Object.freeze({ id: 'welcome', title: 'Bienvenue' }),
  school: Object.freeze({ id: 'email', title: 'Votre école' }),
});

export const DIRECTORY_FIELDS = Object.freeze([
  { key: 'name', field: 'schoolName', input: 'onbSchoolName' },
  { key: 'city', field: 'schoolCity', input: 'onbSchoolCity' },
  { key: 'postalCode', field: 'schoolPostalCode', input: 'onbSchoolPostal' },
  { key: 'address', field: 'schoolAddress', input: 'onbSchoolAddress' },
  { key: 'phone', field: 'schoolPhone', input: 'onbSchoolPhone' },
  { key: 'email', field: 'schoolEmail', input: 'onbSchoolEmail' },
  { key: 'circoName', field: 'circoNom' },
  { key: 'circoEmail', field: 'circoEmail' },
  { key: 'circoTel', field: 'circoTel' },
]);

export function freshOnboardingState() {
  return {
    step: 0, navDirection: null, showWelcome: true, hasOtherSchools: false, reconnectMode: false, emailTried: false,
    schoolRne: '', schoolName: '', schoolCity: '', schoolPostalCode: '', schoolAddress: '', schoolPhone: '', schoolEmail: '',
    schoolEmailAuto: false, schoolRneAuto: false, schoolDepartment: '', schoolBoxPath: '', circoNom: '', circoEmail: '', circoTel: '',
    annuaireUai: '', annuaireStatus: '', annuaireUnreachable: false, annuaireSource: '', annuaireSnapshotDate: '', annuaireFilled: [],
    annuaireWait: null,
    schoolQuery: '', schoolResults: [], schoolSearchStatus: '', schoolSearchTotal: 0, schoolSearchTruncated: false, schoolManualOpen: false,
    email: '', finishing: false,
  };
}

export const ob = freshOnboardingState();

/** Replaces every field of the record by a fresh one. */
export function resetOnboardingState() {
  for (const key of Object.keys(ob)) delete ob[key];
  Object.assign(ob, freshOnboardingState());
  return ob;
}

/** The identity fields of the record, as saveSchoolIdentity reads them. */
export const identityOf = (s) => ({
  rne: s.schoolRne, name: s.schoolName, city: s.schoolCity, postalCode: s.schoolPostalCode, address: s.schoolAddress,
  phone: s.schoolPhone, circoNom: s.circoNom, circoEmail: s.circoEmail, circoTel: s.circoTel,
});

/**
 * Puts the application behind the onboarding card (or the wizard) and back. The opaque card
 * covers it; the root leaves the accessibility tree but keeps its layout.
 */
export function setAppRootHidden(hidden, doc = globalThis.document) {
  const root = doc?.querySelector('.app');
  if (root) {
    if (hidden) root.setAttribute('aria-hidden', 'true');
    else root.removeAttribute('aria-hidden');
  }
  doc?.body.classList.toggle('onboarding-open', Boolean(hidden));
}
