// The Dashboard section: time saved, words, dictations, the busiest
// application, words per day and where the user dictates, for the period
// chosen in `dashboard-window`. It only reads the store.
import { invoke } from '../core.js';
import {
  DICTATION_WPM,
  TYPING_WPM,
  appInitial,
  barShares,
  chartDays,
  chartWidth,
  fmt,
  formatShortDate,
  formatTimeSaved,
  parseWindowDays,
  sparklineGeometry,
  timeSavedSeconds,
  windowLabel,
} from './dashboard-math.js';

const SVG_NS = 'http://www.w3.org/2000/svg';
const BREAKDOWN_LIMIT = 5;

const byId = (id) => document.getElementById(id);

// Digit grouping in the web view's default locale.
const grouping = new Intl.NumberFormat();
const grouped = (n) => grouping.format(Number(n) || 0);

// The period in days (0 for all time), read from the selector.
export function dashboardWindowDays() {
  return parseWindowDays(byId('dashboard-window')?.value);
}

export function dashboardWindowLabel(days = dashboardWindowDays()) {
  return windowLabel(days);
}

// What the chart was last drawn from, so that it can be laid out again when
// its width changes (the section shown again, the window resized).
let lastChart = null;

function svgEl(name, attrs = {}) {
  const el = document.createElementNS(SVG_NS, name);
  for (const [key, value] of Object.entries(attrs)) el.setAttribute(key, String(value));
  return el;
}

function renderedWidth(svg) {
  return svg.getBoundingClientRect().width;
}

// Draws `values` (words per day) into `svg`, with the first and last of
// `labels` (year-month-day dates) under the ends when there is one per value.
export function renderSparkline(svg, values, labels) {
  if (!svg) return;
  const vals = Array.from(values ?? []);
  const dates = Array.from(labels ?? []);
  svg.replaceChildren();
  const W = chartWidth(renderedWidth(svg));
  lastChart = { svg, values: vals, labels: dates, width: W };
  const g = sparklineGeometry(vals, W);
  if (!g) return;

  const defs = svgEl('defs');
  const gradient = svgEl('linearGradient', { id: 'sparkGrad', x1: 0, y1: 0, x2: 0, y2: 1 });
  gradient.append(
    svgEl('stop', { offset: '0%', 'stop-color': '#C45B4D', 'stop-opacity': 0.32 }),
    svgEl('stop', { offset: '100%', 'stop-color': '#C45B4D', 'stop-opacity': 0.02 }),
  );
  defs.append(gradient);

  const mean = svgEl('line', {
    class: 'spark-mean',
    x1: fmt(6),
    y1: fmt(g.meanY),
    x2: fmt(W - 6),
    y2: fmt(g.meanY),
  });
  const area = svgEl('path', { class: 'spark-area', d: g.area, fill: 'url(#sparkGrad)' });
  const line = svgEl('path', { class: 'spark-line', d: g.line });
  const dot = svgEl('circle', { class: 'spark-peak-dot', cx: fmt(g.peak.x), cy: fmt(g.peak.y), r: 3 });
  const peakLabel = svgEl('text', {
    class: 'spark-axis-label spark-axis-peak',
    x: fmt(g.peak.labelX),
    y: fmt(g.peak.labelY),
    'text-anchor': g.peak.anchor,
  });
  peakLabel.textContent = g.peak.label;

  const content = [defs, mean, area, line, dot, peakLabel];
  if (dates.length === vals.length) {
    const firstDate = svgEl('text', { class: 'spark-axis-label', x: fmt(6), y: fmt(64) });
    firstDate.textContent = formatShortDate(dates[0]);
    const lastDate = svgEl('text', { class: 'spark-axis-label', x: fmt(W - 6), y: fmt(64), 'text-anchor': 'end' });
    lastDate.textContent = formatShortDate(dates[dates.length - 1]);
    content.push(firstDate, lastDate);
  }
  svg.setAttribute('viewBox', `0 0 ${W} ${g.height}`);
  svg.append(...content);
}

// Lays the last chart out again when the width it would get now differs from
// the one it was drawn for: a chart drawn while the section was hidden gets
// its real width once the section shows.
function relayoutChart() {
  if (!lastChart || !lastChart.svg.isConnected) return;
  const { svg, values, labels, width } = lastChart;
  if (chartWidth(renderedWidth(svg)) === width) return;
  renderSparkline(svg, values, labels);
}

