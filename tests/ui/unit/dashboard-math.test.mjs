import { test, describe, after } from 'node:test';
import assert from 'node:assert/strict';

import {
  appInitial,
  barShares,
  chartDays,
  chartWidth,
  formatPeakValue,
  formatShortDate,
  formatTimeSaved,
  parseLocalDate,
  parseWindowDays,
  sparklineGeometry,
  timeSavedSeconds,
  windowLabel,
} from '../../../ui/assets/main/dashboard-math.js';

describe('periods', () => {
  test('the selector value read as days, 30 when unreadable', () => {
    const cases = [
      ['7', 7],
      ['30', 30],
      ['0', 0],
      [' 7 ', 7],
      [7, 7],
      ['', 30],
      ['   ', 30],
      ['week', 30],
      ['7.5', 30],
      [undefined, 30],
      [null, 30],
    ];
    for (const [value, days] of cases) assert.equal(parseWindowDays(value), days, `value ${JSON.stringify(value)}`);
  });

  test('labels and chart spans', () => {
    const cases = [
      // days, label, days of buckets asked
      [7, 'this week', 7],
      [30, 'this month', 30],
      [0, 'lifetime', 90],
      [90, 'this month', 90],
    ];
    for (const [days, label, chart] of cases) {
      assert.equal(windowLabel(days), label, `label of ${days}`);
      assert.equal(chartDays(days), chart, `chart days of ${days}`);
    }
  });
});

describe('time saved', () => {
  test('seconds saved per word count', () => {
    const cases = [
      [0, 0],
      [-3, 0],
      [1, 14 / 15],
      [15, 14],
      [150, 140],
      [1000, 14000 / 15],
    ];
    for (const [words, seconds] of cases) {
      assert.ok(Math.abs(timeSavedSeconds(words) - seconds) < 1e-9, `${words} words: ${timeSavedSeconds(words)}`);
    }
  });

  test('formatted from seconds', () => {
    const cases = [
      [0, '0 min'],
      [-10, '0 min'],
      [29, '0 min'],
      [30, '1 min'], // halves round up
      [59 * 60 + 29, '59 min'],
      [59 * 60 + 30, '1 h'],
      [3600, '1 h'],
      [3630, '1 h 1 min'],
      [7199, '2 h'],
      [25 * 3600 + 5 * 60, '25 h 5 min'],
    ];
    for (const [seconds, text] of cases) assert.equal(formatTimeSaved(seconds), text, `${seconds} s`);
  });

  test('formatted from word counts', () => {
    const cases = [
      [0, '0 min'],
      [32, '0 min'],
      [33, '1 min'],
      [225, '4 min'], // exactly 3.5 minutes
      [1000, '16 min'],
      [3810, '59 min'],
      [3825, '1 h'], // exactly 59.5 minutes
      [3858, '1 h'],
      [5000, '1 h 18 min'],
    ];
    for (const [words, text] of cases) assert.equal(formatTimeSaved(timeSavedSeconds(words)), text, `${words} words`);
  });
});

test('peak values', () => {
  const cases = [
    [0, '0'],
    [12.4, '12'],
    [12.5, '13'],
    [999, '999'],
    [1000, '1k'],
    [1049, '1k'],
    [1250, '1.3k'],
    [1950, '2k'],
    [2050, '2.1k'],
    [12340, '12.3k'],
    [250000, '250k'],
  ];
  for (const [value, text] of cases) assert.equal(formatPeakValue(value), text, `${value}`);
});

test('chart width: the rendered width, 320 when hidden or narrow', () => {
  const cases = [
    [0, 320],
    [60, 320],
    [61, 61],
    [612.5, 612.5],
    [undefined, 320],
  ];
  for (const [rendered, width] of cases) assert.equal(chartWidth(rendered), width, `${rendered}`);
});

