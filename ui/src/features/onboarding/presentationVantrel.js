// The ten-slide presentation at the end of the first run, in the onboarding card's body.
import { esc } from '../../shared/kit/index.js';

export const SLIDES = Object.freeze([
  { id: 'accueil', tag: 'Votre école est prête', title: ['', ''], text: 'Élèves, mails et documents restent sur cet ordinateur, rangés au même endroit.' },
  { id: 'parcours', tag: 'Parcours', title: ['L’année se déroule ', 'dossier par dossier'], text: 'Les dossiers de l’année vous guident, étape par étape, de la rentrée aux conseils de fin d’année.' },
  { id: 'mails', tag: 'Mails', title: ['Vos mails ', 'suivis de près'], text: 'Vantrel relève votre messagerie académique par une connexion chiffrée et vous aide à ne rien laisser sans réponse.' },
  { id: 'eleves', tag: 'Élèves', title: ['Chaque élève ', 'd’un coup d’œil'], text: 'La fiche de l’élève réunit sa classe, ses responsables, ses documents et son suivi.' },
  { id: 'appel', tag: 'Appel', title: ['L’appel depuis ', 'le téléphone des enseignants'], text: 'Les enseignants font l’appel sur leur téléphone ; les absences arrivent dans Vantrel.' },
  { id: 'dispositifs', tag: 'Dispositifs', title: ['Les besoins particuliers ', 'suivis pas à pas'], text: 'PAP, PPRE, PAI, PPS : chaque dispositif a ses étapes, ses échéances et ses documents.' },
  { id: 'pv', tag: 'Conseil d’école', title: ['Le conseil d’école ', 'sans la corvée'], text: 'L’ordre du jour, la convocation et le procès-verbal se préparent dans Vantrel.' },
  { id: 'courriers', tag: 'Courriers', title: ['Des courriers ', 'déjà remplis'], text: 'Les formulaires et courriers reprennent l’identité de l’école et des élèves.' },
  { id: '108h', tag: '108 heures', title: ['Les 108 heures ', 'comptées pour vous'], text: 'Les réunions et animations de l’année s’additionnent d’elles-mêmes.' },
  { id: 'autres', tag: 'Et aussi', title: ['Et tout ', 'le reste'], text: 'Le calendrier, les tâches, le journal de direction, les ressources : tout est là quand vous en avez besoin.' },
]);

/** The first slide's title for a school name: [plain part, highlighted part]. */
export function welcomeTitle(schoolName) {
  const name = String(schoolName ?? '').trim();
  if (!name) return ['Bienvenue dans ', 'votre école'];
  const first = name.split(/\s+/)[0].normalize('NFD').replace(/\p{M}/gu, '').toLowerCase();
  if (first === 'ecole') return ['Bienvenue à l’', name];
  if (first === 'groupe') return ['Bienvenue au ', name];
  return ['Bienvenue à l’école ', name];
}

function slideHtml(slide, index, { schoolName, schoolCity }) {
  const [plain, strong] = index === 0 ? welcomeTitle(schoolName) : slide.title;
  const scene = index === 0
    ? `<div class="pres-scene pres-scene--accueil"><img src="/icon-petite.svg" alt="" width="64" height="64"><span class="pres-stamp">${esc(String(schoolCity ?? '').trim() || 'Prête')}</span></div>`
    : `<div class="pres-scene pres-scene--${esc(slide.id)}" aria-hidden="true"></div>`;
  const last = index === SLIDES.length - 1;
  const primary = index === 0 ? 'C’est parti →' : last ? 'Entrer dans Vantrel →' : 'Suivant →';
  const dots = SLIDES.map((_, i) => `<span class="pres-dot${i === index ? ' is-current' : ''}"></span>`).join('');
  return `<section class="pres-slide" aria-roledescription="diapositive" aria-label="${index + 1} sur ${SLIDES.length}" data-slide="${esc(slide.id)}">
    <p class="pres-tag">${esc(slide.tag)}</p>
    <h1 class="pres-title" id="presTitle" tabindex="-1">${esc(plain)}<mark>${esc(strong)}</mark></h1>
    <p class="pres-text">${esc(slide.text)}</p>${scene}
    <div class="pres-nav"><div class="pres-dots">${dots}</div>
      ${index > 0 ? '<button type="button" class="btn" data-pres="prev">← Précédent</button>' : ''}
      <button type="button" class="btn primary" data-pres="next">${primary}</button></div>
  </section>`;
}

/** Shows the presentation in `body`; resolves when it ends (skipped, or past the last slide). */
export function presenterVantrel(body, { schoolName = '', schoolCity = '' } = {}) {
  return new Promise((resolve) => {
    if (!body) return resolve('absent');
    const doc = body.ownerDocument;
    const card = body.closest('.onboarding-card') ?? body.parentElement;
    const head = card?.querySelector('.onboarding-card-head') ?? card;
    const skip = doc.createElement('button');
    skip.type = 'button';
    skip.className = 'btn pres-skip';
    skip.id = 'presSkip';
    skip.textContent = 'Passer la présentation';
    head?.prepend(skip);
    const previousLabel = card?.getAttribute('aria-labelledby');
    card?.classList.add('is-presentation');
    let index = 0;
    const show = () => {
      body.innerHTML = slideHtml(SLIDES[index], index, { schoolName, schoolCity });
      card?.setAttribute('aria-labelledby', 'presTitle');
      body.querySelector('#presTitle')?.focus();
    };
    const end = (how) => {
      body.removeEventListener('click', onClick);
      doc.removeEventListener('keydown', onKey);
      skip.remove();
      card?.classList.remove('is-presentation');
      if (previousLabel) card?.setAttribute('aria-labelledby', previousLabel);
      resolve(how);
    };
    const next = () => {
      if (index === SLIDES.length - 1) return end('done');
      index += 1;
      show();
      return undefined;
    };
    const prev = () => {
      if (index === 0) return;
      index -= 1;
      show();
    };
    const onClick = (e) => {
      const action = e.target.closest?.('[data-pres]')?.dataset.pres;
      if (action === 'next') next();
      else if (action === 'prev') prev();
    };
    const onKey = (e) => {
      if (e.key === 'ArrowRight') next();
      else if (e.key === 'ArrowLeft') prev();
    };
    skip.addEventListener('click', () => end('skipped'));
    body.addEventListener('click', onClick);
    doc.addEventListener('keydown', onKey);
    show();
  });
}
