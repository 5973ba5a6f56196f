// Small charts as markup text: proportion bars, pies and donuts with labels, distribution
// rows and legends, columns and the mastery share segments. Pure functions, no state.
import { esc, tokenStyle } from './guards.js';

const TONES = ['accent', 'neutral', 'success', 'warning', 'danger'];
const MASTERY_STATES = ['mastered', 'consolidate', 'reinforce'];

export function chartPaletteIndex(i) {
  return Number.isInteger(i) && i >= 0 && i <= 9 ? String(i) : null;
}

function checkSegments(segments) {
  if (!Array.isArray(segments)) throw new TypeError('Les segments du graphique doivent être un tableau');
  for (const s of segments) {
    if (typeof s?.value !== 'number' || !Number.isFinite(s.value) || s.value < 0) {
      throw new TypeError('Une valeur de graphique doit être un nombre fini positif ou nul');
    }
    if (s.tone !== undefined && s.tone !== null && !TONES.includes(s.tone)) throw new TypeError('Tonalité de répartition inconnue');
  }
  return segments.reduce((sum, s) => sum + s.value, 0);
}

function checkRows(rows) {
  if (!Array.isArray(rows)) throw new TypeError('Les lignes du graphique doivent être un tableau');
}

const toneClass = (prefix, s) => (s.tone ? ` ${prefix}--${s.tone}` : '');
const paletteAttr = (s) => {
  const index = chartPaletteIndex(s.paletteIndex);
  return index === null ? '' : ` data-qz-chart-palette="${index}"`;
};
const titleAttr = (s) => (s.title ? ` title="${esc(s.title)}"` : '');
const imgAttrs = (label) => (label ? ` role="img" aria-label="${esc(label)}"` : ' aria-hidden="true"');
const pct = (n) => `${Math.round(n * 10000) / 10000}%`;

/** @typedef {'accent'|'neutral'|'success'|'warning'|'danger'} ChartTone */
/**
 * @typedef {object} ChartSegment
 * @property {number} value finite, 0 or more; segments at 0 are not drawn
 * @property {ChartTone|null} [tone]
 * @property {number} [paletteIndex] a whole number 0 to 9, else ignored
 * @property {string} [title] the segment's title
 * @property {Array<string|number>} [labelLines] pies only: up to three lines written beside or inside the segment
 */
/**
 * @typedef {object} PartitionBarHtmlOptions
 * @property {ChartSegment[]} segments required; nothing is drawn when they add up to 0
 * @property {string} [label] the image's accessible name; hidden from screen readers without it
 * @property {'regular'|'compact'} [density='regular']
 * @property {'horizontal'|'vertical'} [orientation='horizontal']
 */
/** @param {PartitionBarHtmlOptions} options */
export function partitionBarHtml({ segments, label, density = 'regular', orientation = 'horizontal' } = {}) {
  if (!['regular', 'compact'].includes(density)) throw new TypeError('Densité de répartition inconnue');
  if (!['horizontal', 'vertical'].includes(orientation)) throw new TypeError('Orientation de répartition inconnue');
  const total = checkSegments(segments);
  if (total <= 0) return '';
  const parts = segments.filter((s) => s.value > 0).map((s) => `<span class="qz-partition-bar__segment${toneClass('qz-partition-bar__segment', s)}"${paletteAttr(s)}${titleAttr(s)}${tokenStyle('--qz-share', pct((s.value / total) * 100))}></span>`).join('');
  const cls = `qz-partition-bar${density === 'compact' ? ' qz-partition-bar--compact' : ''}${orientation === 'vertical' ? ' qz-partition-bar--vertical' : ''}`;
  return `<div class="${cls}"${imgAttrs(label)}>${parts}</div>`;
}

const C = 56;
const round = (n) => Math.round(n * 1000) / 1000;
const point = (f, r, start) => {
  const a = (f + start / 360 - 0.25) * 2 * Math.PI;
  return [round(C + r * Math.cos(a)), round(C + r * Math.sin(a))];
};
const segFill = (s) => (s.tone ? `qz-radial__seg qz-radial__seg--${s.tone}` : 'qz-radial__seg');

function arcPath(from, to, r, start, pie) {
  const [x0, y0] = point(from, r, start);
  const [x1, y1] = point(to, r, start);
  const large = to - from > 0.5 ? 1 : 0;
  return pie ? `M${C} ${C}L${x0} ${y0}A${r} ${r} 0 ${large} 1 ${x1} ${y1}Z` : `M${x0} ${y0}A${r} ${r} 0 ${large} 1 ${x1} ${y1}`;
}

