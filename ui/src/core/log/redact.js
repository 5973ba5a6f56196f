// The redactor: every text passes here before it leaves memory (file journal, incident
// reports, problem report). Personal and secret data become bracketed French labels.
import { COMMON_WORDS, UPPERCASE_EXEMPT } from './wordLists.js';

export const DEFAULT_MAX = 4000;

// Word boundary: not next to a Latin letter, an accented Latin letter, a digit or "_".
const W = 'A-Za-z\\u00C0-\\u00D6\\u00D8-\\u00F6\\u00F8-\\u024F0-9_';
const NB = `(?<![${W}])`;
const NA = `(?![${W}])`;
// Before a key: not glued to a letter or a digit (an underscore prefix still counts).
const KB = '(?<![A-Za-z\\u00C0-\\u00D6\\u00D8-\\u00F6\\u00F8-\\u024F0-9])';

function stripAccents(s) {
  return s.normalize('NFD').replace(/\p{M}/gu, '');
}

function alternation(words) {
  return [...words]
    .sort((a, b) => b.length - a.length)
    .map((w) => w.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'))
    .join('|');
}

// A key, an optional (escaped) quote and ":" or "=", with optional blanks around.
const SEP = `\\\\?["']?[ \\t]*[:=][ \\t]*`;

// --- Step 2.1 and 2.2: data and secrets -----------------------------------------------
const DATA_URL = /data:[\w.+/-]*(?:;[\w-]+=[\w.-]+)*;base64,[A-Za-z0-9+/]+={0,2}/gi;
const LONG_BASE64 = /[A-Za-z0-9+/]{120,}={0,2}/g;
const AUTH_TOKEN = /\b(?:Bearer|Basic) [A-Za-z0-9\-._~+/]{8,}=*/gi;
const SECRET_KEYS = ['password', 'passwd', 'pwd', 'mot_de_passe', 'motdepasse', 'passphrase', 'token',
  'access_token', 'refresh_token', 'id_token', 'secret', 'client_secret', 'api_key', 'apikey', 'api-key',
  'authorization', 'auth', 'session', 'cookie', 'signature'];
const SECRET_VALUE = new RegExp(`(${alternation(SECRET_KEYS)})(${SEP}\\\\?["']?)[^\\s,;()\\[\\]{}"'\\\\]+`, 'gi');

// --- Steps 2.3 to 2.7 ---------------------------------------------------------------------
const EMAIL = /[A-Za-z0-9._%+-]+@[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)*\.[A-Za-z]{2,}/g;
const QUERY_VALUE = /([?&][A-Za-z0-9_.\-[\]%]+=)[^\s&#"']+/g;

const CIVILITIES = ['M.', 'MM.', 'Mme', 'Mmes', 'Mlle', 'Mlles', 'Mr', 'Dr', 'Pr', 'Me', 'Madame', 'Mesdames',
  'Monsieur', 'Messieurs', 'Mademoiselle', 'Docteur', 'Ma[îi]tre', '[ÉEée]l[èe]ves?', '[ÉEée]tudiante?',
  '[ÉEée]nfant', '[Pp]arent', '[Rr]esponsable', '[Rr]epr[ée]sentant'];
const CAP_LETTER = '\\p{Lu}';
const NAME_WORD = `${CAP_LETTER}[\\p{L}'’-]*`;
const CIVILITY_NAME = new RegExp(
  `${NB}(${CIVILITIES.map((c) => c.replace('.', '\\.')).join('|')})(\\.?[ \\t\\u00A0]+)(${NAME_WORD}(?:[ \\t\\u00A0]+${NAME_WORD})*)${NA}`,
  'gu',
);

const HOME_UNIX = /\/(?:users|home)\/[^/\s"'<>]+/gi;
const HOME_WINDOWS = /[A-Za-z]:\\Users\\[^\\\s"'<>]+/gi;
const TMP_DIR = /\/var\/folders\/[^\s"'<>]*/gi;

const FILE_EXT = 'pdf|docx?|xlsx?|pptx?|odt|ods|odp|rtf|txt|csv|jpe?g|png|gif|heic|zip|eml|msg';
const FILE_AFTER_SLASH = new RegExp(`([/\\\\])[^/\\\\\\r\\n"'<>|[\\]]+?\\.(${FILE_EXT})${NA}`, 'gi');
const FILE_BARE = new RegExp(`(?<![/\\\\${W}\\]])[^\\s/\\\\"'<>|:[\\]()]+\\.(${FILE_EXT})${NA}`, 'gi');

// --- Step 2.8: mailbox and folder names ----------------------------------------------------
const FOLDER_WORDS = new Set(`inbox boite reception recus courrier courriers envoyes envoye elements items sent
sentmail brouillons drafts draft corbeille trash deleted bin indesirables indesirable pourriel pourriels junk
spam archive archives outbox templates modeles notes starred important all mail messages gmail quarantaine
vantrel`.split(/\s+/));
const FOLDER_KEYS = ['folder', 'folders', 'folderpath', 'folder_path', 'folderPath', 'mailbox', 'mailboxes',
  'origin_mailbox', 'target_mailbox', 'dossier', 'dossiers', 'boite', 'boîte'];
const FOLDER_VALUE = new RegExp(
  `(${alternation(FOLDER_KEYS)})(${SEP})(\\\\"(?:[^\\\\]|\\\\(?!"))*?\\\\"|"[^"]*"|'[^']*'|«[^»]*»|\\[[^\\]]*\\]|[^\\r\\n"',;}]+)`,
  'gi',
);
const IMAP_NOT_A_MAILBOX = new Set(['failed', 'error', 'erreur', 'echec', 'echoue', 'echouee', 'ok', 'no', 'bad',
  'command', 'response', 'timeout', 'count', 'refuse']);
const IMAP_COMMAND = /\b(SELECT|EXAMINE|STATUS|SEARCH|FETCH|APPEND) ("(?:[^"\\]|\\.)*"|[^;,(\r\n]+?)( ?\([^)]*\))?: /g;
const BRACKET_LABEL = /^\[[^\]\s]*\]$/u;
const FOLDER_TOKEN = /\[[^\]\s]*\]|[\p{L}\p{N}_'’-]+/gu;

function isFolderWord(word) {
  return FOLDER_WORDS.has(stripAccents(word).toLowerCase());
}

export function scrubFolderName(name) {
  const scrubbed = name.replace(FOLDER_TOKEN, (tok) => {
    if (tok.startsWith('[')) return tok;
    if (!/\p{L}/u.test(tok) || isFolderWord(tok)) return tok;
    return '[dossier]';
  });
  return scrubbed.replace(/\[dossier\](?:[ \t_-]+\[dossier\])+/g, '[dossier]');
}

function unquote(value) {
  let v = value.trim();
  if (v.startsWith('\\"') && v.endsWith('\\"') && v.length >= 4) return v.slice(2, -2);
  if (v.length >= 2 && ((v[0] === '"' && v.at(-1) === '"') || (v[0] === "'" && v.at(-1) === "'") || (v[0] === '«' && v.at(-1) === '»'))) {
    return v.slice(1, -1).trim();
  }
  return v;
}

// Values a folder group names: each quoted element of a bracket value, else the value itself.
function folderValues(raw) {
  const v = raw.trim();
  if (v.startsWith('[') && v.endsWith(']')) {
    const quoted = [...v.matchAll(/"([^"]*)"|'([^']*)'/g)].map((m) => m[1] ?? m[2]);
    return quoted.length ? quoted : [v.slice(1, -1)];
  }
  return [unquote(v)];
}

function scrubFolderGroup(raw) {
  const v = raw.trim();
  // A value that is already a label ("[email]") stays.
  if (/^\[\p{Ll}+\]$/u.test(v)) return raw;
  if (v.startsWith('[') && v.endsWith(']')) return '[' + scrubFolderName(v.slice(1, -1)) + ']';
  const quoted = /^(\\"|"|'|«)([\s\S]*)(\\"|"|'|»)$/.exec(raw);
  if (quoted) return quoted[1] + scrubFolderName(quoted[2]) + quoted[3];
  return scrubFolderName(raw);
}

// Folder key: value lines; used by redactExtra to carry folder names from line to line.
export function findFolderValues(text) {
  const found = [];
  for (const m of String(text).matchAll(FOLDER_VALUE)) found.push(...folderValues(m[3]));
  return found.filter(Boolean);
}

function redactFolders(text, folderNames) {
  const remembered = [];
  let out = text.replace(FOLDER_VALUE, (all, key, sep, value) => {
    if (/^\[\p{Ll}+\]$/u.test(value.trim())) return all;
    remembered.push(...folderValues(value));
    return key + sep + scrubFolderGroup(value);
  });
  out = out.replace(IMAP_COMMAND, (all, cmd, arg, group = '') => {
    const bare = unquote(arg);
    const first = stripAccents(bare.split(/\s+/)[0] || '').toLowerCase();
    if (IMAP_NOT_A_MAILBOX.has(first)) return all;
    remembered.push(bare);
    return `${cmd} ${scrubFolderName(arg)}${group}: `;
  });

  const candidates = new Set();
  const consider = (piece, fromBlankSplit = false) => {
    const p = piece.trim();
    if (p.length < 3 || !/\p{L}/u.test(p) || BRACKET_LABEL.test(p)) return;
    if (fromBlankSplit && COMMON_WORDS.has(stripAccents(p).toLowerCase())) return;
    if (scrubFolderName(p) !== p) candidates.add(p);
  };
  for (const value of [...remembered, ...folderNames.filter((f) => typeof f === 'string')]) {
    consider(value);
    for (const piece of value.split('/')) consider(piece);
    for (const piece of value.split('.')) consider(piece);
    for (const piece of value.split(/[/.\\]/)) consider(piece);
    // Each word of a several-word name, so that a later bare mention of one is caught too.
    for (const piece of value.split(/[/.\\\s]+/)) consider(piece, true);
  }
  const sorted = [...candidates].sort((a, b) => b.length - a.length);
  for (const c of sorted) {
    const re = new RegExp(`${NB}${c.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}${NA}`, 'giu');
    out = out.replace(re, (m) => scrubFolderName(m));
  }
  return out;
}

// --- Step 2.9: SQL --------------------------------------------------------------------------
const SQL_MARK = new RegExp(`${NB}(?:SELECT|INSERT[ \\t]+INTO|UPDATE|DELETE[ \\t]+FROM|VALUES|WHERE|CREATE[ \\t]+TABLE)${NA}`, 'i');
const SQL_LITERAL = /'(?:[^']|'')*'/g;
const SQL_NUMBER = /([=<>][ \t]*)-?[ \t]*\d+(?:[.,]\d+)?(?!\d)/g;

// --- Step 2.10: dates -----------------------------------------------------------------------
const MONTHS = 'janvier|f[ée]vrier|fevrier|mars|avril|mai|juin|juillet|ao[ûu]t|septembre|octobre|novembre|d[ée]cembre';
const DATES = [
  /(?<!\d)\d{4}-\d{2}-\d{2}(?:[T ]\d{2}:\d{2}(?::\d{2}(?:[.,]\d+)?)?(?:Z|[+-]\d{2}:?\d{2})?)?(?!\d)/g,
  /(?<!\d)\d{1,2}[/-]\d{1,2}[/-]\d{4}(?!\d)/g,
  /(?<!\d)\d{1,2}\.\d{1,2}\.\d{4}(?!\d)/g,
  /(?<!\d)\d{1,2}\/\d{1,2}\/\d{2}(?!\d)/g,
  new RegExp(`${NB}\\d{1,2}(?:er)?[ \\t\\u00A0]+(?:${MONTHS})(?:[ \\t\\u00A0]?\\d{4})?${NA}`, 'gi'),
];

// --- Step 2.11: personal keys ---------------------------------------------------------------
const PERSONAL_KEYS = ['nom', 'noms', 'prenom', 'prénom', 'prenoms', 'prénoms', 'nom_famille', 'nom_usage',
  'last_name', 'lastname', 'first_name', 'firstname', 'full_name', 'fullname', 'display_name', 'eleve', 'élève',
  'eleves', 'élèves', 'student', 'enfant', 'child', 'parent', 'responsable', 'tuteur', 'representant',
  'représentant', 'adresse', 'address', 'addr', 'rue', 'ville', 'cp', 'code_postal', 'naissance', 'date_naissance',
  'birthdate', 'birth_date', 'dob', 'tel', 'telephone', 'téléphone', 'phone', 'mobile', 'portable', 'email', 'mail',
  'courriel', 'e_mail', 'login', 'username', 'user', 'utilisateur', 'compte', 'account', 'ine', 'nir', 'insee',
  'studentid', 'student_id', 'eleveid', 'eleve_id', 'pupilid', 'pupil_id', 'contactid', 'contact_id', 'parentid',
  'parent_id', 'personid', 'person_id', 'responsableid', 'responsable_id'];
const PERSONAL_VALUE = new RegExp(
  `${KB}(${alternation(PERSONAL_KEYS)})(${SEP})(?:"[^"]*"|'[^']*'|«[^»]*»|\\{[^}]*\\}|\\[[^\\]]*\\]|[^\\s,;()\\[\\]{}"']+)`,
  'gi',
);

// --- Step 2.12: identifiers -----------------------------------------------------------------
const IBAN = new RegExp(`${NB}[A-Z]{2}\\d{2}(?: ?[A-Z0-9]{4}){2,7}(?: ?[A-Z0-9]{1,4})${NA}`, 'g');
const ELEVEN = new RegExp(`${NB}[A-Za-z0-9]{11}${NA}`, 'g');
const UAI = new RegExp(`${NB}\\d{7}[A-Za-z]${NA}`, 'g');
const PHONE = /(?<![\d+])(?:\+33|0033|0)[ .-]?[1-9](?:[ .-]?\d{2}){4}(?!\d)/g;
const DIGIT_RUN = /(?<!\d)\d[\d .-]*\d(?!\d)/g;

// --- Step 2.13: capitalised names -----------------------------------------------------------
const CAP = '\\p{Lu}\\p{Ll}+(?:[\'’-]\\p{Lu}\\p{Ll}+)*';
const UPPER = '\\p{Lu}{3,}(?:[\'’-]\\p{Lu}{2,})*';
const PARTICLES = new Set(['le', 'la', 'les', 'de', 'du', 'des', 'd', 'van', 'von', 'der', 'den', 'di', 'da', 'dal',
  'dos', 'del', 'el', 'al', 'ben', 'bin', 'saint', 'sainte', 'mac', 'mc', 'ep']);
const PARTICLE = alternation([...PARTICLES].flatMap((p) => [p, p[0].toUpperCase() + p.slice(1)]));
const UPPER_CAP = new RegExp(`${NB}(${UPPER})([ \\t]+)(${CAP})${NA}`, 'gu');
const CAP_UPPER = new RegExp(`${NB}(${CAP})([ \\t]+)(${UPPER})${NA}`, 'gu');
const NAME_RUN = new RegExp(`${NB}(?:${CAP}|${PARTICLE})(?: (?:${CAP}|${PARTICLE}))*${NA}`, 'gu');
const SENTENCE_BREAK = new Set(['.', '!', '?', '…', ':', ';', '—', '–', '→', '(', '[', '{', '<', '>', '|', '/', '\\', '\n', '\r']);

// Civilities stay in front of the name they announce.
const CIVILITY_WORDS = new Set(['m', 'mm', 'mme', 'mmes', 'mlle', 'mlles', 'mr', 'dr', 'pr', 'me', 'madame',
  'mesdames', 'monsieur', 'messieurs', 'mademoiselle', 'docteur', 'maitre']);

function isCommon(word) {
  const plain = stripAccents(word).toLowerCase();
  return COMMON_WORDS.has(plain) || CIVILITY_WORDS.has(plain);
}

function isExemptUpper(word) {
  return UPPERCASE_EXEMPT.has(stripAccents(word));
}

function beginsSentence(text, index) {
  let i = index - 1;
  while (i >= 0 && (text[i] === ' ' || text[i] === '\t')) i -= 1;
  return i < 0 || SENTENCE_BREAK.has(text[i]);
}

function redactNameRun(run, atSentenceStart) {
  const out = [];
  let group = [];
  let counted = 0;
  let firstGroup = true;
  let allowance = atSentenceStart;
  const close = () => {
    if (!group.length) return;
    const trailing = [];
    while (group.length && PARTICLES.has(group.at(-1).toLowerCase())) trailing.unshift(group.pop());
    const needed = firstGroup && allowance ? 2 : 1;
    if (counted >= needed) out.push('[nom]');
    else out.push(...group);
    out.push(...trailing);
    group = [];
    counted = 0;
    firstGroup = false;
  };
  for (const word of run.split(' ')) {
    if (PARTICLES.has(word.toLowerCase())) {
      if (group.length) group.push(word);
      else {
        out.push(word);
        allowance = false;
      }
    } else if (isCommon(word)) {
      close();
      out.push(word);
    } else {
      group.push(word);
      counted += 1;
    }
  }
  close();
  return out.join(' ');
}

function redactNames(text) {
  let out = text.replace(UPPER_CAP, (all, upper, blanks, cap) => {
    if (isExemptUpper(upper)) return all;
    return isCommon(cap) ? `[nom]${blanks}${cap}` : '[nom]';
  });
  out = out.replace(CAP_UPPER, (all, cap, blanks, upper) => {
    if (isExemptUpper(upper)) return all;
    return isCommon(cap) ? `${cap}${blanks}[nom]` : '[nom]';
  });
  return out.replace(NAME_RUN, (run, offset, whole) => redactNameRun(run, beginsSentence(whole, offset)));
}

// --- Step 2.14: free text -------------------------------------------------------------------
const FREE_TEXT_KEYS = ['subject', 'objet', 'sujet', 'title', 'titre', 'body', 'body_text', 'body_html', 'corps',
  'snippet', 'preview', 'extrait', 'notes', 'note', 'observations', 'observation', 'commentaire', 'comment',
  'description', 'resume', 'résumé', 'summary', 'content', 'contenu', 'texte', 'text', 'source_text',
  'search_text', 'reason', 'motif', 'objectives', 'objectifs'];
const FREE_TEXT_VALUE = new RegExp(
  `${KB}(${alternation(FREE_TEXT_KEYS)})(${SEP})(?:"[^"]*"|'[^']*'|«[^»]*»|\\{[^}]*\\}|\\[[^\\]]*\\]|[^\\r\\n"'}]+)`,
  'gi',
);

function toText(value) {
  if (value === null || value === undefined) return '';
  if (typeof value === 'string') return value;
  if (value instanceof Error) return `${value.name}: ${value.message}`;
  try {
    const json = JSON.stringify(value);
    if (typeof json === 'string') return json;
  } catch {
    // fall back to the plain conversion
  }
  return String(value);
}

export function redactForLog(value, max = DEFAULT_MAX, folderNames = []) {
  let t = toText(value);
  if (t === '') return t;

  t = t.replace(DATA_URL, '[données]').replace(LONG_BASE64, '[données]');
  t = t.replace(AUTH_TOKEN, '[secret]').replace(SECRET_VALUE, (all, key, sep) => `${key}${sep}[secret]`);
  t = t.replace(EMAIL, '[email]');
  t = t.replace(QUERY_VALUE, '$1[valeur]');
  t = t.replace(CIVILITY_NAME, (all, civility, blanks) => `${civility}${blanks}[nom]`);
  t = t.replace(HOME_UNIX, '~').replace(HOME_WINDOWS, '~').replace(TMP_DIR, '[tmp]');
  t = t.replace(FILE_AFTER_SLASH, '$1[fichier].$2').replace(FILE_BARE, '[fichier].$1');
  t = redactFolders(t, Array.isArray(folderNames) ? folderNames : []);
  if (SQL_MARK.test(t)) t = t.replace(SQL_LITERAL, "'?'").replace(SQL_NUMBER, '$1?');
  for (const re of DATES) t = t.replace(re, '[date]');
  // A spaced number after a personal key ("tel: 06 12 34 56 78") goes whole, not its first group.
  t = t.replace(PHONE, '[téléphone]');
  t = t.replace(PERSONAL_VALUE, (all, key, sep) => `${key}${sep}[masqué]`);
  t = t.replace(IBAN, '[iban]');
  t = t.replace(ELEVEN, (m) => ((m.match(/\d/g) || []).length >= 9 ? '[identifiant]' : m));
  t = t.replace(UAI, '[uai]');
  t = t.replace(DIGIT_RUN, (m) => ((m.match(/\d/g) || []).length >= 11 ? '[identifiant]' : m));
  t = redactNames(t);
  t = t.replace(FREE_TEXT_VALUE, (all, key, sep) => `${key}${sep}[texte]`);
  t = t.replace(/«[^»]*»/g, '«[texte]»');
  t = t.replace(/"([^"\r\n]{41,})"/g, '"[texte]"').replace(/“([^”]{41,})”/g, '“[texte]”');

  if (t.length > max) t = `${t.slice(0, max)}\n… [tronqué à ${max} caractères]`;
  return t;
}

