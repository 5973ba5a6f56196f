// "Rapport d'incident" in "Vos données" on a real school file: the count line and the
// buttons' states, the two switches, the report dialog (copy, save, a cancelled save) and the
// erasing of the journal after its confirmation.
import { after, before, beforeEach, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { Window } from 'happy-dom';
import { openSchool, rowsOf } from '../../../core/db/test/channelBridge.mjs';

const window = new Window({ url: 'vantrel://localhost/index.html' });
for (const name of ['window', 'document', 'CustomEvent', 'Event', 'localStorage', 'HTMLElement']) {
  globalThis[name] = name === 'window' ? window : window[name];
}
Object.defineProperty(globalThis, 'navigator', { value: { onLine: true, userAgent: 'Mozilla/5.0 (X11; Linux x86_64)' }, configurable: true });
globalThis.requestAnimationFrame = (fn) => setTimeout(fn, 0);
const { clearSettingCache } = await import('../../../core/db/client.js');
const { forgetAppVersion } = await import('../../../core/appVersion.js');
const { log } = await import('../../../core/log/index.js');
const incidents = await import('../../incidents/incidents.js');
const { donneesHtml, bindDonnees } = await import('../sections/donnees.js');

let school;
let panel;
let bound;
let saveAnswer;
let writeFails;

const $ = (id) => document.getElementById(id);
const stored = (key) => rowsOf(school.file, `SELECT value FROM settings WHERE key = '${key}'`);
const toasts = () => [...document.querySelectorAll('.vantrel-toast__message')].map((el) => el.textContent);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
async function until(fn, ms = 10000) {
  const end = Date.now() + ms;
  while (!fn() && Date.now() < end) await sleep(10);
  return fn();
}
const change = async (box) => {
  box.checked = !box.checked;
  box.dispatchEvent(new window.Event('change'));
  await until(() => !box.disabled || box.id === 'setIncidentSend');
  await incidents.whenIdle();
  await sleep(0);
};

async function mount() {
  bound?.destroy();
  document.body.innerHTML = `<div id="panel">${donneesHtml()}</div>`;
  panel = $('panel');
  bound = bindDonnees(panel);
  await bound.incidents.ready;
}

before(async () => {
  school = await openSchool({
    commands: {
      ota_status: () => ({ ui_version: '2.1.0', engine_version: '2.0.0', from_disk: true, on_trial: false }),
      'plugin:dialog|save': (args) => {
        saveAnswer.args = args;
        return saveAnswer.path;
      },
      'plugin:fs|write_text_file': (args) => {
        if (args.options?.baseDir) return null;
        if (writeFails) throw 'Chemin non autorisé : /etc/x.txt';
        saveAnswer.written = args;
        return null;
      },
      'plugin:clipboard-manager|write_text': () => null,
      install_id_get: () => '',
    },
  });
});
after(async () => {
  bound?.destroy();
  incidents.resetIncidents();
  await school?.done();
});
beforeEach(async () => {
  incidents.resetIncidents();
  forgetAppVersion();
  await school.db.execute("DELETE FROM settings WHERE key LIKE 'incident_%' OR key = 'disk_encryption_status'", []);
  clearSettingCache();
  saveAnswer = { path: null };
  writeFails = false;
});

describe('la section « Rapport d’incident »', () => {
  test('le compte, les boutons et les deux cases suivent le journal', async () => {
    await mount();
    assert.equal($('incidentJournalStatus').textContent, "Aucun incident enregistré pour l'instant.");
    assert.equal($('incidentClear').disabled, true);
    assert.deepEqual([$('setIncidentCapture').checked, $('setIncidentSend').checked, $('setIncidentSend').disabled], [true, true, false]);
    assert.ok(panel.innerHTML.indexOf('id="incidentSection"') < panel.innerHTML.indexOf('id="usageSection"'));
    assert.match($('incidentSection').querySelector('strong').textContent, /^la transmet à l'éditeur$/);

    await incidents.recordIncident({ source: 't', context: 'c', message: 'un' });
    await bound.incidents.refresh();
    assert.equal($('incidentJournalStatus').textContent, '1 incident enregistré sur cet ordinateur.');
    assert.equal($('incidentClear').disabled, false);
    await incidents.recordIncident({ source: 't', context: 'c', message: 'deux' });
    await bound.incidents.refresh();
    assert.equal($('incidentJournalStatus').textContent, '2 incidents enregistrés sur cet ordinateur.');
  });

  test('décocher l’enregistrement désactive l’envoi sans le décocher ; le rapport annonce l’envoi coupé', async () => {
    await mount();
    await change($('setIncidentCapture'));
    assert.equal(stored(incidents.CAPTURE_FLAG_KEY), '0');
    assert.deepEqual([$('setIncidentSend').checked, $('setIncidentSend').disabled, $('setIncidentCapture').disabled], [true, true, false]);
    assert.ok(toasts().includes('Enregistrement des incidents désactivé — plus rien n\'est enregistré ni envoyé.'));
    $('incidentView').click();
    assert.equal($('incidentView').disabled, true);
    assert.ok(await until(() => $('incidentReportText')));
    assert.match($('incidentReportText').textContent, /\nEnvoi automatique à l'éditeur : coupé\. Ce fichier reste sur votre poste,\n/);
    $('incidentReportClose').click();

    await change($('setIncidentCapture'));
    await change($('setIncidentSend'));
    // The switch stays enabled while its write runs: the answer may arrive after the stored value.
    assert.ok(await until(() => toasts().includes('Envoi automatique désactivé — les incidents restent sur cet ordinateur.')));
    assert.equal(stored(incidents.SEND_FLAG_KEY), '0');
    assert.equal($('setIncidentSend').disabled, false);
  });

  test('le rapport : tel qu’il partirait, copié, enregistré ; un enregistrement annulé n’écrit rien ; un échec le dit', async () => {
    await school.db.execute("INSERT INTO settings (key, value) VALUES ('disk_encryption_status', 'on')", []);
    await incidents.recordIncident({ source: 'coherence', context: 'eleves', message: 'classe <b>introuvable</b>', level: 'warn' });
    await mount();
    $('incidentView').click();
    assert.ok(await until(() => $('incidentReportText')));
    const text = $('incidentReportText').textContent;
    assert.equal(text, incidents.renderReport(await incidents.listIncidents(), {
      version: '2.1.0', platform: 'Mozilla/5.0 (X11; Linux x86_64)', diskEncryption: 'actif', autoSend: true,
    }).replace(/Généré le {12}: .*/, text.match(/Généré le {12}: .*/)[0]));
    assert.match(text, /Message  : classe <b>introuvable<\/b>/);
    assert.equal($('incidentReportText').children.length, 0, 'affiché comme du texte');
    assert.equal($('incidentView').disabled, false);

    $('incidentReportCopy').click();
    assert.ok(await until(() => toasts().includes('Rapport copié. Collez-le dans votre mail au support.')));
    const before = toasts().length;
    $('incidentReportSave').click();
    await until(() => !$('incidentReportSave').disabled);
    assert.equal(saveAnswer.written, undefined);
    assert.equal(toasts().length, before);
    assert.deepEqual(saveAnswer.args, { title: "Enregistrer le rapport d'incident", defaultPath: incidents.suggestedFileName(), filters: [{ name: 'Fichier texte', extensions: ['txt'] }] });

    saveAnswer.path = '/home/directrice/vantrel-incidents.txt';
    $('incidentReportSave').click();
    assert.ok(await until(() => toasts().includes('Rapport enregistré. Joignez ce fichier à votre mail au support.')));
    assert.deepEqual(saveAnswer.written, { path: '/home/directrice/vantrel-incidents.txt', data: text });
    assert.ok(log.tail(20).some((r) => r.context === 'settings.incident' && r.message === "rapport d'incident enregistré par l'utilisateur"));

    writeFails = true;
    $('incidentReportSave').click();
    assert.ok(await until(() => toasts().includes("Impossible d'enregistrer le rapport.")));
    assert.equal(await until(() => !$('incidentReportSave').disabled), true);
  });

  test('« Effacer le journal » demande confirmation, puis vide le journal', async () => {
    await incidents.recordIncident({ source: 't', context: 'c', message: 'à effacer' });
    await mount();
    $('incidentClear').click();
    const dialog = await until(() => [...document.querySelectorAll('.ep-modal-overlay')].find((o) => o.textContent.includes("Effacer le journal d'incidents")));
    assert.ok(dialog.textContent.includes('Les incidents enregistrés sur cet ordinateur seront définitivement supprimés. Cette action est irréversible.'));
    const confirm = [...dialog.querySelectorAll('button')].find((b) => b.textContent === 'Effacer');
    assert.ok(confirm.classList.contains('danger'));
    confirm.click();
    assert.ok(await until(() => toasts().includes("Journal d'incidents effacé.")));
    await until(() => $('incidentJournalStatus').textContent === "Aucun incident enregistré pour l'instant.");
    assert.equal(stored(incidents.JOURNAL_KEY), '[]');
    assert.equal($('incidentClear').disabled, true);
  });
});