function setText(id, text) {
  const el = byId(id);
  if (el) el.textContent = text;
}

function breakdownRow(app, share) {
  const name = String(app?.display_name ?? '');
  const row = document.createElement('div');
  row.className = 'app-bar-row';

  const avatar = document.createElement('div');
  avatar.className = 'app-avatar';
  avatar.setAttribute('aria-hidden', 'true');
  avatar.textContent = appInitial(name);

  const info = document.createElement('div');
  info.className = 'app-info';
  const appName = document.createElement('div');
  appName.className = 'app-name';
  appName.textContent = name;
  const appWords = document.createElement('div');
  appWords.className = 'app-words';
  appWords.textContent = `${grouped(app?.words)} words`;
  info.append(appName, appWords);

  const bar = document.createElement('div');
  bar.className = 'app-bar';
  const fill = document.createElement('div');
  fill.className = 'app-bar-fill';
  fill.style.width = `${share}%`;
  bar.append(fill);

  const meta = document.createElement('div');
  meta.className = 'app-meta';
  meta.textContent = `${share}%`;

  row.append(avatar, info, bar, meta);
  return row;
}

function emptyState(text) {
  const el = document.createElement('div');
  el.className = 'empty-state';
  el.textContent = text;
  return el;
}

function listOf(reply) {
  return Array.isArray(reply) ? reply : [];
}

// Counts the refreshes started; only the newest one draws, so the replies of
// an earlier refresh (an earlier period, older figures) that arrive late
// never replace newer ones.
let generation = 0;

// Asks the store for the chosen period's figures and redraws the whole
// section from the replies. Never fails: a failure is logged and what is on
// screen stays.
export async function refreshDashboard() {
  const mine = ++generation;
  try {
    const days = dashboardWindowDays();
    const label = windowLabel(days);
    const [usage, buckets, apps] = await Promise.all([
      invoke('usage_window', { sinceDays: days }),
      invoke('daily_buckets', { days: chartDays(days) }),
      invoke('app_breakdown', { sinceDays: days, limit: BREAKDOWN_LIMIT }),
    ]);
    if (mine !== generation) return;

    const words = Number(usage?.words) || 0;
    const dictations = Number(usage?.dictations) || 0;
    const durationMs = Number(usage?.duration_ms_total) || 0;
    const daily = listOf(buckets);
    const rows = listOf(apps).slice(0, BREAKDOWN_LIMIT);
    const top = rows[0];

    // Built before anything on screen changes.
    const shares = barShares(rows.map((row) => row?.words));
    const items = rows.length
      ? rows.map((row, i) => breakdownRow(row, shares[i]))
      : [emptyState(`No app activity ${label}.`)];

    setText('stat-time-saved', formatTimeSaved(timeSavedSeconds(words)));
    setText(
      'stat-time-saved-detail',
      words > 0
        ? `Based on ${grouped(words)} words at ${DICTATION_WPM} wpm vs ${TYPING_WPM} wpm typing.`
        : 'Dictate something to start the clock.',
    );
    setText('stat-words', grouped(words));
    setText('stat-words-meta', label);
    setText('stat-dictations', grouped(dictations));
    setText('stat-dictations-meta', dictations > 0 ? `${Math.round(durationMs / 60000)} min recorded` : label);
    if (top) {
      setText('stat-top-app', String(top.display_name ?? ''));
      setText('stat-top-app-meta', `${grouped(top.words)} words`);
    } else {
      setText('stat-top-app', '—');
      setText('stat-top-app-meta', `No app activity ${label}`);
    }

    renderSparkline(
      byId('chart-words-daily'),
      daily.map((bucket) => Number(bucket?.words) || 0),
      daily.map((bucket) => bucket?.date),
    );

    byId('app-breakdown-list')?.replaceChildren(...items);
  } catch (error) {
    console.error('dashboard refresh failed:', error);
  }
}

let wired = false;

// Wires the period selector, and lays the chart out again when its width
// changes.
export function wireDashboard() {
  if (wired) return;
  wired = true;
  byId('dashboard-window')?.addEventListener('change', () => {
    refreshDashboard();
  });
  const chart = byId('chart-words-daily');
  if (chart && typeof ResizeObserver === 'function') {
    new ResizeObserver(() => relayoutChart()).observe(chart);
  }
}
