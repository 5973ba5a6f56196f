// The hero's pure rules: greeting and first name, the week model behind the task and today
// cards, today's absences, and the moment line on calendar fixtures.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import '../../../../scripts/nodeRawImports.mjs';

const { greetingFor, directorFirstName, computeHeroMoment, onceADay } = await import('../hero.js');
const { buildWeekModel } = await import('../week.js');
const { taskRows, todaysAbsences } = await import('../home.js');
const { normalizeCalendar } = await import('../calendar.js');

const at = (text) => new Date(text);

describe('le salut', () => {
  test('table des heures et des prénoms', () => {
    const cases = [
      ['2026-12-18T16:00:00', 'Marie', 'Bonne fin de journée, Marie'], // vendredi
      ['2026-12-18T15:59:00', 'Marie', 'Bonjour Marie'],
      ['2026-12-15T18:00:00', null, 'Bonsoir'], // mardi
      ['2026-12-15T17:59:00', null, 'Bonjour'],
      ['2026-12-18T19:00:00', null, 'Bonne fin de journée'],
    ];
    for (const [when, name, expected] of cases) assert.equal(greetingFor(at(when), name), expected, when);
  });

  test('le prénom du directeur', () => {
    const cases = [
      ['DUPONT Marie', 'Marie'],
      ['Marie DUPONT', 'Marie'],
      ['DUPONT MARIE', null],
      ['M. Dupont', null],
      ['Mme Marie Dupont', null],
      ['Marie', null],
      ['jean-paul martin', 'Jean-paul'],
      ["D'ARTOIS Anne-Sophie", 'Anne-sophie'],
      ['X Dupont', null],
    ];
    for (const [name, expected] of cases) assert.equal(directorFirstName(name), expected, name);
  });
});

describe('la semaine', () => {
  const today = at('2026-12-15T09:00:00');
  const task = (id, deadline, extra = {}) => ({ id, title: `Tâche ${id}`, status: 'todo', deadline, ...extra });

  test('trois retards remplissent la carte sans échéance à venir ; 31 jours de retard est en danger', () => {
    const week = buildWeekModel({
      today,
      tasks: [task(1, '2026-11-14'), task(2, '2026-12-10'), task(3, '2026-12-14'), task(4, '2026-12-16'), task(5, '2026-12-15'),
        task(6, '2026-11-01', { status: 'done' }), task(7, '2026-11-01', { abandoned_at: '2026-11-02' })],
    });
    assert.deepEqual(week.late.map((l) => [l.task.id, l.daysLate]), [[1, 31], [2, 5], [3, 1]]);
    const rows = taskRows(week);
    assert.deepEqual(rows.map((r) => [r.id, r.tone]), [[1, 'danger'], [2, 'warning'], [3, 'warning']]);
    assert.equal(week.counts.tasks, 2);
    const fewer = taskRows(buildWeekModel({ today, tasks: [task(1, '2026-12-10'), task(4, '2026-12-16'), task(5, '2026-12-15'), task(8, '2026-12-22')] }));
    assert.deepEqual(fewer.map((r) => [r.id, r.tag]), [[1, '5 j'], [5, 'aujourd’hui'], [4, 'demain']]);
  });

  test('les jours : huit, étiquetés, le journée entière avant l’heure avant les tâches', () => {
    const week = buildWeekModel({
      today,
      tasks: [task(9, '2026-12-15')],
      events: [{ id: 1, title: 'Réunion', event_date: '2026-12-15', start_time: '08:30' }, { id: 2, title: '', event_date: '2026-12-15' },
        { id: 3, title: 'Hors semaine', event_date: '2026-12-23' }, { id: 4, title: 'Bizarre', event_date: '2026-12-22', start_time: '25:00' }],
    });
    assert.equal(week.days.length, 8);
    assert.deepEqual(week.days.slice(0, 3).map((d) => d.label), ["Aujourd'hui", 'Demain', 'Jeudi 17 décembre']);
    assert.deepEqual(week.days[0].items.map((i) => [i.kind, i.title, i.time]), [['event', '(Sans titre)', null], ['event', 'Réunion', '08:30'], ['task', 'Tâche 9', null]]);
    assert.equal(week.days[7].items[0].time, null);
    assert.deepEqual(week.counts, { events: 3, tasks: 1 });
  });

  test('un élève absent deux fois le même jour compte une fois', () => {
    const items = [
      { id: 1, student_id: 7, student_name: 'Léa Martin', start_date: '2026-12-14', end_date: '2026-12-16' },
      { id: 2, student_id: 7, student_name: 'Léa Martin', slots_json: JSON.stringify([{ date: '2026-12-15', period: 'PM' }]) },
      { id: 3, student_name: 'Tom Petit', start_date: '2026-12-15' },
      { id: 4, student_name: 'tom petit ', start_date: '2026-12-15' },
      { id: 5, student_id: 9, slots_json: JSON.stringify([{ date: '2026-12-14' }]), start_date: '2026-12-15' },
    ];
    assert.deepEqual(todaysAbsences(items, today).map((a) => a.id), [1, 3]);
  });
});

