// Giving back the free pages of a fragmented database file (VACUUM) at start, only once a
// backup has succeeded and when the work is short enough to wait for behind the splash.
import { log } from '../../../core/log/index.js';
import { clearSettingCache, setSetting, setting } from '../../../core/db/client.js';

export const RECLAIM_MESSAGE = 'Vantrel range vos données, c\'est un peu plus long que d\'habitude.';
export const RECLAIM_MIN_FREE_RATIO = 0.174;
export const RECLAIM_MIN_FREE_BYTES = 10 * 1024 * 1024;
export const RECLAIM_MAX_SECONDS = 45;
export const RECLAIM_BYTES_PER_SECOND = 3 * 1024 * 1024;

/** The decision from the file's figures: {pages, freePages, pageSize, hasBackup}. */
export function shouldReclaim({ pages, freePages, pageSize, hasBackup }) {
  if (!hasBackup || !(pages > 0)) return false;
  const size = pageSize > 0 ? pageSize : 4096;
  const free = Math.max(0, freePages || 0);
  const usedBytes = (pages - free) * size;
  const seconds = usedBytes / RECLAIM_BYTES_PER_SECOND;
  return seconds <= RECLAIM_MAX_SECONDS && free / pages >= RECLAIM_MIN_FREE_RATIO && free * size >= RECLAIM_MIN_FREE_BYTES;
}

async function pragma(db, name) {
  const rows = await db.select(`PRAGMA ${name}`, []);
  const value = rows[0] ? Object.values(rows[0])[0] : null;
  return Number(value) || 0;
}

/** The figures of the open database and whether a backup has succeeded. */
export async function reclaimFigures(db) {
  const backup = await setting('last_backup_at');
  return {
    pages: await pragma(db, 'page_count'),
    freePages: await pragma(db, 'freelist_count'),
    pageSize: await pragma(db, 'page_size'),
    hasBackup: typeof backup === 'string' ? backup.trim() !== '' : backup != null,
  };
}

export async function wantsReclaim(db) {
  try {
    if (shouldReclaim(await reclaimFigures(db))) return true;
  } catch (err) {
    log.warn('db.reclaim', 'mesure de la fragmentation impossible', { error: String(err?.message ?? err) });
    return false;
  }
  log.info('db.reclaim',
    'reprise différée : fragmentation sous le seuil, aucune sauvegarde encore réussie, ou durée estimée au-delà du plafond');
  return false;
}

export async function reclaimDatabaseSpace(db) {
  try {
    await db.execute('VACUUM', []);
    await setSetting(db, 'space_reclaim_done', new Date().toISOString());
    clearSettingCache('space_reclaim_done');
    log.info('db.reclaim', 'VACUUM effectué (espace récupéré)');
    return true;
  } catch (err) {
    log.warn('db.reclaim', 'VACUUM échoué (réessai au prochain boot)', { error: String(err?.message ?? err) });
    return false;
  }
}
