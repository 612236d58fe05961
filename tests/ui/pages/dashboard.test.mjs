import { test, describe } from 'node:test';
import assert from 'node:assert/strict';

import { openPage, fail } from '../harness.mjs';
import { startupReplies } from './fixtures.mjs';
import { sparklineGeometry } from '../../../ui/assets/main/dashboard-math.js';

// What the style sheet does for these tests: only the active section shows,
// and the chart spans its card.
const LAYOUT_CSS = `
  .content-section:not(.active) { display: none !important; }
  .sparkline { display: block; width: 100%; height: 68px; }
`;

function usage(words, dictations, durationMs) {
  return { words, dictations, duration_ms_total: durationMs, edited: 0, avg_latency_ms: 0 };
}

function bucket(date, words) {
  return { date, words, dictations: 1, edit_rate: 0 };
}

function app(display_name, words) {
  return { bundle_id: `id.${display_name}`, display_name, words, dictations: 1 };
}

async function open(overrides = {}, options = {}) {
  const p = await openPage('/index.html', { replies: { ...startupReplies(), ...overrides }, ...options });
  const logged = [];
  p.page.on('console', (message) => {
    if (message.type() === 'error') logged.push(message.text());
  });
  p.logged = () => [...logged];
  await p.page.addStyleTag({ content: LAYOUT_CSS });
  await p.settle();
  return p;
}

// The figures the section shows, by element id.
async function figures(page) {
  return page.evaluate(() => {
    const text = (id) => document.getElementById(id).textContent;
    return {
      saved: text('stat-time-saved'),
      detail: text('stat-time-saved-detail'),
      words: text('stat-words'),
      wordsMeta: text('stat-words-meta'),
      dictations: text('stat-dictations'),
      dictationsMeta: text('stat-dictations-meta'),
      topApp: text('stat-top-app'),
      topAppMeta: text('stat-top-app-meta'),
    };
  });
}

async function breakdown(page) {
  return page.evaluate(() => {
    const list = document.getElementById('app-breakdown-list');
    return {
      empty: [...list.querySelectorAll('.empty-state')].map((el) => el.textContent),
      rows: [...list.querySelectorAll('.app-bar-row')].map((row) => ({
        initial: row.querySelector('.app-avatar').textContent,
        avatarHidden: row.querySelector('.app-avatar').getAttribute('aria-hidden'),
        name: row.querySelector('.app-info .app-name').textContent,
        nameHtml: row.querySelector('.app-info .app-name').innerHTML,
        words: row.querySelector('.app-info .app-words').textContent,
        width: row.querySelector('.app-bar .app-bar-fill').style.width,
        meta: row.querySelector('.app-meta').textContent,
      })),
      children: list.children.length,
    };
  });
}

// The chart as drawn: its view box, the rendered width and its parts in order.
async function chart(page) {
  return page.evaluate(() => {
    const svg = document.getElementById('chart-words-daily');
    const attr = (el, name) => el?.getAttribute(name) ?? null;
    return {
      viewBox: attr(svg, 'viewBox'),
      rendered: svg.getBoundingClientRect().width,
      order: [...svg.children].map((el) => `${el.tagName}${el.getAttribute('class') ? '.' + el.getAttribute('class').replace(/ /g, '.') : ''}`),
      gradient: [...svg.querySelectorAll('linearGradient#sparkGrad stop')].map((s) =>
        ['offset', 'stop-color', 'stop-opacity'].map((n) => s.getAttribute(n)).join(' '),
      ),
      line: attr(svg.querySelector('.spark-line'), 'd'),
      area: attr(svg.querySelector('.spark-area'), 'd'),
      areaFill: attr(svg.querySelector('.spark-area'), 'fill'),
      mean: ['x1', 'y1', 'x2', 'y2'].map((n) => attr(svg.querySelector('.spark-mean'), n)),
      dot: ['cx', 'cy', 'r'].map((n) => attr(svg.querySelector('.spark-peak-dot'), n)),
      peak: (() => {
        const el = svg.querySelector('.spark-axis-peak');
        return el && { text: el.textContent, x: attr(el, 'x'), y: attr(el, 'y'), anchor: attr(el, 'text-anchor') };
      })(),
      dates: [...svg.querySelectorAll('.spark-axis-label:not(.spark-axis-peak)')].map((el) => ({
        text: el.textContent,
        x: attr(el, 'x'),
        y: attr(el, 'y'),
        anchor: attr(el, 'text-anchor'),
      })),
    };
  });
}

const last = (list) => list[list.length - 1];

