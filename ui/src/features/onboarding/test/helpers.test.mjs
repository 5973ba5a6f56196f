// The pure rules of the first run and the wizard: login formats and candidates, address
// helpers, the identity's validation, department and type, the search slug, the first
// slide's title, and the academy catalogue the start reads.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import '../../../../scripts/nodeRawImports.mjs';

const logins = await import('../loginFormats.js');
const identity = await import('../schoolIdentity.js');
const { searchSlug, narrowResults } = await import('../directory.js');
const { welcomeTitle } = await import('../presentationVantrel.js');
const { academyCatalog } = await import('../academies.js');
const { onboardingSteps } = await import('../connectionWizard.js');

describe('formats d’identifiant', () => {
  const SCHOOL = 'ce.0751234a@ac-creteil.fr';
  test('une adresse d’école donne l’UAI, la partie locale puis l’adresse', () => {
    assert.deepEqual(logins.candidateLogins(SCHOOL), ['0751234a', 'ce.0751234a', SCHOOL]);
    assert.deepEqual(logins.candidateLogins(` ${SCHOOL.toUpperCase()} `, { knownFormat: 'ecuai' }), ['ec0751234A', '0751234a', 'ce.0751234a']);
    assert.deepEqual(logins.candidateLogins('pas une adresse'), []);
  });
  test('une adresse personnelle : adresse puis pnom, accents et tirets ôtés', () => {
    assert.deepEqual(logins.candidateLogins('jean-paul.dupont@ac-creteil.fr'), ['jean-paul.dupont@ac-creteil.fr', 'jdupont']);
    assert.equal(logins.loginForFormat('pnom', 'Élodie.Lefèvre-Durand@ac-lyon.fr'), 'elefevredurand');
    assert.equal(logins.loginForFormat('pnom', 'direction@ac-lyon.fr'), '', 'sans point, pas de pnom');
    assert.deepEqual(logins.candidateLogins('direction@ac-lyon.fr'), ['direction@ac-lyon.fr']);
    assert.equal(logins.loginForFormat('uai', 'jean.dupont@ac-lyon.fr'), '');
  });
  test('un identifiant tapé est reconnu, la casse n’excusant pas « ecuai »', () => {
    const cases = [
      ['0751234a', 'uai'], ['0751234A', 'uai'], ['ce.0751234a', 'ce.uai'], ['CE.0751234A', 'ce.uai'], [SCHOOL, 'adresse'],
      ['ec0751234A', 'ecuai'], ['EC0751234A', 'autre'], ['ec0751234a', 'autre'], ['', 'autre'], ['quelquun', 'autre'],
    ];
    for (const [login, format] of cases) assert.equal(logins.loginFormatOf(login, SCHOOL), format, login);
  });
  test('adresses et textes', () => {
    assert.equal(logins.schoolAddressUai('ecole.0931234X@ac-creteil.fr'), '0931234X');
    assert.equal(logins.schoolAddressUai('ce.0751234a@gmail.com'), '', 'hors académie');
    assert.equal(logins.isPersonalAcademicAddress('marie.durand@ac-nice.fr'), true);
    assert.equal(logins.isPersonalAcademicAddress(SCHOOL), false);
    assert.equal(logins.isPersonalAcademicAddress('marie@ac-inconnue.fr'), false);
    assert.equal(logins.isPlainAcademicAddress('marie+x@ac-nice.fr'), false);
    assert.equal(logins.looksComplete('marie@ac-nice.f'), false);
    assert.equal(logins.looksComplete('marie@ac-nice.fr '), true);
    assert.equal(logins.isValidAddress(`${'a'.repeat(250)}@b.fr`), false);
    assert.equal(logins.isValidAddress('a b@c.fr'), false);
    assert.equal(logins.schoolBoxDisplayPath('Partages/Ecole / INBOX'), 'Partages/Ecole ');
    assert.equal(logins.schoolAddressFor('0751234A', 'marie.durand@ac-paris.fr'), 'ce.0751234a@ac-paris.fr');
    assert.equal(logins.schoolAddressFor('075123A', 'marie.durand@ac-paris.fr'), null);
    assert.equal(logins.formatPhone('+33 (0)1.43.25.12.34.99'), '33 01 43 25 12');
    assert.equal(logins.displayName('jean-PAUL de la fontaine'), 'Jean-Paul De La Fontaine');
    assert.equal(logins.defaultImportSince(new Date(2026, 4, 31)), '2026-03-03');
  });
});

