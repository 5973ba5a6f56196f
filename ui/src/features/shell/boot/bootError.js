// The screen of a failed start: a dark overlay with a card, the error's own texts when it
// has some, its technical detail, and a retry that reloads the page unless the texts forbid
// it. Self-contained: it does not depend on the global style sheet.
import { AMBIGUOUS_SPACE_SCREEN } from '../../../core/db/client.js';
import { databaseTooNewScreen } from '../../../core/db/schemaVersionGuard.js';

export const DEFAULT_BOOT_ERROR = Object.freeze({
  title: "Vantrel n'a pas pu ouvrir sa base de données",
  message:
    'Le démarrage a été interrompu. Réessayez ; si le problème persiste, redémarrez l\'application ou restaurez une sauvegarde récente.',
  retry: true,
});

const STYLE = `
#bootDbError{position:fixed;inset:0;z-index:2000000;display:grid;place-items:center;background:rgba(15,23,42,.88);font-family:system-ui,sans-serif}
#bootDbError .boot-error-card{max-width:440px;width:calc(100vw - 48px);background:#fff;color:#0f172a;border-radius:14px;padding:24px;box-shadow:0 24px 60px rgba(0,0,0,.35)}
#bootDbError .boot-error-title{margin:0 0 10px;font-size:19px;line-height:1.3}
#bootDbError .boot-error-lead{margin:0 0 14px;font-size:14px;line-height:1.5;color:#334155}
#bootDbError .boot-error-details{margin:0 0 16px;font-size:13px;color:#475569}
#bootDbError .boot-error-pre{white-space:pre-wrap;overflow-wrap:anywhere;max-height:160px;overflow:auto;background:#f1f5f9;padding:8px;border-radius:8px;user-select:text;-webkit-user-select:text}
#bootDbError .boot-error-retry{font:inherit;font-size:14px;font-weight:600;padding:8px 16px;border:0;border-radius:8px;background:#5b3fd6;color:#fff;cursor:pointer}
`;

/** The texts of the screen for an error, by the error's name. */
export function bootErrorTexts(error) {
  if (error?.name === 'DatabaseTooNewError') return databaseTooNewScreen();
  if (error?.name === 'AmbiguousActiveSpaceError') return { ...AMBIGUOUS_SPACE_SCREEN, retry: true };
  return DEFAULT_BOOT_ERROR;
}

function detailOf(error) {
  if (error && typeof error.message === 'string' && error.message) return error.message;
  if (error === undefined || error === null || error === '') return 'Erreur inconnue';
  return typeof error === 'string' ? error : String(error);
}

export function showBootError(error, texts = bootErrorTexts(error)) {
  try {
    const doc = globalThis.document;
    if (!doc?.body || doc.getElementById('bootDbError')) return;
    if (!doc.getElementById('boot-error-styles')) {
      const style = doc.createElement('style');
      style.id = 'boot-error-styles';
      style.textContent = STYLE;
      doc.head.append(style);
    }
    const overlay = doc.createElement('div');
    overlay.id = 'bootDbError';
    overlay.className = 'boot-error-overlay';
    overlay.setAttribute('role', 'alert');
    const card = doc.createElement('div');
    card.className = 'boot-error-card';
    const title = doc.createElement('h1');
    title.className = 'boot-error-title';
    title.textContent = texts?.title || DEFAULT_BOOT_ERROR.title;
    const lead = doc.createElement('p');
    lead.className = 'boot-error-lead';
    lead.textContent = texts?.message || DEFAULT_BOOT_ERROR.message;
    const details = doc.createElement('details');
    details.className = 'boot-error-details';
    const summary = doc.createElement('summary');
    summary.textContent = 'Détail technique';
    const pre = doc.createElement('pre');
    pre.className = 'boot-error-pre';
    pre.textContent = detailOf(error);
    details.append(summary, pre);
    card.append(title, lead, details);
    if (texts?.retry !== false) {
      const retry = doc.createElement('button');
      retry.type = 'button';
      retry.className = 'boot-error-retry';
      retry.textContent = 'Réessayer';
      retry.addEventListener('click', () => doc.defaultView.location.reload());
      card.append(retry);
    }
    overlay.append(card);
    doc.body.append(overlay);
  } catch {
    // nothing more can be shown
  }
}