function textLines(lines, x, y, anchor) {
  const top = y - ((lines.length - 1) * 11) / 2;
  return lines.map((line, i) => `<text class="qz-radial__label" x="${round(x)}" y="${round(top + i * 11)}" text-anchor="${anchor}" dominant-baseline="middle">${esc(line)}</text>`).join('');
}

/**
 * @typedef {object} RadialChartHtmlOptions
 * @property {ChartSegment[]} segments required; nothing is drawn when they add up to 0 (but the empty ring)
 * @property {string} [label] the image's accessible name; hidden from screen readers without it
 * @property {'pie'|'donut'} [variant='pie']
 * @property {string} [decorationHtml=''] SVG markup drawn last
 * @property {number} [startAngle=0] degrees, finite
 * @property {boolean} [showEmptyRing=false] donuts only: a neutral ring when the segments add up to 0
 */
/** @param {RadialChartHtmlOptions} options */
export function radialChartHtml({ segments, label, variant = 'pie', decorationHtml = '', startAngle = 0, showEmptyRing = false } = {}) {
  if (!['pie', 'donut'].includes(variant)) throw new TypeError('Variante de répartition radiale inconnue');
  if (typeof startAngle !== 'number' || !Number.isFinite(startAngle)) throw new TypeError('Angle de départ du graphique non valide');
  const total = checkSegments(segments);
  const pie = variant === 'pie';
  const r = pie ? 50 : 41;
  if (total <= 0) {
    if (pie || !showEmptyRing) return '';
    return `<svg class="qz-radial qz-radial--donut" viewBox="0 0 128 128"${imgAttrs(label)}><circle class="qz-radial__seg qz-radial__seg--neutral" cx="${C}" cy="${C}" r="${r}" fill="none" stroke-width="20"></circle>${decorationHtml}</svg>`;
  }
  let run = 0;
  const shapes = [];
  const inner = [];
  const callouts = { left: [], right: [] };
  for (const s of segments) {
    if (s.value <= 0) continue;
    const share = s.value / total;
    const from = run;
    run += share;
    const title = s.title ? `<title>${esc(s.title)}</title>` : '';
    const attrs = `class="${segFill(s)}"${paletteAttr(s)}`;
    if (share >= 1 - 1e-9) {
      shapes.push(pie ? `<circle ${attrs} cx="${C}" cy="${C}" r="${r}">${title}</circle>` : `<circle ${attrs} cx="${C}" cy="${C}" r="${r}" fill="none" stroke-width="20">${title}</circle>`);
    } else {
      shapes.push(`<path ${attrs} d="${arcPath(from, run, r, startAngle, pie)}"${pie ? '' : ' fill="none" stroke-width="20"'}>${title}</path>`);
    }
    const lines = Array.isArray(s.labelLines) ? s.labelLines.slice(0, 3).map(String) : [];
    if (!pie || !lines.length) continue;
    const mid = from + share / 2;
    if (share >= 0.24 && lines.every((l) => l.length <= 10)) {
      const [x, y] = share >= 1 - 1e-9 ? [C, C] : point(mid, 27, startAngle);
      inner.push(textLines(lines, x, y, 'middle'));
    } else {
      const [x, y] = point(mid, 1, startAngle);
      (x - C < 0 ? callouts.left : callouts.right).push({ lines, mid, dy: y - C });
    }
  }
  const calloutHtml = [];
  const widths = {};
  let band = 108;
  for (const side of ['left', 'right']) band = Math.max(band, 37 * callouts[side].length);
  for (const side of ['left', 'right']) {
    const list = callouts[side].sort((a, b) => a.dy - b.dy);
    const dir = side === 'left' ? -1 : 1;
    const longest = Math.max(0, ...list.flatMap((c) => c.lines.map((l) => l.length)));
    widths[side] = list.length ? 18 + 6 * longest : 2;
    list.forEach((c, i) => {
      const y = list.length === 1
        ? Math.min(98, Math.max(14, C + 45 * c.dy))
        : C - band / 2 + (band / list.length) * (i + 0.5);
      const [rx, ry] = point(c.mid, 48, startAngle);
      const elbow = C + dir * 57;
      const end = C + dir * 66;
      calloutHtml.push(`<polyline class="qz-radial__callout" points="${rx},${ry} ${elbow},${round(y)} ${end},${round(y)}" fill="none"></polyline>`);
      calloutHtml.push(textLines(c.lines, end + dir * 2, y, side === 'left' ? 'end' : 'start'));
    });
  }
  const hasCallouts = calloutHtml.length > 0;
  let viewBox;
  if (!pie) viewBox = '0 0 128 128';
  else if (!hasCallouts && !inner.length) viewBox = '4 4 104 104';
  else if (!hasCallouts) viewBox = '4 4 104 104';
  else {
    const left = C - 66 - widths.left;
    const right = C + 66 + widths.right;
    const top = Math.min(4, C - band / 2 - 8);
    const bottom = Math.max(108, C + band / 2 + 8);
    viewBox = `${round(left)} ${round(top)} ${round(right - left)} ${round(bottom - top)}`;
  }
  const cls = `qz-radial qz-radial--${variant}${hasCallouts ? ' qz-radial--callouts' : ''}`;
  return `<svg class="${cls}" viewBox="${viewBox}"${imgAttrs(label)}>${shapes.join('')}${calloutHtml.join('')}${inner.join('')}${decorationHtml}</svg>`;
}

