// The resources workspace: a rail of reference cards grouped by use, the selected card's
// header and its page (quick links, sections, the blog's latest articles or the offline
// occupation-code finder). Links open in the system browser.
import { invokeCommand } from '../../core/commands.js';
import { openExternalLink as openInBrowser } from '../../shared/format/externalLink.js';
import { log } from '../../core/log/index.js';
import { state } from '../../core/state.js';
import { service } from '../shell/services.js';
import { bindWorkspaceHeader, esc, navRailHtml, renderIcon, skeletonHtml, workspaceHeaderHtml } from '../../shared/kit/index.js';
import { blogCardsFrom, cachedBlogCards, fetchBlogCards } from './blog.js';
import { cardById, RESOURCE_CARDS } from './cards.js';

// The link icons by name, drawn with the kit's glyphs; an unknown name shows the file icon.
const LINK_ICONS = {
  chat: 'megaphone', run: 'target', palette: 'sparkle', hash: 'chart', globe: 'globe', search: 'search', settings: 'settings',
  monitor: 'laptop', users: 'users', layout: 'clipboard', zap: 'bolt', play: 'rocket', file: 'file', layers: 'books', video: 'eye',
  cloud: 'folder', key: 'lock', message: 'mail', map: 'map', calendar: 'calendar', clock: 'timer', star: 'star', check: 'check',
  shield: 'shield', book: 'book', list: 'note',
};
const linkIcon = (name) => renderIcon(LINK_ICONS[name] ?? 'file');

/** Opens an http(s) address in the system browser; anything else is refused. */
export async function openExternalLink(url, scope = 'ressources.link') {
  let address;
  try {
    address = new URL(String(url ?? ''));
  } catch {
    return false;
  }
  if (address.protocol !== 'https:' && address.protocol !== 'http:') return false;
  return openInBrowser(address.href, scope);
}

function railHtml(selectedId) {
  const groups = [...new Set(RESOURCE_CARDS.map((c) => c.group))];
  const content = groups.map((group) => `<div class="filter-section-label">${esc(group)}</div><ul class="ressources-rail__list">${RESOURCE_CARDS.filter((c) => c.group === group).map((c) => {
    const active = c.id === selectedId;
    return `<li><button type="button" class="ressources-rail__entry${active ? ' active' : ''}" data-ressource="${esc(c.id)}" title="${esc(c.desc)}"${active ? ' aria-current="page"' : ''}>`
      + `<span class="ressources-rail__icon">${c.icon}</span><span>${esc(c.title)}</span></button></li>`;
  }).join('')}</ul>`).join('');
  return navRailHtml({ heading: 'Ressources', collapseLabel: 'Replier les ressources', contentHtml: content, className: 'ressources-rail' });
}

const linkCardHtml = (l) => `<a class="ressource-link" href="${esc(l.url)}" data-external-link>${linkIcon(l.icon)}`
  + `<span class="ressource-link__text"><span class="ressource-link__label">${esc(l.label)}</span><span class="ressource-link__desc">${esc(l.desc)}</span></span>`
  + `<span class="ressource-link__arrow" aria-hidden="true">→</span></a>`;

const BLOG_PLACEHOLDER = `<span class="blog-card__placeholder" aria-hidden="true">${renderIcon('image', { size: 'feature' })}</span>`;

export function blogCardHtml(card) {
  const image = card.hero
    ? `<img class="blog-card__image" src="${esc(card.hero)}" alt="${esc(card.alt)}" loading="lazy" data-blog-image>`
    : BLOG_PLACEHOLDER;
  return `<a class="blog-card" href="${esc(card.url)}" data-external-link><span class="blog-card__media">${image}</span>`
    + `<span class="blog-card__body"><span class="blog-card__title">${esc(card.title)}</span>${card.date ? `<span class="blog-card__date">${esc(card.date)}</span>` : ''}`
    + `<span class="blog-card__excerpt">${esc(card.excerpt)}</span></span></a>`;
}

const section = (title, body) => `<section class="ressource-section"><h2>${esc(title)}</h2>${body}</section>`;
const blogListHtml = (cards) => `<div class="blog-cards" data-blog-cards>${cards.map(blogCardHtml).join('')}</div>`;

