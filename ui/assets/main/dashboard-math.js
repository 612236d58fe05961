// Figures and chart geometry of the dashboard. Pure functions: no DOM, no
// state, so the unit tests import this module directly.

// Words per minute: speaking to the dictation, and typing by hand.
export const DICTATION_WPM = 150;
export const TYPING_WPM = 45;

// The period used when the selector's value cannot be read.
export const DEFAULT_WINDOW_DAYS = 30;
// "Lifetime" (period 0) draws its chart over this many days.
export const LIFETIME_CHART_DAYS = 90;

// The period in days from the selector's value; 0 stands for all time.
export function parseWindowDays(value) {
  const text = value == null ? '' : String(value).trim();
  if (!/^-?\d+$/.test(text)) return DEFAULT_WINDOW_DAYS;
  const days = Number(text);
  return Number.isSafeInteger(days) ? days : DEFAULT_WINDOW_DAYS;
}

// The words the texts use for a period.
export function windowLabel(days) {
  if (days === 7) return 'this week';
  if (days === 0) return 'lifetime';
  return 'this month';
}

// The number of days of per-day buckets asked for a period.
export function chartDays(days) {
  return days === 0 ? LIFETIME_CHART_DAYS : days;
}

// Seconds saved by dictating `words` words instead of typing them: the typing
// time minus the dictation time (14/15 of a second per word).
export function timeSavedSeconds(words) {
  const n = Number(words);
  if (!(n > 0)) return 0;
  // words / 45 × 60 − words / 150 × 60, written with a single rounding so that
  // exact halves of a minute stay exact.
  return (n * 60 * (DICTATION_WPM - TYPING_WPM)) / (TYPING_WPM * DICTATION_WPM);
}

// "0 min", "{M} min", "{H} h" or "{H} h {R} min".
export function formatTimeSaved(seconds) {
  const s = Number(seconds);
  if (!(s > 0)) return '0 min';
  const minutes = Math.round(s / 60);
  if (minutes < 60) return `${minutes} min`;
  const hours = Math.floor(minutes / 60);
  const rest = minutes - 60 * hours;
  return rest > 0 ? `${hours} h ${rest} min` : `${hours} h`;
}

// The chart's peak label: the whole number below 1,000, else thousands with
// one decimal ("1k", "1.3k", "12.3k").
export function formatPeakValue(value) {
  const v = Number(value);
  if (v < 1000) return String(Math.round(v) + 0);
  // Tenths of thousands rounded half up (1,950 gives 2k, not 1.9k).
  const tenths = Math.round(v / 100);
  return `${(tenths / 10).toFixed(1).replace(/\.0$/, '')}k`;
}

const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

// A year-month-day date as local midnight of that day, or null when the text
// is not such a date (a day the month does not have included).
export function parseLocalDate(text) {
  const m = /^(\d{4})-(\d{2})-(\d{2})$/.exec(String(text ?? '').trim());
  if (!m) return null;
  const [year, month, day] = [Number(m[1]), Number(m[2]) - 1, Number(m[3])];
  const date = new Date(2000, 0, 1, 0, 0, 0, 0);
  date.setFullYear(year, month, day);
  if (date.getFullYear() !== year || date.getMonth() !== month || date.getDate() !== day) return null;
  return date;
}

// "Mar 4" for "2024-03-04"; the empty text for an unreadable date.
export function formatShortDate(text) {
  const date = parseLocalDate(text);
  return date ? `${MONTHS[date.getMonth()]} ${date.getDate()}` : '';
}

// The width the chart is laid out for: its rendered width, or 320 when it is
// not rendered (a hidden section) or too narrow to read.
export function chartWidth(renderedWidth) {
  const w = Number(renderedWidth);
  return w > 60 ? w : 320;
}

export const SPARK = Object.freeze({
  height: 68,
  top: 12,
  bottom: 16,
  side: 6,
  plotHeight: 40,
  baseline: 52,
  axisY: 64,
  tension: 0.35,
});

// One decimal, as every coordinate of the chart is written.
export const fmt = (n) => {
  const text = (Math.round(n * 10) / 10).toFixed(1);
  return text === '-0.0' ? '0.0' : text;
};

// The geometry of the words-per-day chart for `values` laid out `width`
// units wide; null when there is nothing to draw.
//   points: [{ x, y }]; line, area: path data; meanY;
//   peak: { index, x, y, label, labelX, labelY, anchor }.
export function sparklineGeometry(values, width) {
  const vals = Array.from(values ?? [], (v) => {
    const n = Number(v);
    return Number.isFinite(n) ? n : 0;
  });
  const n = vals.length;
  if (n === 0) return null;
  const W = width;
  const { top, side, plotHeight, baseline } = SPARK;
  const plotWidth = W - 2 * side;

  const hi = Math.max(Math.max(...vals), 1);
  const lo = Math.min(Math.min(...vals), 0);
  const span = Math.max(hi - lo, 0.000001);
  const yOf = (v) => top + (1 - (v - lo) / span) * plotHeight;
  const xOf = (i) => (n > 1 ? side + (i * plotWidth) / (n - 1) : side);
  const points = vals.map((v, i) => ({ x: xOf(i), y: yOf(v) }));

  const k = SPARK.tension / 2;
  const at = (i) => points[Math.min(Math.max(i, 0), n - 1)];
  let line = `M${fmt(points[0].x)},${fmt(points[0].y)}`;
  for (let i = 0; i < n - 1; i += 1) {
    const p0 = at(i - 1);
    const p1 = at(i);
    const p2 = at(i + 1);
    const p3 = at(i + 2);
    const c1x = p1.x + (p2.x - p0.x) * k;
    const c1y = p1.y + (p2.y - p0.y) * k;
    const c2x = p2.x - (p3.x - p1.x) * k;
    const c2y = p2.y - (p3.y - p1.y) * k;
    line += ` C${fmt(c1x)},${fmt(c1y)} ${fmt(c2x)},${fmt(c2y)} ${fmt(p2.x)},${fmt(p2.y)}`;
  }
  const first = points[0];
  const last = points[n - 1];
  const area = `${line} L${fmt(last.x)},${fmt(baseline)} L${fmt(first.x)},${fmt(baseline)} Z`;

  let peakIndex = 0;
  for (let i = 1; i < n; i += 1) if (vals[i] > vals[peakIndex]) peakIndex = i;
  const p = points[peakIndex];
  const rightSide = p.x > W - 60;
  const peak = {
    index: peakIndex,
    x: p.x,
    y: p.y,
    label: formatPeakValue(vals[peakIndex]),
    labelX: rightSide ? p.x - 8 : p.x + 8,
    labelY: Math.max(top, p.y - 6),
    anchor: rightSide ? 'end' : 'start',
  };

  const mean = vals.reduce((sum, v) => sum + v, 0) / n;
  return { width: W, height: SPARK.height, points, line, area, meanY: yOf(mean), peak };
}

// Bar widths of the application breakdown, in percent of the rows' total
// words (1 when they add up to 0), at least 2 each.
export function barShares(words) {
  const counts = Array.from(words ?? [], (w) => {
    const n = Number(w);
    return Number.isFinite(n) ? n : 0;
  });
  const total = counts.reduce((sum, w) => sum + w, 0) || 1;
  return counts.map((w) => Math.max(2, Math.round((w / total) * 100)));
}

// The avatar letter of an application name: its first character in upper
// case, "?" when the name is empty or blank.
export function appInitial(name) {
  const first = Array.from(String(name || '?').trim())[0];
  return first ? first.toUpperCase() : '?';
}
