// The PDF bench: every printable PDF of the application, generated from fictitious data,
// with its size and time. Each case calls the real builder of its document, which its area
// provides here; a case whose builder is not there yet fails in its chip.
import { log } from '../../../core/log/index.js';
import { esc } from '../../../shared/format/text.js';
import { createModal, toast } from '../../../shared/kit/index.js';
import { callService } from '../services.js';

const FAMILLES = 'Courriers aux familles';
const ATTESTATIONS = 'Attestations et relevés';
const CR = 'Comptes rendus';
const APPEL = 'Appel en classe';

/** [id, group, label, hint] */
export const PDF_BENCH_CASES = Object.freeze([
  ['ee-coupon', FAMILLES, 'Convocation en équipe éducative', 'Convocation complète avec son coupon-réponse détachable'],
  ['ee-sans-coupon', FAMILLES, 'Convocation en équipe éducative — sans coupon', 'Même convocation, coupon retiré : mise en page sur une page'],
  ['ee-limites', FAMILLES, 'Convocation — cas limites', 'Noms très longs, accents et apostrophes : coupures de lignes'],
  ['ee-vide', FAMILLES, 'Convocation — champs vides', 'Aucun champ rempli : les blancs restent lisibles'],
  ['courrier-libre', FAMILLES, 'Courrier libre', 'Texte libre sur plusieurs paragraphes'],
  ['convocation-conseil', FAMILLES, 'Convocation de conseil', 'Ordre du jour du conseil d’école et liste des membres'],
  ['note-rentree-complete', FAMILLES, 'Note de rentrée — formulaire complet', 'Tous les blocs de la note et du formulaire'],
  ['note-rentree-partielle', FAMILLES, 'Note de rentrée — formulaire partiel', 'Blocs facultatifs absents : pas de trou dans la page'],
  ['certificat', ATTESTATIONS, 'Certificat de scolarité', 'Un élève, signature et cachet'],
  ['certificats-classe', ATTESTATIONS, 'Certificats de scolarité — classe entière', 'Une page par élève de la classe'],
  ['fiche-renseignements', ATTESTATIONS, 'Fiche de renseignements', 'Deux responsables légaux et un contact d’urgence'],
  ['fiche-renseignements-sans-responsable', ATTESTATIONS, 'Fiche de renseignements — sans aucun responsable connu', 'Cases à remplir à la main à la place des responsables'],
  ['fiches-renseignements-classe', ATTESTATIONS, 'Fiches de renseignements — classe entière', 'Une fiche par élève, dans l’ordre alphabétique'],
  ['package-rentree', ATTESTATIONS, 'Package de rentrée — classe entière', 'Fiches, certificats et note réunis par élève'],
  ['releve-absences', ATTESTATIONS, "Relevé d'absences", 'Quelques absences justifiées et non justifiées'],
  ['releve-absences-long', ATTESTATIONS, "Relevé d'absences — sur deux pages", "40 absences, motifs masqués : pagination et report de l'en-tête de tableau"],
  ['releve-absences-vide', ATTESTATIONS, "Relevé d'absences — aucune absence", 'Aucune ligne : la mention d’absence de relevé'],
  ['cr-ebep', CR, "CR d'équipe éducative", 'Participants, échanges et décisions'],
  ['cr-ess', CR, "CR d'équipe de suivi de la scolarisation (ESS)", 'Bloc du projet personnalisé de scolarisation'],
  ['cr-institutionnel', CR, 'CR de réunion institutionnelle', 'Ordre du jour et relevé de décisions'],
  ['appel-bandes', APPEL, 'Bandes à coller dans le cahier', 'Une bande par enseignant, découpe sur pointillés'],
  ['appel-code', APPEL, "Fiche code d'un enseignant", 'Code d’appel et QR code'],
  ['cahier-appel', APPEL, "Cahier d'appel mensuel", 'Un mois complet, jours fériés grisés'],
  ['cahier-appel-vide', APPEL, "Cahier d'appel — mois sans absence", 'Grille vide du mois'],
].map(([id, group, label, hint]) => Object.freeze({ id, group, label, hint })));

const builders = new Map();

/** Gives a case its builder: () → {bytes, fileName}. */
export function registerPdfBenchBuilder(id, builder) {
  if (!PDF_BENCH_CASES.some((c) => c.id === id)) throw new TypeError(`Cas du banc PDF inconnu : ${id}`);
  builders.set(id, builder);
  return () => builders.delete(id);
}