// A zone-C calendar: school on Monday, Tuesday, Thursday, Friday; Christmas holidays from
// Saturday 19 December to Sunday 3 January, summer from 4 July.
const calendar = (extra = {}) => normalizeCalendar({
  zone: 'C', schoolDays: [1, 2, 4, 5],
  years: [{
    start: '2026-09-01', start_year: 2026,
    holidays: [{ label: 'Noël', from: '2026-12-19', to: '2027-01-03' }, { label: 'Hiver', from: '2027-02-20', to: '2027-03-07' },
      { label: 'été', from: '2027-07-04', to: '2027-08-31' }],
  }],
  ...extra,
});

describe('la ligne du moment', () => {
  const moment = (now, extra = {}) => computeHeroMoment({ now: at(now), calendar: calendar(), ...extra });

  test('compte à rebours : 31 jours rien, 30 jours, un jour au singulier', () => {
    assert.equal(moment('2026-11-18T10:00:00').text, null);
    assert.deepEqual([moment('2026-11-19T10:00:00').text, moment('2026-11-19T10:00:00').highlight],
      ['Plus que 30 jours avant les vacances de Noël.', '30 jours']);
    // Friday is the last school day; on the Saturday before holidays starting Sunday, one day is left.
    const sunday = normalizeCalendar({ zone: 'C', schoolDays: [1, 2, 4, 5], years: [{ start: '2026-09-01', start_year: 2026, holidays: [{ label: 'Hiver', from: '2027-02-21', to: '2027-03-07' }] }] });
    const one = computeHeroMoment({ now: at('2027-02-20T10:00:00'), calendar: sunday });
    assert.equal(one.text, "Plus qu'un jour avant les vacances d'hiver.");
  });

  test('dernière sonnerie, rentrée, pendant les vacances, sans zone', () => {
    assert.equal(moment('2026-12-18T10:00:00').text, 'Dernière sonnerie avant les vacances. Bonnes fêtes.');
    assert.equal(moment('2027-02-19T10:00:00').text, "Dernière sonnerie avant les vacances d'hiver. Bonnes vacances.");
    assert.equal(moment('2026-09-01T08:00:00').text, "Jour de rentrée. Il ne reste qu'à ouvrir le portail.");
    assert.equal(moment('2026-12-24T10:00:00').text, null);
    assert.equal(computeHeroMoment({ now: at('2026-11-19T10:00:00'), calendar: calendar({ zone: '' }) }).text, null);
    assert.equal(computeHeroMoment({ now: at('2026-11-19T10:00:00'), calendar: null }).text, null);
  });

  test('conseil d’école demain ou le prochain jour d’école', () => {
    const events = [{ id: 1, title: "Conseil d'École", event_date: '2026-11-20', start_time: '18:00' },
      { id: 2, title: 'Autre', category: 'conseil_ecole', event_date: '2026-11-24', start_time: '17:30' }];
    assert.equal(moment('2026-11-19T10:00:00', { events }).text, "Conseil d'école demain à 18 h.");
    // Friday 20 after school: the next school day is Monday 23 (no council), then Tuesday.
    assert.equal(moment('2026-11-23T10:00:00', { events }).text, "Conseil d'école demain à 17 h 30.");
  });

  test('les confettis de l’été une fois par été', () => {
    const first = moment('2027-07-02T10:00:00');
    assert.equal(first.text, "Dernière sonnerie de l'année. Bel été.");
    assert.equal(first.confetti, true);
    assert.equal(first.records.summer_confetti, '2027-07-04|2027-07-02');
    const again = moment('2027-07-02T16:00:00', { winks: { summer_confetti: first.records.summer_confetti } });
    assert.equal(again.confetti, false);
    assert.equal(moment('2027-07-02T10:00:00', { motion: false }).confetti, false);
  });

  test('l’anniversaire : le premier jour vu, tout ce jour-là, pas après ; même pendant les vacances', () => {
    const installDate = new Date(2025, 11, 22);
    const base = { installDate, mailsSinceInstall: 1234 };
    const first = moment('2026-12-24T09:00:00', base);
    assert.equal(first.text, 'Un an avec Vantrel. 1\u202f234 mails reçus depuis le premier jour.');
    assert.equal(first.records.anniversary, '2026-12-22|2026-12-24');
    const later = moment('2026-12-24T17:00:00', { ...base, winks: { anniversary: first.records.anniversary } });
    assert.equal(later.text, first.text);
    assert.deepEqual(later.records, {});
    assert.equal(moment('2026-12-25T09:00:00', { ...base, winks: { anniversary: first.records.anniversary } }).text, null);
    assert.equal(moment('2026-12-29T09:00:00', base).text, null, 'sept jours après');
    assert.equal(moment('2026-12-24T09:00:00', { ...base, delights: false }).text, null);
    assert.equal(moment('2026-12-24T09:00:00', { installDate: new Date(2024, 11, 22), mailsSinceInstall: 1 }).text, 'Deux ans avec Vantrel. 1 mail reçu depuis le premier jour.');
    assert.equal(moment('2026-11-19T09:00:00', { installDate: new Date(2014, 10, 18) }).text, '12 ans avec Vantrel.', 'remplace le compte à rebours');
    // 29 February falls back to the last day of February.
    assert.equal(computeHeroMoment({ now: at('2025-02-28T09:00:00'), calendar: null, installDate: new Date(2024, 1, 29) }).text, 'Un an avec Vantrel.');
    assert.deepEqual(onceADay('bidon', '2026-12-22', '2026-12-24'), { show: true, record: '2026-12-22|2026-12-24' });
  });
});

