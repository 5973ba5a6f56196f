// The form in which installed triggers are compared with their expected texts,
// here and in the native writers: every "IF NOT EXISTS" and the whitespace
// after it removed, whitespace runs collapsed to one space, trimmed, and one
// trailing ";" dropped.
export function normalizeTriggerSql(sql) {
  return String(sql ?? '')
    .replace(/IF\s+NOT\s+EXISTS\s*/gi, '')
    .replace(/\s+/g, ' ')
    .trim()
    .replace(/;$/, '');
}

export function sameTriggerText(a, b) {
  return normalizeTriggerSql(a) === normalizeTriggerSql(b);
}
