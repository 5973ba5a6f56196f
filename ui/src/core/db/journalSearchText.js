// The plain search text of a journal entry's rich text: mentions reduced to their
// label, tags to blanks, the usual entities decoded, blanks collapsed.
const MENTION = /@\[([^\]]*)\]\(([a-z]+):(\d+)\)/gi;
const BREAK_OR_BLOCK_END = /<br\s*\/?>|<\/(?:p|div|h[1-6]|li|tr|blockquote)\s*>/gi;
const TAG = /<[^>]*>/g;
const ENTITY = /&(nbsp|amp|lt|gt|quot|#39|apos);/gi;
const ENTITIES = { nbsp: ' ', amp: '&', lt: '<', gt: '>', quot: '"', '#39': "'", apos: "'" };

export function journalSearchText(text) {
  if (!text) return '';
  return String(text)
    .replace(MENTION, '@$1')
    .replace(BREAK_OR_BLOCK_END, ' ')
    .replace(TAG, ' ')
    .replace(ENTITY, (_, name) => ENTITIES[name.toLowerCase()])
    .replace(/\s+/g, ' ')
    .trim();
}