describe('sparkline geometry', () => {
  test('nothing to draw without values', () => {
    assert.equal(sparklineGeometry([], 320), null);
  });

  // Width 332 leaves a plot 320 wide: three points at x 6, 166 and 326.
  const cases = [
    {
      name: 'ordinary data',
      values: [0, 40, 20],
      width: 332,
      line: 'M6.0,52.0 C34.0,45.0 110.0,15.5 166.0,12.0 C222.0,8.5 298.0,28.5 326.0,32.0',
      meanY: 32,
      peak: { index: 1, x: 166, y: 12, label: '40', labelX: 174, labelY: 12, anchor: 'start' },
    },
    {
      name: 'one point',
      values: [7],
      width: 320,
      line: 'M6.0,12.0',
      meanY: 12,
      peak: { index: 0, x: 6, y: 12, label: '7', labelX: 14, labelY: 12, anchor: 'start' },
    },
    {
      name: 'all zero: the line lies on the baseline',
      values: [0, 0, 0],
      width: 332,
      line: 'M6.0,52.0 C34.0,52.0 110.0,52.0 166.0,52.0 C222.0,52.0 298.0,52.0 326.0,52.0',
      meanY: 52,
      peak: { index: 0, x: 6, y: 52, label: '0', labelX: 14, labelY: 46, anchor: 'start' },
    },
    {
      name: 'all equal: the line lies at the top, the earliest point is the peak',
      values: [5, 5],
      width: 332,
      line: 'M6.0,12.0 C62.0,12.0 270.0,12.0 326.0,12.0',
      meanY: 12,
      peak: { index: 0, x: 6, y: 12, label: '5', labelX: 14, labelY: 12, anchor: 'start' },
    },
    {
      name: 'a peak near the right edge is labelled to its left',
      values: [1, 5],
      width: 332,
      line: 'M6.0,44.0 C62.0,38.4 270.0,17.6 326.0,12.0',
      meanY: 28,
      peak: { index: 1, x: 326, y: 12, label: '5', labelX: 318, labelY: 12, anchor: 'end' },
    },
    {
      name: 'a peak exactly 60 units from the right edge is labelled to its right',
      values: [0, 0, 0, 2, 0],
      width: 228, // x: 6, 60, 114, 168, 222; W − 60 = 168
      meanY: 44, // mean 0.4 of 2
      peak: { index: 3, x: 168, y: 12, label: '2', labelX: 176, labelY: 12, anchor: 'start' },
    },
    {
      name: 'a peak just within 60 units of the right edge is labelled to its left',
      values: [0, 0, 0, 2, 0],
      width: 227, // the peak at x 167.25; W − 60 = 167
      meanY: 44, // mean 0.4 of 2
      peak: { index: 3, x: 167.25, y: 12, label: '2', labelX: 159.25, labelY: 12, anchor: 'end' },
    },
    {
      name: 'small values still scale against at least 1',
      values: [0, 0.5],
      width: 332,
      line: 'M6.0,52.0 C62.0,48.5 270.0,35.5 326.0,32.0',
      meanY: 42,
      peak: { index: 1, x: 326, y: 32, label: '1', labelX: 318, labelY: 26, anchor: 'end' },
    },
  ];

  for (const c of cases) {
    test(c.name, () => {
      const g = sparklineGeometry(c.values, c.width);
      assert.equal(g.width, c.width);
      assert.equal(g.height, 68);
      if (c.line) assert.equal(g.line, c.line);
      const first = g.points[0];
      const last = g.points[g.points.length - 1];
      assert.equal(g.area, `${g.line} L${last.x.toFixed(1)},52.0 L${first.x.toFixed(1)},52.0 Z`);
      assert.ok(Math.abs(g.meanY - c.meanY) < 1e-9, `mean y ${g.meanY}`);
      for (const [key, value] of Object.entries(c.peak)) {
        if (typeof value === 'number') assert.ok(Math.abs(g.peak[key] - value) < 1e-9, `peak ${key}: ${g.peak[key]}`);
        else assert.equal(g.peak[key], value, `peak ${key}`);
      }
    });
  }

  test('one point draws a flat area', () => {
    const g = sparklineGeometry([7], 320);
    assert.equal(g.area, 'M6.0,12.0 L6.0,52.0 L6.0,52.0 Z');
  });

  test('points are evenly spaced whatever the dates between them', () => {
    const g = sparklineGeometry([3, 9, 1, 4, 6], 406); // plot 394 wide
    assert.deepEqual(
      g.points.map((p) => p.x),
      [6, 104.5, 203, 301.5, 400],
    );
    // Every coordinate of the path is written with one decimal.
    for (const number of g.line.match(/-?[\d.]+/g)) assert.match(number, /^-?\d+\.\d$/);
  });
});

