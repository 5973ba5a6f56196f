// Escaping, names and French agreement of generated sentences.

const HTML_ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

export function esc(value) {
  return String(value ?? '').replace(/[&<>"']/g, (c) => HTML_ESCAPES[c]);
}

export function escapeRegExp(value) {
  return String(value ?? '').replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

export function guessNomFromEmail(address) {
  const local = String(address ?? '').split('@')[0] || '';
  return local
    .split(/[._-]+/)
    .filter(Boolean)
    .map((piece) => piece[0].toUpperCase() + piece.slice(1).toLowerCase())
    .join(' ');
}

export function accordEleve(sex, { m, f, x } = {}) {
  const first = String(sex ?? '').trim().toLowerCase()[0];
  if (first === 'f') return f;
  if (first === 'g' || first === 'm') return m;
  return x;
}

export function accordPluriel(n, singular, plural = `${singular}s`) {
  return typeof n === 'number' && Number.isFinite(n) && Math.abs(n) >= 2 ? plural : singular;
}
