// The problem report against the HTTPS test server: the telephone rules, the redacted
// journal the service receives, an unconfirmed send and its same request id, a refusal,
// and the unsent request that outlives the dialog and a restart.
import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { $, openSchool, resetPage, startService, type, until, window } from './support.mjs';

const report = await import('../../../shared/reportProblem/index.js');
const { log } = await import('../../../core/log/index.js');
const { configureUsageSlugs } = await import('../usageSlugs.js');
const { clearServices } = await import('../../shell/services.js');

const SUBMIT = '/admin/support-submit.php';
const INSTALL_ID = '0badc0de-1111-4222-8333-444455556666';
let service;
let school;
let events;

const received = () => service.requests(SUBMIT).map((r) => JSON.parse(r.body));
const toasts = () => [...window.document.querySelectorAll('.toast, [class*="toast"]')].map((t) => t.textContent.replace(/\s+/g, ' ').trim()).filter(Boolean);
async function openAndFill({ context, message = 'L’impression des listes de classe ne part plus depuis ce matin.' } = {}) {
  const modal = await report.reportProblem(context);
  if (message !== null) type('supportMessage', message);
  return modal;
}
const send = async (count) => {
  $('supportSend').click();
  await until(() => received().length >= count && $('supportSend')?.textContent !== 'Envoi…', 'l’envoi');
};

before(async () => {
  service = await startService();
  school = await openSchool({ commands: { install_id_get: () => INSTALL_ID } });
});
after(async () => {
  await school?.done();
  await service?.done();
});
beforeEach(() => {
  resetPage();
  clearServices();
  events = [];
  configureUsageSlugs({ track: async (name, value) => { events.push([name, value]); } });
});

