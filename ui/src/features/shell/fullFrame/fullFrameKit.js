// The full-frame screen kit over the stack: the skeleton of a screen, the commands of its
// bar, the side drawer and the failure card.
import { log as defaultLog } from '../../../core/log/index.js';
import { esc } from '../../../shared/format/text.js';
import {
  applyWorkspaceDetailPresentation, applyWorkspaceHeaderPresentation, renderIcon, workspaceCommandsHtml,
} from '../../../shared/kit/index.js';
import { assurerSingletonEnDernierEnfant, coulisser, fermerLeTiroir, nouvelleGenerationDuTiroir } from './screenStack.js';

export * from './screenStack.js';

export const ZONE_GAUCHE = 'gauche';
export const ZONE_DROITE = 'droite';
const APPEARANCES = ['legacy', 'workspace-v2'];

export function creerRegistreDeCommandes({ logger = defaultLog, prefixe = 'commande' } = {}) {
  const commandes = new Map();
  let ordre = 0;
  return {
    declarerCommande(c) {
      if (!c?.id) throw new TypeError('commande du bandeau sans identifiant');
      if (!c.libelle) throw new TypeError(`commande « ${c.id} » sans libellé`);
      if (c.zone !== ZONE_GAUCHE && c.zone !== ZONE_DROITE) throw new TypeError(`commande « ${c.id} » sans zone connue`);
      if (typeof c.executer !== 'function') throw new TypeError(`commande « ${c.id} » sans action`);
      if (commandes.has(c.id)) throw new TypeError(`commande « ${c.id} » déclarée deux fois`);
      commandes.set(c.id, { rang: 0, ...c, ordre: ordre++ });
    },
    commandesDuBandeau(zone, contexte) {
      return [...commandes.values()].filter((c) => {
        if (c.zone !== zone) return false;
        if (typeof c.estVisible !== 'function') return true;
        try {
          return Boolean(c.estVisible(contexte));
        } catch (err) {
          logger.warn(`${prefixe}.condition`, String(err?.message ?? err), { id: c.id });
          return false;
        }
      }).sort((a, b) => (a.rang - b.rang) || (a.ordre - b.ordre));
    },
    async executerCommande(id, contexte) {
      const c = commandes.get(id);
      if (!c) {
        logger.warn(`${prefixe}.inconnue`, 'commande inconnue', { id });
        return false;
      }
      try {
        await c.executer(contexte);
        return true;
      } catch (err) {
        logger.error(`${prefixe}.echec`, err, { id });
        return false;
      }
    },
    commandesDeclarees: () => [...commandes.values()],
    viderLeRegistrePourTest: () => commandes.clear(),
  };
}

const SKELETON = ({ titreId, titreTiroirId, icone, outils, corps }) => `
<div class="full-screen-frame" role="dialog" aria-modal="true" aria-labelledby="${titreId}">
  <div class="full-screen-bar">
    <div class="full-screen-bar-zone full-screen-bar-zone--start"></div>
    <div class="full-screen-bar-center"><span class="full-screen-badge">${icone ? renderIcon(icone) : ''}</span><div class="full-screen-titles"><h1 class="full-screen-title" id="${titreId}"></h1><p class="full-screen-subtitle" aria-live="polite"></p></div></div>
    <div class="full-screen-bar-zone full-screen-bar-zone--end">${outils ?? ''}<div class="full-screen-commands"></div></div>
  </div>
  <div class="full-screen-body">${corps ?? ''}
  <aside class="full-screen-drawer" tabindex="-1" aria-labelledby="${titreTiroirId}" hidden>
    <div class="full-screen-drawer-head"><span class="full-screen-drawer-badge"></span><div><h2 class="full-screen-drawer-title" id="${titreTiroirId}"></h2><p class="full-screen-drawer-subtitle"></p></div><button type="button" class="btn ghost full-screen-drawer-close" aria-label="Fermer">×</button></div>
    <div class="full-screen-drawer-body"></div>
    <div class="full-screen-drawer-foot"></div>
  </aside></div>
  <div class="full-screen-fault" hidden><span class="full-screen-fault-icon">${renderIcon('alert')}</span><h2 class="full-screen-fault-title"></h2><p class="full-screen-fault-text"></p><div class="full-screen-fault-actions"></div></div>
</div>`;

const undo = new WeakMap();

/** Applies an appearance to a screen element ("legacy" or "workspace-v2"). */
export function appliquerApparence(el, appearance) {
  if (!APPEARANCES.includes(appearance)) throw new TypeError('Apparence de plein cadre inconnue');
  undo.get(el)?.();
  undo.delete(el);
  el.dataset.appearance = appearance;
  if (appearance === 'legacy') {
    el.classList.remove('full-screen--workspace-v2');
    return;
  }
  el.classList.add('full-screen--workspace-v2');
  const q = (s) => el.querySelector(s);
  const close = q('.full-screen-drawer-close');
  close?.classList.remove('btn', 'ghost');
  const bindings = [
    // The centre is the bar's identity; the workspace header takes each host once, so it is
    // not given a second time as the heading.
    applyWorkspaceHeaderPresentation(q('.full-screen-bar'), {
      identityHost: q('.full-screen-bar-center'), titleHost: q('.full-screen-title'),
      subtitleHost: q('.full-screen-subtitle'), titlesHost: q('.full-screen-titles'), leadingHost: q('.full-screen-badge'),
      actionsHosts: [q('.full-screen-bar-zone--start'), q('.full-screen-bar-zone--end')], density: 'section',
    }),
    applyWorkspaceDetailPresentation(q('.full-screen-drawer'), {
      headerHost: q('.full-screen-drawer-head'), bodyHost: q('.full-screen-drawer-body'), footerHost: q('.full-screen-drawer-foot'),
    }),
    applyWorkspaceHeaderPresentation(q('.full-screen-drawer-head'), { titleHost: q('.full-screen-drawer-title'), backHost: close, density: 'context' }),
  ];
  undo.set(el, () => {
    el.classList.remove('full-screen--workspace-v2');
    close?.classList.add('btn', 'ghost');
    for (const b of bindings) b?.destroy?.();
  });
}