describe('le contexte de l’école pour les courriers', async () => {
  const ctx = await import('../schoolContext.js');

  test('signature, libellé et format', () => {
    assert.deepEqual(ctx.parseDirectorSignature('{"data":"data:image/png;base64,AA","w":200,"h":50}'), { data: 'data:image/png;base64,AA', w: 200, h: 50 });
    for (const text of ['', 'pas du json', '{"data":"  "}', '{"w":3}', 'null']) assert.equal(ctx.parseDirectorSignature(text), null, text);
    assert.deepEqual(ctx.signatureBox(200, 50), { w: 50, h: 12.5 });
    assert.deepEqual(ctx.signatureBox(40, 80), { w: 12.5, h: 25 });
    assert.deepEqual(ctx.signatureBox(0, 80), { w: 50, h: 25 });
    assert.deepEqual([' m ', 'f', 'X', null].map(ctx.directorSignatureLabel), ['Le directeur,', 'La directrice,', 'Le directeur / La directrice,', 'Le directeur / La directrice,']);
    assert.deepEqual(['data:image/JPG;base64,x', 'data:image/jpeg,x', 'data:image/png;base64,x', ''].map(ctx.signatureImageFormat), ['JPEG', 'JPEG', 'PNG', 'PNG']);
  });

  test('le nom du directeur deviné de l’adresse ; réglages illisibles', async () => {
    const reader = (items) => async () => ({ ok: true, items });
    const guessed = await ctx.loadSchoolContext(reader({ director_name: ' ', account_email: 'marie.dupont@ac-lyon.fr', school_name: 'Les Tilleuls' }));
    assert.equal(guessed.dirName, 'Marie Dupont');
    assert.equal(guessed.settingsUnavailable, false);
    const broken = await ctx.loadSchoolContext(async () => { throw new Error('x'); });
    assert.equal(broken.settingsUnavailable, true);
    assert.equal(ctx.ensureSchoolConfigured(guessed), true);
    assert.equal(ctx.ensureSchoolConfigured({ ...guessed, dirName: '' }, { requireDirector: false }), true);
  });
});
