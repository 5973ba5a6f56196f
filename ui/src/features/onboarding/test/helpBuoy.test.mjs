// The help buoy: the form's context on a tab and in the first run, the label's unfold and
// the reminder of a long wizard (the page's timers mocked).
import { after, before, beforeEach, describe, mock, test } from 'node:test';
import assert from 'node:assert/strict';
import { $, openSchool, resetPage, type, until, window } from './support.mjs';

const buoy = await import('../../help/helpBuoy.js');
const onboarding = await import('../onboarding.js');
const client = await import('../../../core/db/client.js');
const { clearServices } = await import('../../shell/services.js');

let school;
before(async () => {
  school = await openSchool({ commands: { spaces_list: () => [{ id: 'a', configured: false }], install_id_get: () => '' } });
  await client.setSetting(school.db, 'school_name', 'École des Tilleuls');
  await client.setSetting(school.db, 'account_email', 'marie.durand@ac-creteil.fr');
});
after(() => school?.done());
beforeEach(() => {
  resetPage();
  clearServices();
  client.clearSettingCache();
});

const contextText = () => $('supportContext')?.textContent ?? null;

describe('bouée d’aide', () => {
  test('hors assistant, le formulaire montre l’onglet ouvert ; pendant le premier lancement, l’étape et l’adresse tapée', async () => {
    window.document.querySelector('.app').dataset.compactTab = 'school';
    buoy.mountHelpBuoy();
    assert.equal($('helpBuoy').hidden, false);
    assert.equal(buoy.currentScreenLabel(), 'Élèves');
    $('helpBuoy').click();
    await until(contextText, 'le formulaire');
    assert.equal(contextText(), 'École : École des Tilleuls · Écran ouvert : Élèves');
    assert.equal($('supportEmail').value, 'marie.durand@ac-creteil.fr');

    resetPage();
    buoy.mountHelpBuoy();
    await onboarding.maybeShowOnboarding();
    $('onbNext').click();
    await until(() => $('onbSchoolEmail'), 'l’étape de l’école');
    type('onbSchoolEmail', 'ce.0941234a@ac-creteil.fr');
    $('helpBuoy').click();
    await until(contextText, 'le formulaire du premier lancement');
    assert.equal(contextText(), 'Étape en cours : Votre école');
    assert.equal($('supportEmail').value, 'ce.0941234a@ac-creteil.fr');
    onboarding.hideOnboarding();
  });

  test('le libellé se replie 4,5 s après le dernier appel ; le rappel attend 60 s de visibilité', () => {
    mock.timers.enable({ apis: ['setTimeout'] });
    try {
      const label = () => $('helpBuoy').classList.contains('is-expanded');
      buoy.flashHelpBuoyLabel();
      mock.timers.tick(1000);
      buoy.flashHelpBuoyLabel();
      mock.timers.tick(4499);
      assert.equal(label(), true);
      mock.timers.tick(1);
      assert.equal(label(), false);

      const frame = window.document.createElement('div');
      window.document.body.append(frame);
      const stop = buoy.startHelpBuoyReminder(frame);
      mock.timers.tick(59999);
      assert.equal(label(), false);
      mock.timers.tick(1);
      assert.equal(label(), true, 'après 60 s');
      mock.timers.tick(5000);
      assert.equal(label(), false);
      mock.timers.tick(15000);
      assert.equal(label(), true, '20 s plus tard');
      stop();
      assert.equal(label(), false, 'l’arrêt replie le rappel');
    } finally {
      mock.timers.reset();
    }
  });

  test('une fenêtre réduite avant 60 s ne déclenche jamais le rappel ; rouverte, elle attend 60 s de nouveau', async () => {
    mock.timers.enable({ apis: ['setTimeout'] });
    const label = () => $('helpBuoy').classList.contains('is-expanded');
    const frame = window.document.createElement('div');
    window.document.body.append(frame);
    const flush = () => new Promise((r) => queueMicrotask(r)).then(() => new Promise((r) => setImmediate(r)));
    try {
      const stop = buoy.startHelpBuoyReminder(frame);
      mock.timers.tick(30000);
      frame.classList.add('is-minimized');
      await flush();
      mock.timers.tick(120000);
      assert.equal(label(), false);
      frame.classList.remove('is-minimized');
      await flush();
      mock.timers.tick(59999);
      assert.equal(label(), false);
      mock.timers.tick(1);
      assert.equal(label(), true);
      stop();
    } finally {
      mock.timers.reset();
    }
  });
});
