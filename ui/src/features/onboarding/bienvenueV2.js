// What is new in this version: the mark of a space used before this version, and the tour
// that shows it once. The tour plays on the guided-tour engine; until that engine is there
// nothing opens and the start goes on to the mail discovery.
import { log } from '../../core/log/index.js';

export const CLE_BIENVENUE_V2 = 'bienvenue_v2';
export const ETAPES_V2 = Object.freeze([
  { story: 'v2-youpi', tab: 'accueil', title: 'Youpi, voici la V2 de Vantrel !' },
  { story: 'v2-accueil', tab: 'accueil', target: '.accueil-hero .hero-banner-icon', title: 'Un Accueil qui fait le point' },
  { story: 'v2-reponse', tab: 'mails', target: '#mailReplyDock', title: 'Répondre sans quitter le mail' },
  { story: 'v2-contacts', tab: 'mails', target: '#mailContactsBtn', title: 'Contacts et désabonnements' },
  { story: 'v2-dispositifs', tab: 'school', target: '#schoolDetail [data-qz-v2-tab="ebep"]', title: 'Les dispositifs se suivent pas à pas' },
  { story: 'v2-appel', tab: 'school', target: '#schoolDetail [data-appel-attendance-totals]', title: 'L’appel se fait depuis Élèves' },
  { story: 'v2-pv', tab: 'pilotage', target: '#calhubItemBubble .calhub-bubble-cr', title: 'Les PV de réunion s’écrivent dans Vantrel' },
  { story: 'v2-ressources', tab: 'ressources', title: 'Ressources a son onglet' },
  { story: 'v2-finale', tab: 'accueil', title: 'C’est tout pour les nouveautés' },
]);

/**
 * At the opening of the database: marks "a_montrer" a space used before (a stored version or
 * a finished first run) and "nouvelle" any other, without overwriting a value already there.
 */
export async function preparerBienvenueV2(db) {
  if (!db) return null;
  try {
    const rows = await db.select("SELECT key, value FROM settings WHERE key IN ('bienvenue_v2', 'app_version', 'first_run_completed')", []);
    const values = Object.fromEntries(rows.map((r) => [r.key, r.value]));
    if (values[CLE_BIENVENUE_V2] !== undefined && values[CLE_BIENVENUE_V2] !== null) return values[CLE_BIENVENUE_V2];
    const used = Boolean(String(values.app_version ?? '').trim()) || values.first_run_completed === '1';
    const mark = used ? 'a_montrer' : 'nouvelle';
    await db.execute('INSERT INTO settings (key, value) VALUES ($1, $2) ON CONFLICT(key) DO NOTHING', [CLE_BIENVENUE_V2, mark]);
    const after = await db.select('SELECT value FROM settings WHERE key = $1', [CLE_BIENVENUE_V2]);
    return after[0]?.value ?? mark;
  } catch (err) {
    log.warn('accueil.bienvenueV2', 'marque de la V2 non posée', { error: String(err?.message ?? err) });
    return null;
  }
}

let opening = null;

/** Opens the tour when it is due and an engine can play it; answers whether it opened. */
export function ouvrirBienvenueV2({ relecture = false, engine = null } = {}) {
  if (opening) return opening;
  opening = (async () => {
    try {
      if (!engine) return false;
      return Boolean(await engine({ relecture, etapes: ETAPES_V2 }));
    } catch (err) {
      log.warn('accueil.bienvenueV2', 'visite de la V2 indisponible', { error: String(err?.message ?? err) });
      return false;
    } finally {
      opening = null;
    }
  })();
  return opening;
}

export function fermerBienvenueV2() {
  return false;
}
