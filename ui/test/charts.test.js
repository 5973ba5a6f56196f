import { test } from 'node:test';
import assert from 'node:assert/strict';
import { refusal } from './support/refusal.js';
import {
  partitionBarHtml, radialChartHtml, distributionRowsHtml, distributionLegendHtml, columnChartHtml, masteryShareHtml,
  assignChartPalette, chartPaletteIndex,
} from '../src/shared/kit/charts.js';

test('chart inputs are checked', () => {
  const cases = [
    [() => partitionBarHtml({ segments: [{ value: -1 }] }), 'Une valeur de graphique doit être un nombre fini positif ou nul'],
    [() => partitionBarHtml({ segments: [{ value: Number.NaN }] }), 'Une valeur de graphique doit être un nombre fini positif ou nul'],
    [() => partitionBarHtml({ segments: [{ value: 1, tone: 'rose' }] }), 'Tonalité de répartition inconnue'],
    [() => partitionBarHtml({ segments: [], density: 'dense' }), 'Densité de répartition inconnue'],
    [() => partitionBarHtml({ segments: [], orientation: 'diagonal' }), 'Orientation de répartition inconnue'],
    [() => partitionBarHtml({ segments: 'x' }), 'Les segments du graphique doivent être un tableau'],
    [() => radialChartHtml({ segments: [], variant: 'ring' }), 'Variante de répartition radiale inconnue'],
    [() => radialChartHtml({ segments: [], startAngle: 'haut' }), 'Angle de départ du graphique non valide'],
    [() => columnChartHtml({ rows: [], variant: 'area' }), 'Variante de colonnes inconnue'],
    [() => columnChartHtml({ rows: [{ percent: 101 }] }), 'Un pourcentage de graphique doit être compris entre 0 et 100'],
    [() => distributionRowsHtml({ rows: null }), 'Les lignes du graphique doivent être un tableau'],
    [() => partitionBarHtml({ segments: [{ value: 0 }] }), 'accepté'],
  ];
  for (const [fn, expected] of cases) assert.equal(refusal(fn), expected);
});

test('partition bars: shares, labels and the empty total', () => {
  assert.equal(partitionBarHtml({ segments: [{ value: 0 }, { value: 0 }] }), '');
  const html = partitionBarHtml({ segments: [{ value: 1, tone: 'success', title: 'Présents' }, { value: 0 }, { value: 3, paletteIndex: 2 }], label: 'Présences' });
  assert.match(html, /^<div class="qz-partition-bar" role="img" aria-label="Présences">/);
  assert.equal((html.match(/qz-partition-bar__segment[" ]/g) ?? []).length, 2);
  assert.match(html, /qz-partition-bar__segment--success" title="Présents" style="--qz-share: 25%"/);
  assert.match(html, /data-qz-chart-palette="2" style="--qz-share: 75%"/);
  assert.match(partitionBarHtml({ segments: [{ value: 1 }] }), /aria-hidden="true"/);
});

test('radial charts: empty ring, full circle with a centred label, callouts for long labels', () => {
  assert.equal(radialChartHtml({ segments: [{ value: 0 }], variant: 'donut' }), '');
  const ring = radialChartHtml({ segments: [], variant: 'donut', showEmptyRing: true });
  assert.equal((ring.match(/<circle/g) ?? []).length, 1);
  assert.match(ring, /qz-radial__seg--neutral/);
  const full = radialChartHtml({ segments: [{ value: 5, labelLines: ['100 %'] }] });
  assert.match(full, /<circle class="qz-radial__seg" cx="56" cy="56" r="50">/);
  assert.match(full, /<text class="qz-radial__label" x="56" y="56" text-anchor="middle"/);
  assert.match(full, /viewBox="4 4 104 104"/);
  const half = radialChartHtml({ segments: [{ value: 1 }, { value: 1 }] });
  assert.match(half, /d="M56 56L56 6A50 50 0 0 1 56 106Z"/);
  const callout = radialChartHtml({ segments: [{ value: 3, labelLines: ['Maternelle1'] }, { value: 7, labelLines: ['CP'] }] });
  assert.match(callout, /<polyline class="qz-radial__callout"/);
  assert.match(callout, /text-anchor="start"[^>]*>Maternelle1</);
  assert.match(callout, /qz-radial--callouts/);
  assert.doesNotMatch(callout, /viewBox="4 4 104 104"/);
});

test('distribution rows scale against the largest value, at least 1', () => {
  const zeros = distributionRowsHtml({ rows: [{ label: 'A', value: 0 }, { label: 'B', value: 0 }] });
  assert.equal((zeros.match(/--qz-share: 0%/g) ?? []).length, 2);
  const html = distributionRowsHtml({ rows: [{ label: 'A', value: 2 }, { label: 'B', value: 3, description: 'B : 3' }], scrollLabel: 'Classes' });
  assert.match(html, /--qz-share: 67%/);
  assert.match(html, /--qz-share: 100%/);
  assert.match(html, /role="img" aria-label="B : 3"/);
  assert.match(html, /role="group" tabindex="0" aria-label="Classes"/);
  assert.equal(distributionRowsHtml({ rows: [], emptyHtml: '<p>Rien</p>' }), '<p>Rien</p>');
  assert.equal(distributionLegendHtml({ items: [] }), '');
});

test('columns, mastery shares and the palette by target', () => {
  const plain = columnChartHtml({ rows: [{ label: 'Lun', value: 0, percent: 0 }, { label: 'Mar', value: 4, percent: 80 }] });
  assert.equal((plain.match(/has-value/g) ?? []).length, 1);
  assert.match(plain, /Mar<\/span><span class="qz-columns__value">4</);
  assert.match(columnChartHtml({ rows: [{ label: 'CP', valueLabel: '12', percent: 50, segments: [{ value: 1 }] }], variant: 'stacked', label: 'Niveaux' }), /role="group" tabindex="0" aria-label="Niveaux"/);
  assert.match(masteryShareHtml({ state: 'mastered', percent: 40 }), /qz-mastery-share--mastered" style="--qz-share: 40%"/);
  const palette = assignChartPalette([
    { target_kind: 'class', class_id: 3 }, { target_kind: 'student', student_id: 10 }, { target_kind: 'student', student_id: 2 },
    { target_kind: 'class', class_id: 1 }, { target_kind: 'class', class_id: 3 },
  ]);
  assert.deepEqual([...palette], [['student:2', 0], ['student:10', 1], ['class:1', 2], ['class:3', 3]]);
  assert.deepEqual([0, 9, 10, 1.5, '3'].map(chartPaletteIndex), ['0', '9', null, null, null]);
});