function pageHtml(card) {
  let body = '';
  if (card.sections) body = card.sections.map((s) => section(s.title, `<div class="ressource-links">${s.links.map(linkCardHtml).join('')}</div>`)).join('');
  else if (card.dynamic) body = section('Derniers articles', blogListHtml(cachedBlogCards() ?? blogCardsFrom(card.posts)));
  else if (card.links) body = section('Accès rapides', `<div class="ressource-links">${card.links.map(linkCardHtml).join('')}</div>`);
  return `<div class="ressource-page"><p class="ressource-detail">${esc(card.detail)}</p>${body}</div>`;
}

// A blog image that cannot load (an address the page may not fetch) gives the placeholder.
function swapBrokenImage(event) {
  const img = event.target;
  if (img?.matches?.('img[data-blog-image]')) img.outerHTML = BLOG_PLACEHOLDER;
}

// The occupation-code finder comes from the documents area; until it is there the
// resources show their failure text for it.
async function loadPcsFinder() {
  const mount = service('mountPcsOnde');
  if (!mount) throw new Error('le dictionnaire des métiers n’est pas disponible');
  return { mountPcsOnde: mount };
}

/** Fills the workspace section and shows the remembered card. */
export function mountRessources(host, { loadFinder = loadPcsFinder } = {}) {
  let selection = 0;
  host.innerHTML = `${railHtml(cardById(state.selectedRessource).id)}<div class="ressources-main">`
    + '<div id="ressourceHeaderHost"></div><div class="ressources-detail" role="region" aria-labelledby="ressourceHeader-title"></div></div>';
  const headerHost = host.querySelector('#ressourceHeaderHost');
  const detail = host.querySelector('.ressources-detail');
  detail.addEventListener('error', swapBrokenImage, true);
  let current = null;

  async function select(id) {
    const card = cardById(id);
    state.selectedRessource = card.id;
    selection += 1;
    const mine = selection;
    current = card;
    headerHost.innerHTML = workspaceHeaderHtml({
      id: 'ressourceHeader', title: card.title, description: card.desc, context: card.tags.join(' · '),
      commands: card.url ? [{ id: 'open-site', label: 'Ouvrir le site', iconName: 'link' }] : [],
    });
    for (const entry of host.querySelectorAll('[data-ressource]')) {
      const on = entry.dataset.ressource === card.id;
      entry.classList.toggle('active', on);
      if (on) entry.setAttribute('aria-current', 'page');
      else entry.removeAttribute('aria-current');
    }
    detail.scrollTop = 0;
    if (card.id === 'pcs-onde') {
      detail.innerHTML = skeletonHtml({ shape: 'lines', count: 6, label: 'Chargement du dictionnaire des métiers…' });
      try {
        const finder = await loadFinder();
        if (mine !== selection) return;
        detail.innerHTML = '';
        await finder.mountPcsOnde(detail);
      } catch (err) {
        if (mine !== selection) return;
        log.warn('ressources.pcs', 'dictionnaire non chargé', { error: String(err?.message ?? err) });
        detail.innerHTML = '<p class="ressource-error">Le dictionnaire n’a pas pu être chargé. Sélectionnez à nouveau la ressource pour réessayer.</p>';
      }
      return;
    }
    detail.innerHTML = pageHtml(card);
    if (card.dynamic) {
      const cards = await fetchBlogCards(card.feedUrl);
      if (mine !== selection || !cards?.length) return;
      const list = detail.querySelector('[data-blog-cards]');
      if (list) list.outerHTML = blogListHtml(cards);
    }
  }

  host.addEventListener('click', (event) => {
    const entry = event.target.closest?.('[data-ressource]');
    if (entry && host.contains(entry)) {
      select(entry.dataset.ressource);
      return;
    }
    const link = event.target.closest?.('a[data-external-link]');
    if (link && host.contains(link)) {
      event.preventDefault();
      openExternalLink(link.getAttribute('href'));
    }
  });
  bindWorkspaceHeader(headerHost, { onCommand: (id) => (id === 'open-site' && current?.url ? openExternalLink(current.url) : undefined) });
  const ready = select(state.selectedRessource);
  return { ready, select };
}
