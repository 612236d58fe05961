// The fix-up window: rendering each kind of request, the Save rules, saving,
// hiding, and taking the pending request on focus.
import test from 'node:test';
import assert from 'node:assert/strict';
import { openPage, fail } from '../harness.mjs';

const STORED = 'their going home at five';
const APP = 'com.example.notes';

const match = (transcription = {}) => ({
  kind: 'match',
  selection: 'the selection is not shown',
  transcription: { id: 42, cleaned_text: STORED, app_bundle_id: APP, ...transcription },
});

// Opens the page with `take` as the answer of take_pending_fixup (null: no
// request pending) and waits until it has loaded. From then on the page's
// time moves only when the test moves it.
async function open({ take = null, replies = {} } = {}) {
  const p = await openPage('/src/fixup.html', {
    replies: { take_pending_fixup: take, ...replies },
    clock: true,
    viewport: { width: 640, height: 480 },
  });
  const logged = [];
  p.page.on('console', (message) => logged.push(message.text()));
  p.logged = () => [...logged];
  await p.settle();
  await p.pauseClock();
  return p;
}

async function withPage(options, body) {
  const p = await open(options);
  try {
    await body(p);
    assert.deepEqual(p.errors(), []);
  } finally {
    await p.close();
  }
}

// What the user sees.
const view = (p) =>
  p.page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const right = $('fixup-corrected');
    return {
      subtitle: $('fixup-subtitle').textContent,
      panes: getComputedStyle($('fixup-main')).display === 'none' ? 'hidden' : 'shown',
      original: $('fixup-original').value,
      corrected: right.value,
      status: $('fixup-status').textContent,
      save: $('fixup-save').disabled ? 'disabled' : 'enabled',
      focused: document.activeElement?.id ?? null,
      selected: right.value.slice(right.selectionStart, right.selectionEnd),
    };
  });

const hides = (p) => p.ops('window:hide').length;

async function deliver(p, payload) {
  assert.equal(await p.emit('fixup://event', payload), true, 'the page listens to fixup://event');
  await p.settle();
}

async function type(p, text) {
  await p.page.fill('#fixup-corrected', text);
}

// Polls the page until `fn` (run in the page) is true; for states reached
// while a reply is still on its way, when settle() would wait for it.
async function until(p, fn, what) {
  for (let i = 0; i < 200; i++) {
    if (await p.page.evaluate(fn)) return;
    await new Promise((r) => setTimeout(r, 10));
  }
  assert.fail(`timed out waiting for ${what}`);
}

const box = (p, selector) => p.page.evaluate((s) => {
  const r = document.querySelector(s).getBoundingClientRect();
  return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, width: r.width };
}, selector);