describe('demande d’aide', () => {
  test('téléphone : +33, 0033 et neuf chiffres donnent le même numéro ; cinq chiffres refusés', () => {
    const cases = [['+33 6 12 34 56 78', '0612345678', true], ['0033612345678', '0612345678', true], ['612345678', '0612345678', true],
      ['06.12.34.56.78', '0612345678', true], ['33612345678', '0612345678', true], ['12345', '12345', false], ['0012345678', '0012345678', false]];
    for (const [typed, normalized, valid] of cases) {
      assert.equal(report.normalizeFrenchPhone(typed), normalized, typed);
      assert.equal(report.isValidFrenchPhone(report.normalizeFrenchPhone(typed)), valid, typed);
    }
  });

  test('le journal reçu est expurgé ; le corps suit l’ordre et le contexte', async () => {
    service.routes([{ method: 'POST', path: SUBMIT, body: '{"ok":true}' }]);
    log.warn('mail.sync', 'Réponse de Marie Durand <marie.durand@ac-creteil.fr>', { telephone: '06 12 34 56 78', dossier: '/home/marie/Documents/Élèves' });
    log.info('eleves', 'Fiche de Lucas MARTIN enregistrée');
    await openAndFill({ context: { inOnboarding: true, stepTitle: 'Votre école', screen: '', email: 'marie.durand@ac-creteil.fr', schoolName: 'École des Tilleuls' } });
    assert.equal($('supportContext').textContent, 'École : École des Tilleuls · Étape en cours : Votre école');
    $('supportByPhone').click();
    type('supportPhone', '+33 6 12 34 56 78');
    await send(1);
    const [body] = received();
    assert.deepEqual(Object.keys(body), ['kind', 'contact_by_email', 'contact_by_phone', 'email', 'phone', 'message', 'diagnostic_log', 'app_version', 'os', 'install_id', 'request_id']);
    assert.equal(body.kind, 'rappel');
    assert.equal(body.phone, '0612345678');
    assert.equal(body.email, 'marie.durand@ac-creteil.fr');
    assert.equal(body.install_id, INSTALL_ID);
    assert.equal(body.message, 'L’impression des listes de classe ne part plus depuis ce matin.\n\nÉcole : École des Tilleuls\n\nÉtape en cours : Votre école');
    assert.match(body.diagnostic_log, /^Vantrel — journal d'application\nDate : /);
    for (const planted of ['Marie', 'Durand', 'marie.durand', 'ac-creteil', '12 34 56 78', '0612345678', 'Lucas', 'MARTIN', '/home/marie']) {
      assert.equal(body.diagnostic_log.includes(planted), false, planted);
    }
    assert.deepEqual(events, [['app_onboard_step', 'aide_rappel']]);
    assert.equal(report.readSupportDraft(), null, 'envoyée, la demande n’est plus gardée');
    await until(() => !$('ep-support-modal')?.classList.contains('show'), 'la fermeture du formulaire');
    assert.equal(toasts().some((t) => t.includes('Demande envoyée. Nous vous recontacterons par mail ou par téléphone.')), true);
  });

  test('non confirmé : même request_id au renvoi inchangé, un nouveau après une retouche ; refus 500', async () => {
    const before = received().length;
    service.routes([{ method: 'POST', path: SUBMIT, body: '<html>maintenance</html>' }]);
    await openAndFill();
    $('supportEmail').value = 'directrice@example.fr';
    await send(before + 1);
    assert.equal(toasts().some((t) => t.includes('Envoi non confirmé : votre demande est peut-être bien arrivée.')), true);
    await send(before + 2);
    type('supportMessage', 'L’impression des listes de classe ne part plus depuis ce matin !');
    await send(before + 3);
    const ids = received().slice(before).map((b) => b.request_id);
    assert.equal(ids[0], ids[1]);
    assert.notEqual(ids[2], ids[1]);
    assert.match(ids[0], /^[0-9a-f-]{36}$/);
    service.routes([{ method: 'POST', path: SUBMIT, status: 500, body: '{"ok":false,"error":"x"}' }]);
    assert.deepEqual(await report.submitSupportReport({ request_id: 'r' }), { ok: false, outcome: 'rejected', error: 'x' });
    await send(before + 5);
    assert.equal(toasts().some((t) => t.includes('Impossible d’envoyer la demande. Vérifiez votre connexion et réessayez.')), true);
    service.routes([{ method: 'POST', path: SUBMIT, body: '{"ok":true,"duplicate":true}' }]);
    assert.deepEqual(await report.submitSupportReport({ request_id: 'r' }), { ok: true, outcome: 'accepted', duplicate: true });
  });

  test('les erreurs du formulaire', async () => {
    await openAndFill({ message: 'Trop court' });
    const cases = [
      [() => { type('supportMessage', '123456789'); }, 'Merci de décrire le problème en 10 à 4 500 caractères.'],
      [() => { type('supportMessage', 'x'.repeat(4500)); type('supportEmail', 'pas-une-adresse'); }, 'Merci d’indiquer une adresse mail valide pour être recontacté.'],
      [() => { type('supportEmail', 'a@b.fr'); $('supportByPhone').click(); type('supportPhone', '12345'); }, 'Merci d’indiquer un numéro de téléphone à dix chiffres.'],
    ];
    for (const [prepare, message] of cases) {
      prepare();
      $('supportSend').click();
      await until(() => !$('supportError').hidden, message);
      assert.equal($('supportError').textContent, message);
    }
    assert.equal($('supportCounter').textContent, '4\u202f500 / 4 500');
    $('supportByEmail').click();
    $('supportByPhone').click();
    assert.equal($('supportSend').disabled, true, 'aucun moyen de contact');
  });

  test('la demande non envoyée survit à la fermeture et au redémarrage', async () => {
    service.routes([{ method: 'POST', path: SUBMIT, body: 'pas du json' }]);
    const first = await openAndFill({ message: 'Le tableau des absences reste vide.' });
    $('supportByEmail').click();
    $('supportByPhone').click();
    type('supportPhone', '06 12 34 56 78');
    first.close();
    // A restart: a fresh page skeleton, the storage kept.
    const kept = window.localStorage.getItem(report.SUPPORT_DRAFT_KEY);
    resetPage();
    window.localStorage.setItem(report.SUPPORT_DRAFT_KEY, kept);
    await report.reportProblem({});
    assert.equal($('supportKept').textContent, 'Votre message non envoyé a été conservé : relisez-le puis envoyez-le.');
    assert.deepEqual([$('supportMessage').value, $('supportByEmail').checked, $('supportByPhone').checked, $('supportPhone').value],
      ['Le tableau des absences reste vide.', false, true, '06 12 34 56 78']);
    window.localStorage.setItem(report.SUPPORT_DRAFT_KEY, '{"v":2,"message":"x"}');
    assert.equal(report.readSupportDraft(), null);
  });
});
