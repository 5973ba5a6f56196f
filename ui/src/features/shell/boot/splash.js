// The splash over the window while the interface starts: the logo, three dots and one
// message line that cycles through a table of phrases in random order, never the same one
// twice in a row.
export const SPLASH_MESSAGES = Object.freeze([
  'Réticulation des splines…', 'Comptage des élèves, deuxième passage…', 'Dégrippage du photocopieur…',
  'Traduction des sigles en français…', 'Recherche du trousseau de clés…', 'Empilage des piles de papiers…',
  'Alignement des tables et des chaises…', "Décodage du mot d'excuse manuscrit…",
  'Recomptage des effectifs prévisionnels…', 'Inventaire des feutres qui écrivent encore…',
  'Ouverture du parapluie administratif…', "Recherche d'un créneau libre pour l'ESS…",
  'Chauffage du café de la salle des maîtres…', 'Classement vertical des publicités…',
  "Synchronisation des montres du conseil d'école…", 'Comptage des gommettes…', 'Réquisition de trois trombones…',
  'Lecture du BO en diagonale…', 'Localisation du responsable légal n° 2…',
  'Rangement des chasubles de sortie scolaire…', "Estimation de la file d'attente à la photocopieuse…",
  'Recensement des parapluies oubliés…',
]);
export const SPLASH_PERIOD_MS = 2200;
export const SPLASH_FADE_MS = 280;

const cycle = { interval: null, removal: null, last: null, random: Math.random };

const doc = () => globalThis.document;
const line = () => doc()?.getElementById('splashMsg') ?? null;
const overlay = () => doc()?.getElementById('appSplash') ?? null;

/** Replaces the random source (tests). */
export function setSplashRandom(fn) {
  cycle.random = typeof fn === 'function' ? fn : Math.random;
}

/** The next message index: random, never the one shown last. */
export function nextMessageIndex(last, random = cycle.random) {
  let index;
  do index = Math.floor(random() * SPLASH_MESSAGES.length) % SPLASH_MESSAGES.length;
  while (index === last && SPLASH_MESSAGES.length > 1);
  return index;
}

function nextFrame(fn) {
  const view = doc()?.defaultView;
  if (typeof view?.requestAnimationFrame === 'function') view.requestAnimationFrame(fn);
  else setTimeout(fn, 16);
}

function showNext() {
  const host = line();
  if (!host) return;
  host.querySelectorAll('span.is-out').forEach((s) => s.remove());
  const before = [...host.querySelectorAll('span')];
  cycle.last = nextMessageIndex(cycle.last);
  const span = doc().createElement('span');
  span.textContent = SPLASH_MESSAGES[cycle.last];
  host.append(span);
  nextFrame(() => span.classList.add('is-in'));
  if (!before.length) return;
  for (const old of before) {
    old.classList.remove('is-in');
    old.classList.add('is-out');
  }
  clearTimeout(cycle.removal);
  cycle.removal = setTimeout(() => before.forEach((s) => s.remove()), SPLASH_FADE_MS);
}

export function startSplashMessages() {
  const host = line();
  if (!host || host.dataset.cycling === '1') return;
  host.dataset.cycling = '1';
  showNext();
  cycle.interval = setInterval(showNext, SPLASH_PERIOD_MS);
}

export function stopSplashMessages() {
  clearInterval(cycle.interval);
  clearTimeout(cycle.removal);
  cycle.interval = null;
  cycle.removal = null;
  const host = line();
  if (host) delete host.dataset.cycling;
}

/** Brings the splash back; with a message, that one message stands still. */
export function showSplash(message) {
  const el = overlay();
  if (!el) return;
  el.classList.remove('is-hiding');
  el.hidden = false;
  if (message === undefined) {
    startSplashMessages();
    return;
  }
  stopSplashMessages();
  const host = line();
  if (!host) return;
  const span = doc().createElement('span');
  span.className = 'is-in';
  span.textContent = String(message);
  host.replaceChildren(span);
}

/** Fades the splash out; it stays in the page, transparent and click-through. */
export function hideSplash() {
  overlay()?.classList.add('is-hiding');
  stopSplashMessages();
}