export function construireOssature(d, { id, className = '', titreId = 'screenTitre', titreTiroirId, iconePastilleParDefaut = '', outilsSpecifiques = '', contenuCorps = '', appearance = 'legacy' } = {}) {
  const el = assurerSingletonEnDernierEnfant(d, id, () => {
    const created = d.createElement('div');
    created.className = ['full-screen', className].filter(Boolean).join(' ');
    created.hidden = true;
    created.innerHTML = SKELETON({ titreId, titreTiroirId: titreTiroirId ?? `${titreId}Tiroir`, icone: iconePastilleParDefaut, outils: outilsSpecifiques, corps: contenuCorps });
    return created;
  });
  if (el.dataset.appearance !== appearance) appliquerApparence(el, appearance);
  return el;
}

export function monterLesCommandes({ gauche, droite }, registre, contexte, { resoudreIcone = (n) => (n ? renderIcon(n) : ''), appearance = 'legacy' } = {}) {
  for (const [host, zone] of [[gauche, ZONE_GAUCHE], [droite, ZONE_DROITE]]) {
    if (!host) continue;
    host.replaceChildren();
    const list = registre.commandesDuBandeau(zone, contexte);
    if (appearance === 'workspace-v2') {
      host.innerHTML = workspaceCommandsHtml(list.map((c) => ({ id: c.id, label: c.libelle, primary: Boolean(c.principale), icon: c.icone })));
      for (const node of host.querySelectorAll('[data-qz-v2-command]')) {
        const c = list.find((x) => x.id === node.dataset.qzV2Command) ?? null;
        if (!c) continue;
        node.dataset.commande = c.id;
        if (c.aria) node.setAttribute('aria-label', c.aria);
      }
    } else {
      host.innerHTML = list.map((c) => `<button type="button" class="btn ${c.principale ? 'primary' : 'ghost'}" data-commande="${esc(c.id)}"${c.aria ? ` aria-label="${esc(c.aria)}"` : ''}>${resoudreIcone(c.icone)}${esc(c.libelle)}</button>`).join('');
    }
    host.onclick = (event) => {
      const node = event.target.closest?.('[data-commande]');
      if (node) registre.executerCommande(node.dataset.commande, contexte);
    };
  }
}

export { fermerLeTiroir };

export function ouvrirLeTiroir(etat, { titre = '', icone = '', sousTitre = '', surFermeture } = {}) {
  if (etat.tiroir) fermerLeTiroir(etat);
  const screen = etat.overlay;
  if (etat.appearance && screen.dataset.appearance !== etat.appearance) appliquerApparence(screen, etat.appearance);
  const drawer = screen.querySelector('.full-screen-drawer');
  drawer.querySelector('.full-screen-drawer-title').textContent = titre;
  drawer.querySelector('.full-screen-drawer-subtitle').textContent = sousTitre;
  const badge = drawer.querySelector('.full-screen-drawer-badge');
  badge.innerHTML = icone ? renderIcon(icone) : '';
  badge.hidden = !icone;
  drawer.querySelector('.full-screen-drawer-close').onclick = () => fermerLeTiroir(etat);
  etat.tiroir = { surFermeture, depart: screen.ownerDocument.activeElement };
  nouvelleGenerationDuTiroir(drawer);
  drawer.hidden = false;
  drawer.focus();
  etat.surReajustement?.();
  if (!etat.tiroirFixe) coulisser(drawer, [{ transform: 'translateX(100%)', opacity: 0.6 }, { transform: 'none', opacity: 1 }]);
  return {
    corps: drawer.querySelector('.full-screen-drawer-body'),
    pied: drawer.querySelector('.full-screen-drawer-foot'),
    fermer: () => fermerLeTiroir(etat),
  };
}

export function montrerLaPanne(etat, { titre = '', texte = '', gestes = [] } = {}) {
  const screen = etat.overlay;
  const card = screen.querySelector('.full-screen-fault');
  card.querySelector('.full-screen-fault-title').textContent = titre;
  card.querySelector('.full-screen-fault-text').textContent = texte;
  const actions = card.querySelector('.full-screen-fault-actions');
  actions.replaceChildren(...gestes.map((g) => {
    const b = screen.ownerDocument.createElement('button');
    b.type = 'button';
    b.className = g.principale ? 'btn primary' : 'btn';
    b.textContent = g.libelle;
    b.addEventListener('click', () => g.executer?.());
    return b;
  }));
  card.hidden = false;
  screen.querySelector('.full-screen-body').hidden = true;
}

/** A first Escape in a non-empty field clears it instead of closing the screen. */
export function champAnnulableAuPremierEchap(champ) {
  return (event) => {
    const field = champ();
    if (!field || event.target !== field || !field.value) return false;
    field.value = '';
    field.dispatchEvent(new field.ownerDocument.defaultView.Event('input', { bubbles: true }));
    return true;
  };
}