export function redactStack(stack, maxLines = 12) {
  if (typeof stack !== 'string' || stack === '') return '';
  const lines = stack.split(/\r?\n/);
  const kept = lines.slice(0, maxLines + 1);
  if (lines.length > kept.length) kept.push(`… (${lines.length - kept.length} lignes omises)`);
  return redactForLog(kept.join('\n'));
}

function errorText(e) {
  return `${e.name}: ${e.message}`;
}

function extraValueText(value) {
  if (value === null || typeof value !== 'object') return String(value);
  if (value instanceof Error) return errorText(value);
  try {
    return JSON.stringify(value, (k, v) => (v instanceof Error ? errorText(v) : v));
  } catch {
    return '[non sérialisable]';
  }
}

const EXTRA_MAX_ENTRIES = 8;

// The details' key and value texts (at most 8), and whether keys were left out.
function extraPairs(extra) {
  const pairs = [];
  let truncated = false;
  if (!extra || typeof extra !== 'object' || Array.isArray(extra)) return { pairs, truncated };
  for (const [rawKey, value] of Object.entries(extra)) {
    if (value === undefined) continue;
    if (pairs.length === EXTRA_MAX_ENTRIES) {
      truncated = true;
      break;
    }
    const text = extraValueText(value).slice(0, 4000);
    if (text === '') continue;
    pairs.push([rawKey.slice(0, 40), text]);
  }
  return { pairs, truncated };
}

const pairFolders = (pairs) => pairs.flatMap(([k, v]) => findFolderValues(`${k}: ${v}`));

/** The folder names the details carry, for redacting a message that goes with them. */
export function extraWords(extra) {
  return pairFolders(extraPairs(extra).pairs);
}

export function redactExtra(extra) {
  if (!extra || typeof extra !== 'object' || Array.isArray(extra)) return '';
  const { pairs, truncated } = extraPairs(extra);
  const folders = pairFolders(pairs);
  const lines = pairs.map(([k, v]) => redactForLog(`${k}: ${v}`, 4000, folders).slice(0, k.length + 2 + 300));
  if (truncated) lines.push('… (clés supplémentaires omises)');
  return lines.join('\n');
}