describe('dashboard', () => {
  test('figures read "—" and "Loading…" until the store answers, and stay when it fails', async () => {
    const p = await open({
      usage_window: fail('database is locked'),
    });
    try {
      assert.deepEqual(await figures(p.page), {
        saved: '—',
        detail: 'Loading…',
        words: '—',
        wordsMeta: '—',
        dictations: '—',
        dictationsMeta: '—',
        topApp: '—',
        topAppMeta: '—',
      });
      assert.deepEqual((await breakdown(p.page)).empty, ['No app activity yet.']);
      assert.deepEqual((await chart(p.page)).order, []);
      assert.ok(
        p.logged().some((line) => line.startsWith('dashboard refresh failed:') && line.includes('database is locked')),
        p.logged().join('\n'),
      );

      // A later failure leaves the drawn figures in place.
      p.reply('usage_window', usage(1000, 3, 60000));
      p.reply('daily_buckets', [bucket('2024-03-01', 1000)]);
      p.reply('app_breakdown', [app('Slack', 1000)]);
      await p.page.selectOption('#dashboard-window', '7');
      await p.settle();
      const drawn = await figures(p.page);
      const drawnChart = await chart(p.page);
      assert.equal(drawn.saved, '16 min');

      p.reply('daily_buckets', fail('disk I/O error'));
      await p.page.selectOption('#dashboard-window', '0');
      await p.settle();
      assert.deepEqual(await figures(p.page), drawn);
      assert.deepEqual(await chart(p.page), drawnChart);
      assert.equal((await breakdown(p.page)).rows.length, 1);
      assert.ok(p.logged().some((line) => line.startsWith('dashboard refresh failed:') && line.includes('disk I/O error')));
      assert.deepEqual(p.errors(), []);
    } finally {
      await p.close();
    }
  });

  test('the period selector chooses the arguments and the words of the texts', async () => {
    const p = await open();
    try {
      // At load: the last 30 days.
      assert.equal(await p.page.inputValue('#dashboard-window'), '30');
      assert.deepEqual(last(p.commands('usage_window')), { sinceDays: 30 });
      assert.deepEqual(last(p.commands('daily_buckets')), { days: 30 });
      assert.deepEqual(last(p.commands('app_breakdown')), { sinceDays: 30, limit: 5 });

      const cases = [
        // value, sinceDays, days of buckets, label
        ['7', 7, 7, 'this week'],
        ['0', 0, 90, 'lifetime'],
        ['30', 30, 30, 'this month'],
      ];
      for (const [value, sinceDays, days, label] of cases) {
        const before = p.commands('usage_window').length;
        await p.page.selectOption('#dashboard-window', value);
        await p.settle();
        assert.equal(p.commands('usage_window').length, before + 1, `one refresh for ${value}`);
        assert.deepEqual(last(p.commands('usage_window')), { sinceDays }, value);
        assert.deepEqual(last(p.commands('daily_buckets')), { days }, value);
        assert.deepEqual(last(p.commands('app_breakdown')), { sinceDays, limit: 5 }, value);
        const shown = await figures(p.page);
        assert.equal(shown.wordsMeta, label, value);
        assert.equal(shown.dictationsMeta, label, value);
        assert.equal(shown.topAppMeta, `No app activity ${label}`, value);
        assert.deepEqual((await breakdown(p.page)).empty, [`No app activity ${label}.`], value);
      }
    } finally {
      await p.close();
    }
  });

  test('a period without dictations shows the empty states', async () => {
    const p = await open();
    try {
      assert.deepEqual(await figures(p.page), {
        saved: '0 min',
        detail: 'Dictate something to start the clock.',
        words: '0',
        wordsMeta: 'this month',
        dictations: '0',
        dictationsMeta: 'this month',
        topApp: '—',
        topAppMeta: 'No app activity this month',
      });
      const list = await breakdown(p.page);
      assert.deepEqual(list.empty, ['No app activity this month.']);
      assert.equal(list.children, 1);
      const drawn = await chart(p.page);
      assert.deepEqual(drawn.order, [], 'a blank chart');
    } finally {
      await p.close();
    }
  });

  test('figures, the busiest application and the bars', async () => {
    const p = await open({
      usage_window: usage(12345, 1234, 150000),
      app_breakdown: [
        app('<b>Docs</b> & "Notes"', 600),
        app('zed', 300),
        app('', 95),
        app('Terminal', 4),
        app('Mail', 1),
        app('Sixth', 1), // beyond the five drawn
      ],
    });
    try {
      const group = (n) => p.page.evaluate((v) => new Intl.NumberFormat().format(v), n);
      assert.deepEqual(await figures(p.page), {
        saved: '3 h 12 min', // 12,345 × 14/15 s = 11,522 s
        detail: `Based on ${await group(12345)} words at 150 wpm vs 45 wpm typing.`,
        words: await group(12345),
        wordsMeta: 'this month',
        dictations: await group(1234),
        dictationsMeta: '3 min recorded', // 2.5 minutes, rounded up
        topApp: '<b>Docs</b> & "Notes"',
        topAppMeta: '600 words',
      });
      assert.equal(await p.page.locator('#stat-top-app b').count(), 0, 'the name is text, not markup');

      const list = await breakdown(p.page);
      assert.deepEqual(list.empty, []);
      // Shares of the five rows' 1,000 words; a tiny share still gets 2%.
      assert.deepEqual(
        list.rows.map(({ initial, name, words, width, meta }) => [initial, name, words, width, meta]),
        [
          ['<', '<b>Docs</b> & "Notes"', '600 words', '60%', '60%'],
          ['Z', 'zed', '300 words', '30%', '30%'],
          ['?', '', '95 words', '10%', '10%'],
          ['T', 'Terminal', '4 words', '2%', '2%'],
          ['M', 'Mail', '1 words', '2%', '2%'],
        ],
      );
      assert.equal(list.rows[0].nameHtml, '&lt;b&gt;Docs&lt;/b&gt; &amp; "Notes"');
      assert.ok(list.rows.every((row) => row.avatarHidden === 'true'));
      assert.equal(await p.page.locator('#app-breakdown-list b').count(), 0);
    } finally {
      await p.close();
    }
  });

  test('rows whose words add up to 0 get 2% bars', async () => {
    const p = await open({ app_breakdown: [app('Slack', 0), app('Mail', 0)] });
    try {
      const list = await breakdown(p.page);
      assert.deepEqual(list.rows.map((row) => [row.width, row.meta]), [['2%', '2%'], ['2%', '2%']]);
      assert.deepEqual((await figures(p.page)).topAppMeta, '0 words');
    } finally {
      await p.close();
    }
  });

  test('the sparkline of words per day', async () => {
    const buckets = [bucket('2024-03-01', 120), bucket('2024-03-04', 1250), bucket('2024-03-05', 80)];
    const p = await open({ daily_buckets: buckets });
    try {
      const drawn = await chart(p.page);
      const W = drawn.rendered;
      assert.ok(W > 60, `rendered ${W}`);
      assert.equal(drawn.viewBox, `0 0 ${W} 68`);
      assert.deepEqual(drawn.order, [
        'defs',
        'line.spark-mean',
        'path.spark-area',
        'path.spark-line',
        'circle.spark-peak-dot',
        'text.spark-axis-label.spark-axis-peak',
        'text.spark-axis-label',
        'text.spark-axis-label',
      ]);
      assert.deepEqual(drawn.gradient, ['0% #C45B4D 0.32', '100% #C45B4D 0.02']);
      assert.equal(drawn.areaFill, 'url(#sparkGrad)');

      // The three days that have data sit at equal spacing.
      const g = sparklineGeometry([120, 1250, 80], W);
      assert.equal(drawn.line, g.line);
      assert.equal(drawn.area, g.area);
      assert.deepEqual(drawn.dot, [g.peak.x.toFixed(1), '12.0', '3']);
      assert.deepEqual(drawn.peak, { text: '1.3k', x: (g.peak.x + 8).toFixed(1), y: '12.0', anchor: 'start' });
      assert.deepEqual(drawn.mean, ['6.0', g.meanY.toFixed(1), (W - 6).toFixed(1), g.meanY.toFixed(1)]);
      assert.deepEqual(drawn.dates, [
        { text: 'Mar 1', x: '6.0', y: '64.0', anchor: null },
        { text: 'Mar 5', x: (W - 6).toFixed(1), y: '64.0', anchor: 'end' },
      ]);

      // One bucket: a single point with its dot, its label and a date at each end.
      p.reply('daily_buckets', [bucket('2024-03-07', 42)]);
      await p.page.selectOption('#dashboard-window', '7');
      await p.settle();
      const single = await chart(p.page);
      assert.equal(single.line, 'M6.0,12.0');
      assert.equal(single.area, 'M6.0,12.0 L6.0,52.0 L6.0,52.0 Z');
      assert.deepEqual(single.dot, ['6.0', '12.0', '3']);
      assert.deepEqual(single.peak, { text: '42', x: '14.0', y: '12.0', anchor: 'start' });
      assert.deepEqual(single.dates.map((d) => d.text), ['Mar 7', 'Mar 7']);

      // No buckets: the chart is emptied.
      p.reply('daily_buckets', []);
      await p.page.selectOption('#dashboard-window', '30');
      await p.settle();
      assert.deepEqual((await chart(p.page)).order, []);
    } finally {
      await p.close();
    }
  });

  test('dates are read as local midnight', async () => {
    // Read as UTC midnight, both would show the day before in New York.
    const p = await open(
      { daily_buckets: [bucket('2024-03-01', 10), bucket('2024-03-10', 30), bucket('2024-03-31', 20)] },
      { timezone: 'America/New_York' },
    );
    try {
      assert.equal(await p.page.evaluate(() => Intl.DateTimeFormat().resolvedOptions().timeZone), 'America/New_York');
      assert.deepEqual((await chart(p.page)).dates.map((d) => d.text), ['Mar 1', 'Mar 31']);
    } finally {
      await p.close();
    }
  });

  test('a chart redrawn while the section is hidden is laid out for 320, then for its width once shown', async () => {
    const p = await open({ daily_buckets: [bucket('2024-03-01', 5)] }, { viewport: { width: 1280, height: 800 } });
    try {
      const values = [10, 40, 25, 5];
      await p.page.click('.nav-item[data-section="recording"]');
      await p.settle();
      assert.equal(await p.page.isVisible('#chart-words-daily'), false);

      p.reply('daily_buckets', values.map((v, i) => bucket(`2024-03-0${i + 1}`, v)));
      assert.ok(await p.emit('learning://changed', 0), 'the page listens to learning://changed');
      await p.settle();
      const hidden = await chart(p.page);
      assert.equal(hidden.viewBox, '0 0 320 68');
      assert.equal(hidden.line, sparklineGeometry(values, 320).line);
      assert.deepEqual(hidden.dates.map((d) => d.x), ['6.0', '314.0']);

      // Enter on the item shows the section without a refresh of its own;
      // the chart is laid out again for the width it now has.
      const fetched = p.commands('daily_buckets').length;
      await p.page.focus('.nav-item[data-section="general"]');
      await p.page.keyboard.press('Enter');
      await p.page.waitForFunction(() => {
        const svg = document.getElementById('chart-words-daily');
        return svg.getAttribute('viewBox') === `0 0 ${svg.getBoundingClientRect().width} 68`;
      });
      await p.settle();
      const shown = await chart(p.page);
      assert.ok(shown.rendered > 320, `rendered ${shown.rendered}`);
      assert.equal(shown.line, sparklineGeometry(values, shown.rendered).line);
      assert.equal(shown.dates[1].x, (shown.rendered - 6).toFixed(1));
      assert.equal(p.commands('daily_buckets').length, fetched, 'drawn again from the replies it had');

      // A narrower window lays it out again.
      await p.page.setViewportSize({ width: 900, height: 800 });
      await p.page.waitForFunction((before) => {
        const svg = document.getElementById('chart-words-daily');
        const w = svg.getBoundingClientRect().width;
        return w < before && svg.getAttribute('viewBox') === `0 0 ${w} 68`;
      }, shown.rendered);
      assert.deepEqual(p.errors(), []);
    } finally {
      await p.close();
    }
  });

  test('a click on the Dashboard item and "learning://changed" refresh it', async () => {
    const p = await open();
    try {
      const cases = [
        ['click', () => p.page.click('.nav-item[data-section="general"]')],
        ['learning://changed', () => p.emit('learning://changed', 0)],
      ];
      let words = 100;
      for (const [name, run] of cases) {
        words += 100;
        p.reply('usage_window', usage(words, 1, 1000));
        await run();
        await p.settle();
        assert.equal((await figures(p.page)).words, String(words), name);
      }
    } finally {
      await p.close();
    }
  });

  test('replies of an earlier refresh that arrive late do not replace newer figures', async () => {
    let release;
    const held = new Promise((resolve) => {
      release = resolve;
    });
    const p = await open();
    try {
      // The refresh for 30 days waits; the one for 7 days answers at once.
      p.reply('usage_window', async ({ sinceDays }) => {
        if (sinceDays === 30) {
          await held;
          return usage(9000, 90, 600000);
        }
        return usage(700, 7, 60000);
      });
      await p.page.click('.nav-item[data-section="general"]');
      await p.page.selectOption('#dashboard-window', '7');
      await p.page.waitForFunction(() => document.getElementById('stat-words').textContent === '700');
      release();
      await p.settle();
      const shown = await figures(p.page);
      assert.equal(shown.words, '700');
      assert.equal(shown.wordsMeta, 'this week');
      assert.equal(shown.dictationsMeta, '1 min recorded');
    } finally {
      release();
      await p.close();
    }
  });
});