/**
 * @typedef {object} DistributionRow
 * @property {number} value finite, 0 or more; the longest row fills the track
 * @property {string} [label]
 * @property {string} [detail] small text under the label
 * @property {string} [description] the track's accessible name and title
 * @property {string|number} [id] written as data-id
 * @property {number} [paletteIndex] a whole number 0 to 9, else ignored
 * @property {ChartSegment[]} [segments] the parts of the fill, with stacked
 */
/**
 * @typedef {object} DistributionRowsHtmlOptions
 * @property {DistributionRow[]} rows required
 * @property {string} [emptyHtml=''] the answer when there are no rows
 * @property {boolean} [stacked=false] draws each row's segments
 * @property {string} [scrollLabel] makes the list a focusable scrolling group with this name
 */
/** @param {DistributionRowsHtmlOptions} options */
export function distributionRowsHtml({ rows, emptyHtml = '', stacked = false, scrollLabel } = {}) {
  checkRows(rows);
  if (!rows.length) return emptyHtml;
  const max = Math.max(1, ...rows.map((row) => {
    if (typeof row.value !== 'number' || !Number.isFinite(row.value) || row.value < 0) throw new TypeError('Une valeur de graphique doit être un nombre fini positif ou nul');
    return row.value;
  }));
  const items = rows.map((row) => {
    const width = Math.round((row.value / max) * 100);
    let fill;
    if (stacked && Array.isArray(row.segments)) {
      checkSegments(row.segments);
      fill = row.segments.filter((s) => s.value > 0).map((s) => `<span class="qz-dist__part${toneClass('qz-dist__part', s)}"${paletteAttr(s)}${titleAttr(s)}${tokenStyle('--qz-share', pct(row.value > 0 ? (s.value / row.value) * 100 : 0))}></span>`).join('');
    } else fill = '';
    const track = row.description ? ` role="img" aria-label="${esc(row.description)}" title="${esc(row.description)}"` : '';
    return `<div class="qz-dist__row"${row.id !== undefined ? ` data-id="${esc(row.id)}"` : ''}><div class="qz-dist__name"><span>${esc(row.label ?? '')}</span>${row.detail ? `<small>${esc(row.detail)}</small>` : ''}</div><div class="qz-dist__track"${track}><span class="qz-dist__fill"${paletteAttr(row)}${tokenStyle('--qz-share', `${width}%`)}>${fill}</span></div><span class="qz-dist__value">${esc(row.value)}</span></div>`;
  }).join('');
  const scroll = scrollLabel ? ` role="group" tabindex="0" aria-label="${esc(scrollLabel)}"` : '';
  return `<div class="qz-dist${scrollLabel ? ' qz-dist--scroll' : ''}"${scroll}>${items}</div>`;
}

/**
 * @typedef {object} DistributionLegendItem
 * @property {string} [label]
 * @property {ChartTone} [tone]
 * @property {number} [paletteIndex] a whole number 0 to 9, else ignored
 */
/**
 * @typedef {object} DistributionLegendHtmlOptions
 * @property {DistributionLegendItem[]} [items] nothing is drawn without items
 * @property {string} [label] makes the legend a list with this name
 */
