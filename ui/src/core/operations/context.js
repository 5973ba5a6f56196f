// The operation context: the eight members that name one user operation. The native side
// applies exactly the same validity rule (operation_contract), so that both refuse the same
// values; lengths count UTF-16 code units, the unit of String.prototype.length.

export const CONTEXT_FIELDS = Object.freeze([
  'intentId', 'schoolId', 'accountId', 'objectId', 'generation', 'ownerId', 'step', 'targetId',
]);

const NULLABLE = new Set(['schoolId', 'accountId', 'targetId']);
const LONGEST = 512;

function isObject(value) {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

function textWithin(value, longest) {
  return typeof value === 'string' && value.length >= 1 && value.length <= longest;
}

export function isValidOperationContext(value) {
  if (!isObject(value)) return false;
  const own = Object.keys(value);
  if (own.length !== CONTEXT_FIELDS.length) return false;
  if (!CONTEXT_FIELDS.every((name) => Object.prototype.hasOwnProperty.call(value, name))) return false;
  return CONTEXT_FIELDS.every((name) => {
    const member = value[name];
    if (name === 'targetId') return member === null || textWithin(member, Infinity);
    if (NULLABLE.has(name) && member === null) return true;
    return textWithin(member, LONGEST);
  });
}

// The eight members compared one by one.
export function sameOperationContext(a, b) {
  return CONTEXT_FIELDS.every((name) => a[name] === b[name]);
}

// The canonical form: compact JSON in field order, the nullable members written as null.
export function operationContextText(context) {
  const ordered = {};
  for (const name of CONTEXT_FIELDS) ordered[name] = context[name] ?? null;
  return JSON.stringify(ordered);
}
