// The school's identity as the letters and documents print it: name, address, director and
// signature, read from the settings in one action.
import { apiGet } from '../../core/api/index.js';
import { guessNomFromEmail } from '../../shared/format/index.js';
import { toastError } from '../../shared/kit/index.js';

export const COURRIER_SETTINGS_KEYS = Object.freeze([
  'school_rne', 'school_name', 'school_city', 'school_phone', 'school_email', 'school_postal_code', 'school_address',
  'director_name', 'director_sex', 'director_signature', 'account_email',
]);

/** {data, w, h} from the stored JSON text, or null. */
export function parseDirectorSignature(text) {
  let value;
  try {
    value = JSON.parse(String(text ?? ''));
  } catch {
    return null;
  }
  if (!value || typeof value !== 'object' || typeof value.data !== 'string' || !value.data.trim()) return null;
  const num = (n) => (typeof n === 'number' && Number.isFinite(n) ? n : null);
  return { data: value.data, w: num(value.w), h: num(value.h) };
}

export function directorSignatureLabel(sex) {
  const s = String(sex ?? '').trim().toUpperCase();
  if (s === 'M') return 'Le directeur,';
  if (s === 'F') return 'La directrice,';
  return 'Le directeur / La directrice,';
}

/** The printed size of the signature: inside 50 × 25, proportions kept. */
export function signatureBox(w, h) {
  const MAX_W = 50;
  const MAX_H = 25;
  if (!(Number(w) > 0) || !(Number(h) > 0)) return { w: MAX_W, h: MAX_H };
  const scale = Math.min(MAX_W / w, MAX_H / h);
  return { w: w * scale, h: h * scale };
}

export function signatureImageFormat(dataUrl) {
  return /^data:image\/jpe?g[;,]/i.test(String(dataUrl ?? '')) ? 'JPEG' : 'PNG';
}

/** {cfg, dirName, dirSex, signature, settingsUnavailable}. */
export async function loadSchoolContext(reader = apiGet) {
  let cfg = Object.fromEntries(COURRIER_SETTINGS_KEYS.map((k) => [k, '']));
  let settingsUnavailable = false;
  try {
    const answer = await reader('api.php', { action: 'settings_get', keys: [...COURRIER_SETTINGS_KEYS] });
    if (answer?.ok === true && answer.items && typeof answer.items === 'object') {
      for (const key of COURRIER_SETTINGS_KEYS) cfg[key] = String(answer.items[key] ?? '');
    } else {
      settingsUnavailable = true;
    }
  } catch {
    settingsUnavailable = true;
    cfg = { ...cfg };
  }
  const dirName = cfg.director_name.trim() || guessNomFromEmail(cfg.account_email.trim());
  return { cfg, dirName, dirSex: cfg.director_sex, signature: parseDirectorSignature(cfg.director_signature), settingsUnavailable };
}

export function ensureSchoolConfigured(context, { scope = 'courrier', what = '', requireDirector = true } = {}) {
  if (!context || context.settingsUnavailable) {
    toastError('Impossible de lire les réglages de l’école. Réessayez.', undefined, { scope });
    return false;
  }
  const suffix = what ? ` ${what}` : '';
  const noName = !String(context.cfg?.school_name ?? '').trim();
  if (noName || (requireDirector && !String(context.dirName ?? '').trim())) {
    toastError(requireDirector
      ? `Renseignez le nom de l'école et du directeur dans les réglages de l'école${suffix}.`
      : `Renseignez le nom de l'école dans les réglages de l'école${suffix}.`, undefined, { scope });
    return false;
  }
  return true;
}
