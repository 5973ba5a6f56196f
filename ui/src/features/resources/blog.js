// The product blog's latest articles: the feed of the product's web service, turned into at
// most nine cards, and kept in local storage for the next opening.
import { callProductService, productServiceOrigin } from '../../core/productService.js';

export const BLOG_CACHE_KEY = 'vantrel_blog_cards_v1';
const MAX_CARDS = 9;
const EXCERPT_MAX = 200;
const FEED_TIMEOUT_MS = 8000;

const trimmed = (v) => (typeof v === 'string' ? v.trim() : '');

/** Collapsed white space; beyond 200 characters, cut after the last whole word with "…". */
export function blogExcerpt(text) {
  const flat = String(text ?? '').replace(/\s+/g, ' ').trim();
  if (!flat) return "Lire l'article";
  if (flat.length <= EXCERPT_MAX) return flat;
  let cut = flat.slice(0, EXCERPT_MAX);
  if (!/\s/.test(flat[EXCERPT_MAX])) cut = cut.replace(/\S*$/, '');
  return `${cut.trim()}…`;
}

function heroOf(value, site) {
  const hero = trimmed(value);
  if (!hero) return '';
  if (/^https?:\/\//i.test(hero)) return hero;
  return `${site}${hero.startsWith('/') ? '' : '/'}${hero}`;
}

/** The cards of a feed's posts (at most nine, posts without title or slug skipped), or null. */
export function blogCardsFrom(posts, site = productServiceOrigin()) {
  if (!Array.isArray(posts)) return null;
  const cards = [];
  for (const post of posts) {
    const title = trimmed(post?.title);
    const slug = trimmed(post?.slug);
    if (!title || !slug) continue;
    cards.push({
      title, excerpt: blogExcerpt(post.excerpt), date: trimmed(post.date), url: `${site}/blog/${encodeURIComponent(slug)}.html`,
      hero: heroOf(post.hero_image, site), alt: trimmed(post.hero_alt) || title,
    });
    if (cards.length === MAX_CARDS) break;
  }
  return cards;
}

const validCached = (items) => Array.isArray(items) && items.length > 0
  && items.every((c) => c && typeof c.title === 'string' && c.title && typeof c.url === 'string' && c.url);

/** The cached cards, or null when there is no valid cache. */
export function cachedBlogCards() {
  try {
    const items = JSON.parse(globalThis.localStorage?.getItem(BLOG_CACHE_KEY) ?? 'null')?.items;
    return validCached(items) ? items : null;
  } catch {
    return null;
  }
}

let running = null;

/** The latest cards from the feed (one request at a time, 8 s at most), or null. */
export function fetchBlogCards() {
  if (running) return running;
  running = (async () => {
    const posts = await callProductService('blog', { timeoutMs: FEED_TIMEOUT_MS });
    const cards = blogCardsFrom(posts);
    if (!cards?.length) return cards ? [] : null;
    try {
      globalThis.localStorage?.setItem(BLOG_CACHE_KEY, JSON.stringify({ items: cards }));
    } catch {
      // a full or disabled storage keeps the shown cards
    }
    return cards;
  })().catch(() => null).finally(() => { running = null; });
  return running;
}
