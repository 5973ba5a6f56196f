// Refuses a database marked by a newer program: the declarative pass would
// re-create what that program's migrations removed.

/** Address of the product's web site, a setting of the build. */
const PRODUCT_SITE = import.meta.env?.VITE_VANTREL_SITE || 'https://vantrel.fr';

export class DatabaseTooNewError extends Error {
  constructor(observedVersion, appVersion) {
    super(
      `La base porte la marque ${observedVersion}, cette version de Vantrel ne connaît que jusqu'à ${appVersion}.`,
    );
    this.name = 'DatabaseTooNewError';
    this.observedVersion = observedVersion;
    this.appVersion = appVersion;
  }
}

/** Throws DatabaseTooNewError when the mark is an integer above the known version. */
export function assertDatabaseNotNewer(observedVersion, appVersion) {
  if (Number.isInteger(observedVersion) && observedVersion > appVersion) {
    throw new DatabaseTooNewError(observedVersion, appVersion);
  }
}

export function databaseTooNewScreen() {
  return {
    title: 'Vantrel est trop ancien pour ouvrir vos données',
    message:
      'Vos données ont été utilisées avec une version plus récente de Vantrel. Pour ne rien perdre, ' +
      "l'application refuse de les ouvrir avec cette version trop ancienne. Fermez Vantrel, installez la " +
      `dernière version depuis ${PRODUCT_SITE}, puis relancez-le.`,
    retry: false,
  };
}