/** Generates one case; answers {ok, bytes, ms, fileName} or {ok: false, error}. */
export async function generateBenchCase(id, now = () => globalThis.performance.now()) {
  const builder = builders.get(id);
  const started = now();
  try {
    if (!builder) throw new Error('Générateur de ce document pas encore disponible dans cette version');
    const out = await builder();
    const bytes = out?.bytes;
    if (!bytes || !bytes.length) throw new Error('PDF vide');
    return { ok: true, bytes, ms: Math.round(now() - started), fileName: out.fileName || `${id}.pdf` };
  } catch (err) {
    return { ok: false, error: String(err?.message ?? err) };
  }
}

const STYLE = `
#pdfBenchOverlay .pdf-bench-group{margin:12px 0 4px;font-weight:700}
#pdfBenchOverlay .pdf-bench-row{display:grid;grid-template-columns:1fr auto auto;gap:8px;align-items:center;padding:6px 0;border-bottom:1px solid var(--border)}
#pdfBenchOverlay .pdf-bench-hint{font-size:12px;color:var(--muted)}
`;

export function openPdfBench() {
  const d = globalThis.document;
  if (!d.getElementById('pdfBenchStyle')) {
    const style = d.createElement('style');
    style.id = 'pdfBenchStyle';
    style.textContent = STYLE;
    d.head.append(style);
  }
  const modal = createModal({
    id: 'pdfBenchOverlay', title: "Banc d'essai PDF", icon: 'file', width: '760px',
    subtitle: "Données fictives — rien n'est lu dans la base, rien n'est écrit sur le disque.",
  });
  const groups = [...new Set(PDF_BENCH_CASES.map((c) => c.group))];
  modal.body.innerHTML = groups.map((g) => `<div class="pdf-bench-group">${esc(g)}</div>${PDF_BENCH_CASES.filter((c) => c.group === g).map((c) => (
    `<div class="pdf-bench-row" data-case="${c.id}"><div><div>${esc(c.label)}</div><div class="pdf-bench-hint">${esc(c.hint)}</div></div><span class="qz-chip qz-chip--neutral" hidden></span><button type="button" class="btn">Générer</button></div>`
  )).join('')}`).join('');
  const runOne = async (c) => {
    const row = modal.body.querySelector(`[data-case="${c.id}"]`);
    const chip = row.querySelector('.qz-chip');
    const result = await generateBenchCase(c.id);
    chip.hidden = false;
    if (result.ok) {
      chip.textContent = `${Math.round(result.bytes.length / 1024)} ko · ${result.ms} ms`;
      chip.title = '';
      Promise.resolve(callService('openPdfViewer', { bytes: result.bytes, fileName: result.fileName }))
        .catch((err) => log.warn('pdfBench', 'aperçu impossible', { error: String(err?.message ?? err) }));
    } else {
      chip.textContent = result.error.slice(0, 60);
      chip.title = result.error;
      toast.warn(`${c.label} : ${result.error}`);
    }
    return result.ok;
  };
  modal.body.addEventListener('click', (event) => {
    const row = event.target.closest?.('[data-case]');
    if (row && event.target.closest('button')) runOne(PDF_BENCH_CASES.find((c) => c.id === row.dataset.case));
  });
  const all = d.createElement('button');
  all.type = 'button';
  all.className = 'btn primary';
  all.textContent = 'Tout générer';
  all.addEventListener('click', async () => {
    all.disabled = true;
    let failures = 0;
    for (const c of PDF_BENCH_CASES) {
      all.textContent = `Génération… ${c.label}`;
      if (!(await runOne(c))) failures += 1;
    }
    all.disabled = false;
    all.textContent = 'Tout générer';
    const total = PDF_BENCH_CASES.length;
    if (failures) toast.warn(`${failures} ${failures === 1 ? 'document' : 'documents'} en échec sur ${total}`);
    else toast.success(`${total} documents générés sans erreur.`);
  });
  const close = d.createElement('button');
  close.type = 'button';
  close.className = 'btn ghost';
  close.textContent = 'Fermer';
  close.addEventListener('click', () => modal.close());
  modal.foot.append(close, all);
  return modal;
}