describe('identité de l’école', () => {
  const ok = { rne: ' 0751234 a ', name: 'École des Tilleuls', city: "L'Haÿ-les-Roses", postalCode: '94 240' };
  test('messages par champ, dans l’ordre', () => {
    const required = identity.FIRST_RUN_REQUIRED;
    assert.deepEqual(identity.schoolIdentityErrors(ok, { required }), {});
    assert.deepEqual(identity.schoolIdentityErrors({}, { required }), {
      rne: 'Le n° RNE / UAI est obligatoire.', name: "Le nom de l'école est obligatoire.", city: 'La commune est obligatoire.',
    });
    assert.deepEqual(identity.schoolIdentityErrors({ ...ok, rne: '075123A', postalCode: '7500', city: 'Paris (5e)' }), {
      rne: 'N° RNE / UAI invalide : 7 chiffres puis une lettre (ex. 0751234A).', postalCode: 'Code postal invalide : 5 chiffres (ex. 75001).',
      city: 'Commune invalide : lettres, chiffres, espaces, tirets et apostrophes.',
    });
    assert.deepEqual(identity.schoolIdentityErrors({ ...ok, city: 'x'.repeat(81) }), { city: 'Commune trop longue (80 caractères maximum).' });
    assert.deepEqual(identity.schoolIdentityErrors(ok, { schoolEmail: 'ce.0751234a@' }), { email: 'Vérifiez l’adresse mail de l’école.' });
  });
  test('enregistrement : normalisé, département et type déduits, erreurs levées', async () => {
    const seen = [];
    const write = async (map) => seen.push(map);
    const out = await identity.saveSchoolIdentity({ ...ok, name: 'EMPU Les Tilleuls', circoNom: 'Créteil 3' }, { write });
    assert.deepEqual(out, {
      school_rne: '0751234A', school_name: 'EMPU Les Tilleuls', school_city: "L'Haÿ-les-Roses", school_postal_code: '94240', school_address: '',
      school_phone: '', school_department: '94', school_type: 'mater', circo_nom: 'Créteil 3',
    });
    assert.deepEqual(seen, [out]);
    const err = await identity.saveSchoolIdentity({ rne: 'x' }, { write, required: ['rne', 'name', 'commune'] }).catch((e) => e);
    assert.equal(err.name, 'SchoolIdentityError');
    assert.equal(err.message, 'N° RNE / UAI invalide : 7 chiffres puis une lettre (ex. 0751234A).');
    assert.equal(err.errors.commune, 'Ce champ est obligatoire.');
    await assert.rejects(identity.saveSchoolIdentity(ok), /saveSchoolIdentity : `write` est obligatoire\./);
  });
  test('département : connu, par l’académie de l’adresse de l’école, puis par le code postal', () => {
    const cases = [
      [{ department: '2A', postalCode: '20000' }, '2A'],
      [{ postalCode: '20000' }, ''],
      [{ postalCode: '97411' }, '974'],
      [{ postalCode: '98800' }, '988'],
      [{ postalCode: '7500' }, ''],
      [{ rne: '0931234X', schoolEmail: 'ce.0931234x@ac-creteil.fr', postalCode: '75005' }, '93'],
      [{ rne: '9741234B', schoolEmail: 'ce.9741234b@ac-reunion.fr' }, '974'],
      [{ rne: '0751234A', schoolEmail: 'ce.0751234a@ac-creteil.fr', postalCode: '75005' }, '75'],
    ];
    for (const [input, expected] of cases) assert.equal(identity.schoolDepartment(input), expected, JSON.stringify(input));
  });
});

describe('recherche, présentation, étapes et catalogue', () => {
  test('le mot-clé de la recherche', () => {
    assert.equal(searchSlug('  École  Saint-Exupéry (Lyon) '), 'ecole-saint-exupery-lyon');
    const long = `${'abcdefghij '.repeat(7)}abcdefghijklmn`;
    assert.equal(searchSlug(long), 'abcdefghij-'.repeat(7).slice(0, -1));
    assert.equal(searchSlug('ab'), 'ab');
    const rows = [{ name: 'École des Tilleuls', city: 'Paris', postalCode: '75005', address: '', uai: '0751234A' }, { name: 'Les Lilas', city: 'Lyon', postalCode: '69001', address: '', uai: '0691234B' }];
    assert.deepEqual(narrowResults(rows, 'tilleuls 75').map((r) => r.uai), ['0751234A']);
  });
  test('le titre de la première diapositive', () => {
    assert.deepEqual(welcomeTitle(''), ['Bienvenue dans ', 'votre école']);
    assert.deepEqual(welcomeTitle('École des Tilleuls'), ['Bienvenue à l’', 'École des Tilleuls']);
    assert.deepEqual(welcomeTitle('ecole Jaurès'), ['Bienvenue à l’', 'ecole Jaurès']);
    assert.deepEqual(welcomeTitle('Groupe scolaire Pasteur'), ['Bienvenue au ', 'Groupe scolaire Pasteur']);
    assert.deepEqual(welcomeTitle('Écolette'), ['Bienvenue à l’école ', 'Écolette']);
  });
  test('les quatre listes d’étapes de l’assistant', () => {
    const ids = (s) => onboardingSteps(s).map((x) => x.id);
    assert.deepEqual(ids({ academyLayout: 'unifiee', mailboxLayout: 'unifiee' }), ['email', 'zimbra', 'school']);
    assert.deepEqual(ids({ academyLayout: 'separee', mailboxLayout: 'separee' }), ['email', 'zimbra', 'schoolCreds', 'school']);
    assert.deepEqual(ids({ academyLayout: 'inconnu', mailboxLayout: '' }), ['email', 'zimbra', 'schoolMode', 'school']);
    assert.deepEqual(ids({ academyLayout: 'inconnu', mailboxLayout: 'separee' }), ['email', 'zimbra', 'schoolMode', 'schoolCreds', 'school']);
  });
  test('le catalogue : une liste qui sait trouver une académie', () => {
    const catalog = academyCatalog();
    assert.equal(Array.isArray(catalog), true);
    assert.equal(catalog.defaultAcademy().slug, catalog[0].slug);
    assert.equal(catalog.academyFromEmail('Marie.Durand@AC-Versailles.fr').slug, 'versailles');
    assert.equal(catalog.academyBySlug('la-reunion').emailDomain, 'ac-reunion.fr');
    assert.equal(catalog.academyBySlug('atlantide'), null);
    assert.deepEqual(Object.keys(catalog.defaultEndpoints).sort(), ['imapHost', 'imapPort', 'imapSecurity', 'smtpHost', 'smtpPort', 'smtpSecurity']);
    assert.equal(new Set(catalog.map((a) => a.emailDomain)).size, catalog.length);
  });
});
