// The built-in table of the regional academies: label, mail domain and departments (public
// data of this build). The first academy is the default one. The national servers are the
// ministry's (the build's mail defaults); no academy of the table has servers of its own yet,
// the catalogue of the product's web service may bring them.
export const NATIONAL_SERVERS = Object.freeze({
  imapHost: 'imap.education.gouv.fr', imapPort: 993, imapSecurity: 'ssl',
  smtpHost: 'smtp.education.gouv.fr', smtpPort: 587, smtpSecurity: 'starttls',
});

const row = (slug, label, emailDomain, departments) => Object.freeze({
  slug, label, emailDomain, status: 'national', mailLayout: 'inconnu', departments: Object.freeze(departments),
});

export const ACADEMIES = Object.freeze([
  row('creteil', 'Créteil', 'ac-creteil.fr', ['77', '93', '94']),
  row('aix-marseille', 'Aix-Marseille', 'ac-aix-marseille.fr', ['04', '05', '13', '84']),
  row('amiens', 'Amiens', 'ac-amiens.fr', ['02', '60', '80']),
  row('besancon', 'Besançon', 'ac-besancon.fr', ['25', '39', '70', '90']),
  row('bordeaux', 'Bordeaux', 'ac-bordeaux.fr', ['24', '33', '40', '47', '64']),
  row('clermont-ferrand', 'Clermont-Ferrand', 'ac-clermont.fr', ['03', '15', '43', '63']),
  row('corse', 'Corse', 'ac-corse.fr', ['2A', '2B']),
  row('dijon', 'Dijon', 'ac-dijon.fr', ['21', '58', '71', '89']),
  row('grenoble', 'Grenoble', 'ac-grenoble.fr', ['07', '26', '38', '73', '74']),
  row('guadeloupe', 'Guadeloupe', 'ac-guadeloupe.fr', ['971']),
  row('guyane', 'Guyane', 'ac-guyane.fr', ['973']),
  row('la-reunion', 'La Réunion', 'ac-reunion.fr', ['974']),
  row('lille', 'Lille', 'ac-lille.fr', ['59', '62']),
  row('limoges', 'Limoges', 'ac-limoges.fr', ['19', '23', '87']),
  row('lyon', 'Lyon', 'ac-lyon.fr', ['01', '42', '69']),
  row('martinique', 'Martinique', 'ac-martinique.fr', ['972']),
  row('mayotte', 'Mayotte', 'ac-mayotte.fr', ['976']),
  row('montpellier', 'Montpellier', 'ac-montpellier.fr', ['11', '30', '34', '48', '66']),
  row('nancy-metz', 'Nancy-Metz', 'ac-nancy-metz.fr', ['54', '55', '57', '88']),
  row('nantes', 'Nantes', 'ac-nantes.fr', ['44', '49', '53', '72', '85']),
  row('nice', 'Nice', 'ac-nice.fr', ['06', '83']),
  row('normandie', 'Normandie', 'ac-normandie.fr', ['14', '27', '50', '61', '76']),
  row('orleans-tours', 'Orléans-Tours', 'ac-orleans-tours.fr', ['18', '28', '36', '37', '41', '45']),
  row('paris', 'Paris', 'ac-paris.fr', ['75']),
  row('poitiers', 'Poitiers', 'ac-poitiers.fr', ['16', '17', '79', '86']),
  row('reims', 'Reims', 'ac-reims.fr', ['08', '10', '51', '52']),
  row('rennes', 'Rennes', 'ac-rennes.fr', ['22', '29', '35', '56']),
  row('strasbourg', 'Strasbourg', 'ac-strasbourg.fr', ['67', '68']),
  row('toulouse', 'Toulouse', 'ac-toulouse.fr', ['09', '12', '31', '32', '46', '65', '81', '82']),
  row('versailles', 'Versailles', 'ac-versailles.fr', ['78', '91', '92', '95']),
  row('saint-pierre-et-miquelon', 'Saint-Pierre-et-Miquelon', 'ac-spm.fr', ['975']),
  row('wallis-et-futuna', 'Wallis-et-Futuna', 'ac-wf.wf', ['986']),
  row('polynesie-francaise', 'Polynésie française', 'ac-polynesie.pf', ['987']),
  row('nouvelle-caledonie', 'Nouvelle-Calédonie', 'ac-noumea.nc', ['988']),
]);

const BY_SLUG = new Map(ACADEMIES.map((a) => [a.slug, a]));
const BY_DOMAIN = new Map(ACADEMIES.map((a) => [a.emailDomain, a]));

// A regional academy's domain: "ac-" and a name, then a two- or three-letter top-level domain.
export const ACADEMIC_DOMAIN = /^ac-[a-z0-9-]+\.[a-z]{2,3}$/;

/** The lower-cased domain after the last at sign, or "". */
export function domainOf(address) {
  const text = String(address ?? '').trim().toLowerCase();
  const at = text.lastIndexOf('@');
  return at > 0 ? text.slice(at + 1) : '';
}

export const defaultAcademy = () => ACADEMIES[0];
export const academyBySlug = (slug) => BY_SLUG.get(String(slug ?? '').trim().toLowerCase()) ?? null;
/** The academy whose mail domain is the address's, else null. */
export const academyFromEmail = (address) => BY_DOMAIN.get(domainOf(address)) ?? null;

/**
 * The department of a UAI among the academy's: the first three characters of the UAI, or,
 * when they begin with "0", the two after the "0"; "" when the academy has no such department.
 */
export function academyDepartmentForUai(academy, uai) {
  const head = String(uai ?? '').slice(0, 3);
  if (!academy || head.length < 3) return '';
  const code = head.startsWith('0') ? head.slice(1) : head;
  return academy.departments.includes(code) ? code : '';
}

/**
 * The catalogue the other areas read: the list of academies (an array, for the screens that
 * list them) carrying the look-ups and the national servers (for the start).
 */
export function academyCatalog() {
  const list = [...ACADEMIES];
  Object.defineProperties(list, {
    academyBySlug: { value: academyBySlug },
    academyFromEmail: { value: academyFromEmail },
    defaultAcademy: { value: defaultAcademy },
    defaultEndpoints: { value: NATIONAL_SERVERS },
  });
  return Object.freeze(list);
}
