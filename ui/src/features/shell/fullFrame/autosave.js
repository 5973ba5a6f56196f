// The autosave driver: typing waits for a pause, one save runs at a time, and any number of
// requests made during a save fold into one more run. Failures go to `surErreur`, never out.
export const PAUSE_PAR_DEFAUT_MS = 1200;

export function creerEnregistrementAutomatique({ ecrire, surErreur = () => {}, planifier = setTimeout, annuler = clearTimeout, pause = PAUSE_PAR_DEFAUT_MS } = {}) {
  let timer = null;
  let running = null;
  let again = false;

  const cancel = () => {
    if (timer !== null) annuler(timer);
    timer = null;
  };

  function run() {
    if (running) {
      again = true;
      return running;
    }
    running = (async () => {
      do {
        again = false;
        try {
          await ecrire();
        } catch (err) {
          try {
            surErreur(err);
          } catch {
            // the error handler's own failure is dropped
          }
        }
      } while (again);
    })().finally(() => {
      running = null;
    });
    return running;
  }

  return {
    surFrappe() {
      cancel();
      timer = planifier(() => {
        timer = null;
        run();
      }, pause);
    },
    maintenant() {
      cancel();
      return run();
    },
    declencherSiEnAttente() {
      if (timer === null) return running ?? Promise.resolve();
      cancel();
      return run();
    },
    async vider() {
      if (timer !== null) {
        cancel();
        run();
      }
      while (running) await running;
    },
    desarmer: cancel,
    enAttente: () => timer !== null || running !== null,
  };
}

const two = (n) => String(n).padStart(2, '0');

/** The status line of a save: {nom, a}. */
export function libelleDEnregistrement({ nom, a } = {}) {
  switch (nom) {
    case 'sans-titre': return "Ajoutez un titre pour l'enregistrement automatique";
    case 'en-cours': return 'Enregistrement…';
    case 'enregistre': {
      const at = a instanceof Date ? a : a ? new Date(a) : null;
      return at && !Number.isNaN(at.getTime()) ? `Enregistré à ${two(at.getHours())}:${two(at.getMinutes())}` : 'Enregistré';
    }
    case 'echec': return 'Non enregistré — réessai à la prochaine modification';
    default: return '';
  }
}