test('fix-up page', async (t) => {
  await t.test('at load: the header alone on a dark page, Save disabled', async () => {
    await withPage({}, async (p) => {
      assert.equal(await p.page.title(), 'Teach quorvel');
      assert.deepEqual(p.commands('take_pending_fixup'), [{}]);
      // Nothing to focus yet: the right pane is hidden with the panes.
      const { focused, selected, ...atLoad } = await view(p);
      assert.deepEqual(atLoad, {
        subtitle: 'Capturing your selection…',
        panes: 'hidden',
        original: '',
        corrected: '',
        status: '',
        save: 'disabled',
      });
      const texts = await p.page.evaluate(() =>
        ['.fixup-title', '.fixup-pane:nth-child(1) label', '.fixup-pane:nth-child(2) label', '#fixup-cancel', '#fixup-save']
          .map((s) => document.querySelector(s).textContent));
      assert.deepEqual(texts, ['Teach quorvel a correction', 'What was pasted', 'What it should have been', 'Cancel', 'Save correction']);

      // Both sheets are loaded, the main one last; the page stays dark.
      const look = await p.page.evaluate(() => {
        const body = getComputedStyle(document.body);
        const right = document.getElementById('fixup-corrected');
        return {
          sheets: [...document.styleSheets].map((s) => new URL(s.href).pathname),
          background: body.backgroundColor,
          color: body.color,
          pane: getComputedStyle(right).color,
          selection: getComputedStyle(right, '::selection').backgroundColor,
        };
      });
      assert.deepEqual(look.sheets, ['/assets/fixup.css', '/assets/style.css']);
      assert.equal(look.background, 'rgb(12, 24, 16)');
      assert.equal(look.color, 'rgb(244, 239, 228)');
      assert.equal(look.pane, 'rgb(244, 239, 228)');
      assert.notEqual(look.selection, 'rgba(196, 91, 77, 0.12)', 'the light page selection colour does not apply');

      // With the panes hidden the footer follows the header, 14 px below.
      const header = await box(p, '.fixup-header');
      const subtitle = await box(p, '#fixup-subtitle');
      const footer = await box(p, '.fixup-footer');
      assert.equal(subtitle.bottom, header.bottom);
      assert.equal(footer.top - header.bottom, 14);
      assert.ok(footer.bottom < 240, `footer at the top half, not at the bottom (${footer.bottom})`);
    });
  });

  await t.test('each kind of request, one after another, replaces what the page shows', async () => {
    await withPage({}, async (p) => {
      const cases = [
        [match(), {
          subtitle: `Matched a transcription from ${APP}. Edit the right side and save.`,
          panes: 'shown', original: STORED, corrected: STORED, save: 'enabled', selected: STORED,
        }],
        [{ kind: 'no-match', selection: 'x'.repeat(61) }, {
          subtitle: `No transcription within the last 30 minutes matched "${'x'.repeat(60)}…".`,
          panes: 'hidden', save: 'disabled',
        }],
        [match({ app_bundle_id: null, cleaned_text: 'second one' }), {
          subtitle: 'Matched a transcription from unknown app. Edit the right side and save.',
          panes: 'shown', original: 'second one', corrected: 'second one', save: 'enabled', selected: 'second one',
        }],
        [{ kind: 'no-selection' }, {
          subtitle: 'Select the pasted text in your app first, then press the fix-up shortcut again.',
          panes: 'hidden', save: 'disabled',
        }],
        [{ kind: 'no-selection', reason: 'A key was still held down, so the selection could not be copied. <b>x</b>' }, {
          subtitle: 'A key was still held down, so the selection could not be copied. <b>x</b>',
          panes: 'hidden', save: 'disabled',
        }],
        [{ kind: 'no-match', selection: 'y'.repeat(60) }, {
          subtitle: `No transcription within the last 30 minutes matched "${'y'.repeat(60)}".`,
          panes: 'hidden', save: 'disabled',
        }],
      ];
      for (const [payload, expected] of cases) {
        await deliver(p, payload);
        const seen = await view(p);
        const picked = Object.fromEntries(Object.keys(expected).map((k) => [k, seen[k]]));
        assert.deepEqual(picked, expected, payload.kind);
        if (payload.kind === 'match') assert.equal(seen.focused, 'fixup-corrected');
      }
    });
  });

  await t.test('a match lays the two panes side by side with the footer at the bottom', async () => {
    await withPage({ take: match() }, async (p) => {
      const left = await box(p, '#fixup-original');
      const right = await box(p, '#fixup-corrected');
      const footer = await box(p, '.fixup-footer');
      assert.equal(left.width, right.width);
      assert.equal(right.left - left.right, 14);
      assert.equal(footer.bottom, 480 - 18);
      assert.ok(left.bottom <= footer.top - 14);
    });
  });

  await t.test('outside text is shown as text, never as markup', async () => {
    const markup = '<img src="x" onerror="window.__ran = true"><b>bold</b>';
    await withPage({ replies: { save_correction: fail(`<i>${markup}</i>`) } }, async (p) => {
      await deliver(p, { kind: 'no-match', selection: markup });
      assert.equal((await view(p)).subtitle, `No transcription within the last 30 minutes matched "${markup}".`);
      await deliver(p, match({ cleaned_text: markup, app_bundle_id: '<b>app</b>' }));
      const seen = await view(p);
      assert.equal(seen.subtitle, 'Matched a transcription from <b>app</b>. Edit the right side and save.');
      assert.equal(seen.original, markup);
      await p.page.click('#fixup-save');
      await p.settle();
      assert.equal((await view(p)).status, `Failed: <i>${markup}</i>`);
      const injected = await p.page.evaluate(() => ({
        elements: document.querySelectorAll('#fixup-app img, #fixup-app b, #fixup-app i').length,
        ran: window.__ran === true,
      }));
      assert.deepEqual(injected, { elements: 0, ran: false });
    });
  });

  await t.test('Save while typing: disabled for blank text and for the stored text itself', async () => {
    await withPage({ take: match(), replies: { save_correction: 1 } }, async (p) => {
      const cases = [
        ['   ', 'disabled'],
        ['they are going home', 'enabled'],
        ['', 'disabled'],
        ['\n\t', 'disabled'],
        [STORED, 'disabled'],
        [`${STORED} `, 'enabled'],
      ];
      for (const [typed, expected] of cases) {
        await type(p, typed);
        assert.equal((await view(p)).save, expected, JSON.stringify(typed));
      }
      // The last text, with its trailing space, is sent as typed.
      await p.page.click('#fixup-save');
      await p.settle();
      assert.equal(p.commands('save_correction')[0].finalText, `${STORED} `);
    });
  });

  await t.test('what save_correction is sent', async () => {
    const cases = [
      ['saved at once, without an edit', {}, null, { finalText: STORED, appBundleId: APP }],
      ['no application', { app_bundle_id: null }, 'they are going home', { finalText: 'they are going home', appBundleId: null }],
      ['several lines', {}, 'line one\nline two', { finalText: 'line one\nline two', appBundleId: APP }],
    ];
    for (const [name, transcription, typed, expected] of cases) {
      await withPage({ take: match(transcription), replies: { save_correction: 2 } }, async (p) => {
        // The stored text is sent, whatever the left pane holds.
        await p.page.evaluate(() => {
          document.getElementById('fixup-original').value = 'not the stored text';
        });
        if (typed !== null) await type(p, typed);
        await p.page.click('#fixup-save');
        await p.settle();
        assert.deepEqual(p.commands('save_correction'), [{ transcriptionId: 42, cleanedText: STORED, ...expected }], name);
      });
    }
  });

  await t.test('a save shows its progress and count, then the window hides 600 ms later', async () => {
    for (const [count, text] of [[1, 'Saved. Recorded 1 correction.'], [0, 'Saved. Recorded 0 corrections.'], [3, 'Saved. Recorded 3 corrections.']]) {
      let answer;
      const replies = { save_correction: () => new Promise((resolve) => { answer = resolve; }) };
      await withPage({ take: match(), replies }, async (p) => {
        await type(p, 'they are going home');
        await p.page.click('#fixup-save');
        await until(p, () => document.getElementById('fixup-status').textContent === 'Saving…', 'Saving…');
        assert.equal((await view(p)).save, 'disabled');
        answer(count);
        await p.settle();
        assert.equal((await view(p)).status, text);

        // Save stays disabled, also when the user types on.
        await type(p, 'something else');
        assert.equal((await view(p)).save, 'disabled');

        await p.page.clock.runFor(599);
        await p.settle();
        assert.equal(hides(p), 0);
        await p.page.clock.runFor(1);
        await p.settle();
        assert.equal(hides(p), 1);
        assert.equal(p.commands('save_correction').length, 1);
      });
    }
  });

  await t.test('a new request before the hide keeps the window open', async () => {
    await withPage({ take: match(), replies: { save_correction: 1 } }, async (p) => {
      await p.page.click('#fixup-save');
      await p.settle();
      await p.page.clock.runFor(300);
      await deliver(p, { kind: 'no-selection' });
      await p.page.clock.runFor(1000);
      await p.settle();
      assert.equal(hides(p), 0);
      assert.equal((await view(p)).status, '');
    });
  });

  await t.test('a failed save shows the error, enables Save again and keeps the window', async () => {
    const replies = { save_correction: (_args, n) => (n === 0 ? fail('database is locked') : 2) };
    await withPage({ take: match(), replies }, async (p) => {
      await type(p, 'they are going home');
      await p.page.click('#fixup-save');
      await p.settle();
      const { focused, selected, ...afterFailure } = await view(p);
      assert.deepEqual(afterFailure, {
        subtitle: `Matched a transcription from ${APP}. Edit the right side and save.`,
        panes: 'shown',
        original: STORED,
        corrected: 'they are going home',
        status: 'Failed: database is locked',
        save: 'enabled',
      });
      assert.ok(p.logged().includes('save_correction failed: database is locked'), p.logged().join('\n'));
      await p.page.clock.runFor(5000);
      await p.settle();
      assert.equal(hides(p), 0);

      // A retry goes through.
      await p.page.click('#fixup-save');
      await p.settle();
      assert.equal((await view(p)).status, 'Saved. Recorded 2 corrections.');
      assert.equal(p.commands('save_correction').length, 2);

      // The next request starts with an empty status.
      await deliver(p, match());
      assert.equal((await view(p)).status, '');
    });
  });

  await t.test('Escape and Cancel hide the window; Enter only breaks the line', async () => {
    const cases = [
      ['Escape with the panes hidden', null, (p) => p.page.keyboard.press('Escape')],
      ['Escape in the right pane', match(), (p) => p.page.keyboard.press('Escape')],
      ['Escape on a button', match(), async (p) => {
        await p.page.focus('#fixup-cancel');
        await p.page.keyboard.press('Escape');
      }],
      ['Cancel', match(), (p) => p.page.click('#fixup-cancel')],
    ];
    for (const [name, take, act] of cases) {
      await withPage({ take }, async (p) => {
        await act(p);
        await p.settle();
        assert.equal(hides(p), 1, name);
        assert.deepEqual(p.commands('save_correction'), [], name);
      });
    }

    await withPage({ take: match() }, async (p) => {
      await p.page.keyboard.press('End');
      await p.page.keyboard.press('Enter');
      await p.settle();
      assert.equal((await view(p)).corrected, `${STORED}\n`);
      assert.equal(hides(p), 0);
      assert.deepEqual(p.commands('save_correction'), []);
    });
  });

  await t.test('the pending request is taken on each focus gain, not on blur', async () => {
    await withPage({}, async (p) => {
      assert.equal(await p.emit('window://blur'), true);
      await p.settle();
      assert.equal(p.commands('take_pending_fixup').length, 1);

      p.reply('take_pending_fixup', match());
      assert.equal(await p.emit('window://focus'), true);
      await p.settle();
      assert.equal(p.commands('take_pending_fixup').length, 2);
      assert.equal((await view(p)).panes, 'shown');

      // Nothing pending: what the user typed stays.
      p.reply('take_pending_fixup', null);
      await type(p, 'they are going home');
      await p.emit('window://focus');
      await p.settle();
      assert.equal(p.commands('take_pending_fixup').length, 3);
      assert.equal((await view(p)).corrected, 'they are going home');
    });
  });

  await t.test('a failing take only writes the console line', async () => {
    await withPage({ replies: { take_pending_fixup: fail('pending slot poisoned') } }, async (p) => {
      const initial = await view(p);
      assert.equal(initial.subtitle, 'Capturing your selection…');

      // The page still listens after the failure at load.
      await deliver(p, match());
      const shown = await view(p);
      await p.emit('window://focus');
      await p.settle();
      assert.deepEqual(await view(p), shown);
      assert.ok(p.logged().includes('take_pending_fixup failed: pending slot poisoned'), p.logged().join('\n'));
    });
  });
});