/** @param {DistributionLegendHtmlOptions} [options] */
export function distributionLegendHtml({ items, label } = {}) {
  if (!Array.isArray(items) || !items.length) return '';
  const pills = items.map((item) => `<span class="qz-legend__pill"><span class="qz-legend__dot${toneClass('qz-legend__dot', item)}"${paletteAttr(item)}></span>${esc(item.label ?? '')}</span>`).join('');
  return `<div class="qz-legend"${label ? ` role="list" aria-label="${esc(label)}"` : ''}>${pills}</div>`;
}

function checkPercent(p) {
  if (typeof p !== 'number' || !Number.isFinite(p) || p < 0 || p > 100) throw new TypeError('Un pourcentage de graphique doit être compris entre 0 et 100');
  return p;
}

/**
 * @typedef {object} ColumnChartRow
 * @property {number} percent the column's height, 0 to 100
 * @property {string|number} [value] shown when above 0 (plain) or when there is no valueLabel (stacked)
 * @property {string|number} [valueLabel] shown instead of value
 * @property {string} [label]
 * @property {ChartSegment[]} [segments] stacked only: the column's parts
 * @property {string} [description] stacked only: the track's accessible name and title
 */
/**
 * @typedef {object} ColumnChartHtmlOptions
 * @property {ColumnChartRow[]} rows required
 * @property {'plain'|'stacked'} [variant='plain']
 * @property {string} [label] the group's accessible name
 */
/** @param {ColumnChartHtmlOptions} options */
export function columnChartHtml({ rows, variant = 'plain', label } = {}) {
  if (!['plain', 'stacked'].includes(variant)) throw new TypeError('Variante de colonnes inconnue');
  checkRows(rows);
  if (variant === 'stacked') {
    const cols = rows.map((row) => {
      const p = checkPercent(row.percent);
      const bar = partitionBarHtml({ segments: row.segments ?? [], orientation: 'vertical' });
      const desc = row.description ? ` role="img" aria-label="${esc(row.description)}" title="${esc(row.description)}"` : '';
      return `<div class="qz-columns__col"><span class="qz-columns__value">${esc(row.valueLabel ?? row.value ?? '')}</span><div class="qz-columns__track"${desc}><div class="qz-columns__fill"${tokenStyle('--qz-share', pct(p))}>${bar}</div></div><span class="qz-columns__label">${esc(row.label ?? '')}</span></div>`;
    }).join('');
    return `<div class="qz-columns qz-columns--stacked" role="group" tabindex="0"${label ? ` aria-label="${esc(label)}"` : ''}>${cols}</div>`;
  }
  const cols = rows.map((row) => {
    const p = checkPercent(row.percent);
    const has = Number(row.value) > 0;
    const shown = row.valueLabel ?? (has ? row.value : '');
    return `<div class="qz-columns__col"><div class="qz-columns__bar${has ? ' has-value' : ''}"${tokenStyle('--qz-share', pct(p))}></div><span class="qz-columns__label">${esc(row.label ?? '')}</span><span class="qz-columns__value">${esc(has || row.valueLabel ? shown : '')}</span></div>`;
  }).join('');
  return `<div class="qz-columns"${label ? ` role="group" aria-label="${esc(label)}"` : ''}>${cols}</div>`;
}

/**
 * @typedef {object} MasteryShareHtmlOptions
 * @property {string} [variant='presentation'] the "qz-mastery-share--VARIANT" class
 * @property {'mastered'|'consolidate'|'reinforce'} state required
 * @property {number} percent required, 0 to 100
 */
/** @param {MasteryShareHtmlOptions} options */
export function masteryShareHtml({ variant = 'presentation', state, percent } = {}) {
  if (!MASTERY_STATES.includes(state)) throw new TypeError('Tonalité de répartition inconnue');
  const p = checkPercent(percent);
  return `<span class="qz-mastery-share qz-mastery-share--${esc(variant)} qz-mastery-share--${state}"${tokenStyle('--qz-share', pct(p))}></span>`;
}

// Palette indexes by target: pupils first, then classes, each by numeric id, modulo 10.
export function assignChartPalette(items) {
  const keys = new Map();
  for (const item of items ?? []) {
    const kind = item.target_kind === 'student' ? 'student' : 'class';
    const id = kind === 'student' ? (item.student_id ?? item.target_id) : (item.class_id ?? item.target_id);
    if (id === undefined || id === null) continue;
    keys.set(`${kind}:${id}`, { kind, id: Number(id) });
  }
  const sorted = [...keys.entries()].sort(([, a], [, b]) => (a.kind === b.kind ? a.id - b.id : a.kind === 'student' ? -1 : 1));
  return new Map(sorted.map(([key], i) => [key, i % 10]));
}
