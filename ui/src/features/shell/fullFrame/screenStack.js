// Which full-frame screens are open, in order: Escape and the Back gesture go to the topmost,
// and keys never reach the page behind an open screen.
export const FULL_FRAME_EVENT = 'vantrel:ecran-plein-cadre';
const SLIDE_MS = 220;
const SLIDE_EASING = 'cubic-bezier(0.22, 0.61, 0.36, 1)';

const doc = () => globalThis.document;

/** The default field test: inputs, text areas, selects, buttons, links and editable content. */
export function dansUnChampParDefaut(target) {
  return Boolean(target?.closest?.('input, textarea, select, button, a[href], [contenteditable=""], [contenteditable="true"]'));
}
const dansUneSaisie = (target) => Boolean(target?.closest?.('input, textarea, [contenteditable=""], [contenteditable="true"]'));

/** The element with that id, made the body's last child; created by `create` when absent. */
export function assurerSingletonEnDernierEnfant(d, id, create) {
  let el = d.getElementById(id);
  if (!el) {
    el = create();
    el.id = id;
  }
  if (d.body.lastElementChild !== el) d.body.append(el);
  return el;
}

export function montrerLEcran(el) {
  el.hidden = false;
  void el.offsetWidth;
  el.classList.add('est-ouvert');
}

export function cacherLEcran(el) {
  el.classList.remove('est-ouvert');
  el.hidden = true;
}

/** Whether the target lies in a body-level element placed after the screen (a dialog over it). */
export function auDessusDeLEcran(screen, target) {
  const d = screen?.ownerDocument;
  if (!d || !target || screen.contains(target)) return false;
  let top = target;
  while (top.parentElement && top.parentElement !== d.body) top = top.parentElement;
  if (top.parentElement !== d.body) return false;
  return Boolean(screen.compareDocumentPosition(top) & 4); // Node.DOCUMENT_POSITION_FOLLOWING
}

export function coulisser(el, keyframes) {
  const view = el?.ownerDocument?.defaultView;
  if (typeof el?.animate !== 'function' || view?.matchMedia?.('(prefers-reduced-motion: reduce)').matches) return null;
  return el.animate(keyframes, { duration: SLIDE_MS, easing: SLIDE_EASING });
}

const generations = new WeakMap();
export function nouvelleGenerationDuTiroir(drawer) {
  const next = (generations.get(drawer) ?? 0) + 1;
  generations.set(drawer, next);
  return next;
}
const generationDuTiroir = (drawer) => generations.get(drawer) ?? 0;

const drawerOf = (etat) => etat?.overlay?.querySelector('.full-screen-drawer') ?? null;

export function fermerLeTiroir(etat) {
  const tiroir = etat?.tiroir;
  if (!tiroir) return;
  etat.tiroir = null;
  const drawer = drawerOf(etat);
  if (!drawer) return;
  const generation = nouvelleGenerationDuTiroir(drawer);
  if (drawer.contains(drawer.ownerDocument.activeElement) && tiroir.depart?.isConnected) tiroir.depart.focus();
  try {
    tiroir.surFermeture?.();
  } finally {
    const finish = () => {
      if (generationDuTiroir(drawer) !== generation) return;
      drawer.hidden = true;
      drawer.querySelector('.full-screen-drawer-body')?.replaceChildren();
      drawer.querySelector('.full-screen-drawer-foot')?.replaceChildren();
      etat.surReajustement?.();
    };
    const anim = etat.tiroirFixe ? null : coulisser(drawer, [{ transform: 'none', opacity: 1 }, { transform: 'translateX(100%)', opacity: 0.6 }]);
    if (anim) anim.finished.then(finish, finish);
    else finish();
  }
}

/** One stack for the page, announcing each change under `eventName`. */
export function creerPileDEcrans(eventName) {
  if (typeof eventName !== 'string' || !eventName.trim()) throw new TypeError('Un nom d’événement non vide est requis');
  const pile = [];
  const annoncer = () => doc()?.defaultView?.dispatchEvent(new CustomEvent(eventName, { detail: { ouvert: pile.length > 0 } }));
  const indexOf = (etat) => pile.findIndex((e) => e.etat === etat);
  const regle = (entry) => {
    if (entry.etat.tiroir) {
      if (entry.hooks.avantFermetureTiroir?.() === true) return;
      fermerLeTiroir(entry.etat);
      return;
    }
    entry.hooks.fermer?.();
  };

  function desarmerLeClavier(etat) {
    const h = etat?._clavier;
    if (h) {
      const d = etat.overlay.ownerDocument;
      d.removeEventListener('keydown', h.escape, true);
      etat.overlay.removeEventListener('keydown', h.stop);
      d.removeEventListener('keydown', h.outside, true);
      etat._clavier = null;
    }
    const i = indexOf(etat);
    if (i >= 0) {
      pile.splice(i, 1);
      annoncer();
    }
  }

  function armerLeClavier(etat, { fermer, avantFermeture, avantFermetureTiroir, toucheSupplementaire, dansUnChamp = dansUnChampParDefaut } = {}) {
    desarmerLeClavier(etat);
    const screen = etat.overlay;
    const d = screen.ownerDocument;
    const entry = { etat, hooks: { fermer, avantFermetureTiroir } };
    const escape = (event) => {
      if (auDessusDeLEcran(screen, event.target)) return;
      const mod = event.metaKey || event.ctrlKey;
      if (event.key === 'Escape') {
        event.stopPropagation();
        event.preventDefault();
        if (avantFermeture?.(event) === true) return;
        regle(entry);
        return;
      }
      if (mod && !event.altKey && !event.shiftKey && (event.key === '[' || (event.key === 'ArrowLeft' && !dansUneSaisie(event.target)))) {
        if (pile.at(-1) !== entry) return;
        event.stopPropagation();
        event.preventDefault();
        regle(pile.at(-1));
        return;
      }
      if (!mod && !event.altKey && !dansUnChamp(event.target)) toucheSupplementaire?.(event, false);
    };
    const stop = (event) => event.stopPropagation();
    const outside = (event) => {
      if (screen.contains(event.target) || auDessusDeLEcran(screen, event.target)) return;
      event.stopPropagation();
      event.preventDefault();
    };
    d.addEventListener('keydown', escape, true);
    screen.addEventListener('keydown', stop);
    d.addEventListener('keydown', outside, true);
    etat._clavier = { escape, stop, outside };
    pile.push(entry);
    annoncer();
  }

  return {
    armerLeClavier,
    desarmerLeClavier,
    remonterDansLEcranDuDessus() {
      const top = pile.at(-1);
      if (!top) return false;
      regle(top);
      return true;
    },
    ecranPleinCadreOuvert: () => pile.length > 0,
    profondeur: () => pile.length,
  };
}

const pile = creerPileDEcrans(FULL_FRAME_EVENT);
export const { armerLeClavier, desarmerLeClavier, remonterDansLEcranDuDessus, ecranPleinCadreOuvert } = pile;
