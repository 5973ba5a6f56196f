// Matching settings keys by prefix. Key families use "_" in their prefixes
// ("_imap_move_receipt_v1:", "class_appel_seq_"), and "_" and "%" are
// wildcards for LIKE, so prefixes are compared with substr, never with LIKE.

function sqlString(text) {
  return `'${String(text).replaceAll("'", "''")}'`;
}

/**
 * A condition true when `column` begins with the fixed text `prefix`, for SQL
 * written without parameters (migrations): substr(key, 1, n) = 'prefix'.
 */
export function keyPrefixCondition(prefix, column = 'key') {
  const length = [...String(prefix)].length;
  return `substr(${column}, 1, ${length}) = ${sqlString(prefix)}`;
}

/**
 * The same condition with the prefix bound to placeholder `$n`:
 * substr(key, 1, length($n)) = $n.
 */
export function keyPrefixParamCondition(n, column = 'key') {
  return `substr(${column}, 1, length($${n})) = $${n}`;
}
