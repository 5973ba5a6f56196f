// "Aide": the help request, the replays of the guided tours, and "À propos".
import { invokeCommand } from '../../../core/commands.js';
import { getAppVersion } from '../../../core/appVersion.js';
import { setting } from '../../../core/db/client.js';
import { log } from '../../../core/log/index.js';
import { esc, toastError } from '../../../shared/kit/index.js';
import { service } from '../../shell/services.js';
import { blockHtml } from './fields.js';

export const REPLAY_TOURS = Object.freeze([
  ['mails', 'Mails'], ['school', 'Élèves'], ['documents', 'Documents'], ['pilotage', 'Calendrier'],
  ['taches', 'Tâches'], ['journal', 'Journal'], ['absences', 'Appel'], ['v2', 'Ce qui change dans la V2'],
]);
export const REPLAY_FAILED = 'La visite n’a pas pu démarrer. Réessayez.';

/* global __VANTREL_WEB_SERVICE_ORIGIN__ */
const SITE = typeof __VANTREL_WEB_SERVICE_ORIGIN__ === 'string' ? __VANTREL_WEB_SERVICE_ORIGIN__.replace(/\/+$/, '') : '';
export const WEATHER_CREDIT_URL = 'https://openweathermap.org/';

const linkHtml = (href, label) => `<a class="settings-link" href="${esc(href)}" data-external-link>${esc(label)}</a>`;

export function aideHtml() {
  const rows = REPLAY_TOURS.map(([id, title]) => `<li class="settings-row" data-tour-row="${esc(id)}"><span>${esc(title)}</span><button type="button" class="btn" data-replay="${esc(id)}">Revoir</button></li>`).join('');
  const links = SITE ? linkHtml(SITE, 'Site de Vantrel') : '';
  return blockHtml({
    title: 'J’ai besoin d’aide',
    bodyHtml: '<button type="button" class="btn primary" id="helpReportBtn">J’ai besoin d’aide…</button>',
    help: 'Décrivez ce qui ne va pas : votre message part avec le journal technique de l’application, sans le contenu de vos mails.',
  }) + blockHtml({
    title: 'Revoir une visite',
    bodyHtml: `<p class="settings-help">Choisissez un onglet pour revoir sa visite sur des données fictives. Vos données sont conservées.</p><ul class="settings-rows" id="helpReplayList">${rows}</ul>`,
  }) + blockHtml({
    id: 'helpAbout',
    title: 'À propos',
    bodyHtml: `<p class="settings-about__name"><strong>Vantrel</strong> — Tableau de bord de l’école</p>`
      + '<p class="settings-about__version">Version <span id="helpAboutVersion">…</span></p>'
      + (links ? `<p class="settings-about__links">${links}</p>` : '')
      + `<p class="settings-about__credit">Météo de l'Accueil : ${linkHtml(WEATHER_CREDIT_URL, 'OpenWeather')}</p>`,
  });
}

/** Binds the section; `beforeReplay` runs before a tour starts. */
export function bindAide(panel, { beforeReplay = async () => {} } = {}) {
  let replaying = false;
  setting('bienvenue_v2').then((value) => {
    if (value === 'nouvelle') panel.querySelector('[data-tour-row="v2"]')?.remove();
  }).catch(() => {});
  getAppVersion().then((version) => {
    const target = panel.querySelector('#helpAboutVersion');
    if (target && version) target.textContent = version;
  });

  async function report() {
    try {
      const open = service('reportProblem');
      if (!open) throw new Error('le signalement de problème n’est pas encore disponible');
      await open();
    } catch (err) {
      log.error('settings.aide.report', err);
    }
  }

  async function replay(id) {
    if (replaying) return;
    replaying = true;
    try {
      await beforeReplay();
      // The guided tours come with their own area; until then no tour can start.
      throw new Error(`visite « ${id} » indisponible dans cette version`);
    } catch (err) {
      toastError(REPLAY_FAILED, err, { scope: 'settings.revisite' });
    } finally {
      replaying = false;
    }
  }

  const onClick = (event) => {
    const link = event.target.closest?.('a[data-external-link]');
    if (link) {
      event.preventDefault();
      invokeCommand('plugin:opener|open_url', { url: link.getAttribute('href') }).catch((err) => log.error('settings.aide.about', err));
      return;
    }
    if (event.target.closest?.('#helpReportBtn')) report();
    const button = event.target.closest?.('[data-replay]');
    if (button) replay(button.dataset.replay);
  };
  panel.addEventListener('click', onClick);
  return { destroy: () => panel.removeEventListener('click', onClick) };
}