test('bar shares', () => {
  const cases = [
    [[], []],
    [[10], [100]],
    [[1, 1], [50, 50]],
    [[1, 2], [33, 67]],
    [[1, 7], [13, 88]], // halves round up
    [[1, 1, 1], [33, 33, 33]], // need not add up to 100
    [[1, 999], [2, 100]], // a tiny share still gets 2
    [[0, 0], [2, 2]], // a zero total counts as 1
    [[500, 300, 100, 60, 40], [50, 30, 10, 6, 4]],
  ];
  for (const [words, shares] of cases) assert.deepEqual(barShares(words), shares, `${words}`);
});

test('application initials', () => {
  const cases = [
    ['slack', 'S'],
    ['  zed editor', 'Z'],
    ['<b>bold</b>', '<'],
    ['émail', 'É'],
    ['😀 chat', '😀'],
    ['', '?'],
    ['   ', '?'],
    [null, '?'],
    [undefined, '?'],
  ];
  for (const [name, initial] of cases) assert.equal(appInitial(name), initial, `${JSON.stringify(name)}`);
});

describe('short dates', () => {
  const cases = [
    ['2024-03-04', 'Mar 4'],
    ['2024-01-01', 'Jan 1'],
    ['2024-12-31', 'Dec 31'],
    ['2024-02-29', 'Feb 29'],
    ['2023-02-29', ''],
    ['2024-04-31', ''],
    ['2024-13-01', ''],
    ['2024-00-10', ''],
    ['2024-03-04T10:00:00', ''],
    ['', ''],
    ['yesterday', ''],
    [null, ''],
    [undefined, ''],
  ];

  test('in the zone the tests run in', () => {
    for (const [text, short] of cases) assert.equal(formatShortDate(text), short, `${JSON.stringify(text)}`);
  });

  // Node reads TZ again whenever process.env.TZ is assigned.
  const savedTz = process.env.TZ;
  after(() => {
    if (savedTz === undefined) delete process.env.TZ;
    else process.env.TZ = savedTz;
  });

  // zone, its offset from UTC on 15 January 2024 as getTimezoneOffset gives it
  const zones = [
    ['UTC', 0],
    ['America/New_York', 300],
    ['Pacific/Pago_Pago', 660],
    ['Asia/Kolkata', -330],
    ['Pacific/Kiritimati', -840],
  ];

  for (const [zone, offset] of zones) {
    test(`dates read as local midnight in ${zone}`, () => {
      process.env.TZ = zone;
      assert.equal(new Date(2024, 0, 15).getTimezoneOffset(), offset, 'the zone is in effect');
      for (const [text, short] of cases) assert.equal(formatShortDate(text), short, `${JSON.stringify(text)}`);
      for (const text of ['2024-01-01', '2024-03-10', '2024-11-03', '2024-12-31']) {
        const date = parseLocalDate(text);
        const [y, m, d] = text.split('-').map(Number);
        assert.deepEqual(
          [date.getFullYear(), date.getMonth() + 1, date.getDate(), date.getHours(), date.getMinutes()],
          [y, m, d, 0, 0],
          text,
        );
        assert.equal(date.getTime(), Date.UTC(y, m - 1, d) + date.getTimezoneOffset() * 60000, `${text} is local midnight`);
      }
    });
  }

  test('a day whose midnight the clocks skip keeps its date', () => {
    // Clocks in São Paulo went from 00:00 to 01:00 on 4 November 2018.
    process.env.TZ = 'America/Sao_Paulo';
    assert.equal(formatShortDate('2018-11-04'), 'Nov 4');
    const date = parseLocalDate('2018-11-04');
    assert.equal(date.getDate(), 4);
  });

  test('years before 100 are not taken for the twentieth century', () => {
    assert.equal(parseLocalDate('0042-06-01').getFullYear(), 42);
  });
});
