// The main page's frame: start-up, the sign-in gate, navigation, dragging,
// the recording status and toasts.
import test from 'node:test';
import assert from 'node:assert/strict';
import { openPage, fail, PRIVACY_URL } from '../harness.mjs';
import { startupReplies, signedIn, signedOut } from './fixtures.mjs';

// A promise the test settles by hand (for replies that stay pending).
function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

async function open(overrides = {}, options = {}) {
  const p = await openPage('/index.html', { replies: { ...startupReplies(), ...overrides }, ...options });
  return p;
}

// Polls `check` until it holds (for states reached while a reply is pending,
// when settle() would wait for that reply).
async function until(check, what) {
  for (let i = 0; i < 400; i++) {
    if (await check()) return;
    await new Promise((r) => setTimeout(r, 10));
  }
  assert.fail(`timed out waiting for ${what}`);
}

const gateState = (page) =>
  page.evaluate(() => ({
    signedOut: document.body.classList.contains('is-signed-out'),
    gateHidden: document.getElementById('signin-screen').classList.contains('hidden'),
  }));

// The mark the page sets on its root element once its start-up has run.
const started = (page) => page.evaluate(() => document.documentElement.dataset.started === 'true');

const activeSections = (page) =>
  page.evaluate(() => ({
    items: [...document.querySelectorAll('.nav-item.active')].map((el) => el.dataset.section),
    sections: [...document.querySelectorAll('.content-section.active')].map((el) => el.id),
  }));

const names = (p) => p.calls().map((c) => `${c.kind}:${c.name}${c.name === 'event:listen' ? ':' + c.args.event : ''}`);

test('start-up', async (t) => {
  await t.test('wires the listeners, loads the settings form, then asks for the sign-in state', async () => {
    const p = await open();
    try {
      await p.settle();
      const seen = names(p);
      const at = (name) => seen.indexOf(name);
      for (const event of ['toast', 'recording-state', 'learning://changed', 'auto-learn://applied']) {
        assert.ok(at(`op:event:listen:${event}`) >= 0, `listens to ${event}`);
        assert.ok(at(`op:event:listen:${event}`) < at('cmd:get_settings'), `${event} is wired before the settings load`);
      }
      for (const cmd of ['get_settings', 'list_microphones', 'check_model_downloaded']) {
        assert.ok(at(`cmd:${cmd}`) >= 0, `${cmd} is called`);
        assert.ok(at(`cmd:${cmd}`) < at('cmd:signin_status'), `${cmd} comes before signin_status`);
      }
      assert.equal(p.commands('signin_status').length, 1);
      assert.equal(p.commands('get_recording_state').length, 0, 'the page never asks for the recording state');
      assert.deepEqual(await gateState(p.page), { signedOut: false, gateHidden: true });
      assert.equal(await started(p.page), true, 'the start-up is marked as over');
      assert.deepEqual(p.errors(), []);
    } finally {
      await p.close();
    }
  });

  await t.test('shows the control room with the Dashboard until the sign-in state is known', async () => {
    const status = deferred();
    const p = await open({ signin_status: () => status.promise });
    try {
      await until(() => p.commands('signin_status').length === 1, 'signin_status');
      assert.deepEqual(await gateState(p.page), { signedOut: false, gateHidden: true });
      assert.deepEqual(await activeSections(p.page), { items: ['general'], sections: ['section-general'] });
      assert.equal(await started(p.page), false, 'not marked while the sign-in state is pending');
      status.resolve(signedOut());
      await p.settle();
      assert.deepEqual(await gateState(p.page), { signedOut: true, gateHidden: false });
      assert.equal(await started(p.page), true, 'marked once the gate is settled');
    } finally {
      await p.close();
    }
  });

  const failures = ['get_settings', 'list_microphones', 'check_model_downloaded'];
  for (const cmd of failures) {
    await t.test(`a failing ${cmd} ends the start-up before the sign-in check`, async () => {
      const p = await open({ [cmd]: fail('settings file unreadable') });
      try {
        await p.settle();
        assert.equal(p.commands(cmd).length, 1);
        assert.equal(p.commands('signin_status').length, 0);
        assert.deepEqual(await gateState(p.page), { signedOut: false, gateHidden: true });
        assert.equal(await started(p.page), true, 'a failed start-up is over too');
        assert.deepEqual(p.errors(), [], 'the failure is handled, not thrown');
      } finally {
        await p.close();
      }
    });
  }
});

test('sign-in gate', async (t) => {
  const cases = [
    ['signed in', signedIn(), { signedOut: false, gateHidden: true }],
    ['signed out', signedOut(), { signedOut: true, gateHidden: false }],
    ['signin_status failing, even for a signed-in user', fail('settings lock poisoned'), { signedOut: true, gateHidden: false }],
  ];
  for (const [name, reply, expected] of cases) {
    await t.test(name, async () => {
      const p = await open({ signin_status: reply });
      try {
        await p.settle();
        assert.deepEqual(await gateState(p.page), expected);
      } finally {
        await p.close();
      }
    });
  }

  await t.test('the sign-in card', async () => {
    const p = await open({ signin_status: signedOut() });
    try {
      await p.settle();
      const card = await p.page.evaluate(() => {
        const button = document.getElementById('signin-google-btn');
        const link = document.querySelector('.signin-fineprint a');
        return {
          type: button.type,
          label: button.textContent.trim(),
          errorHidden: document.getElementById('signin-error').classList.contains('hidden'),
          errorText: document.getElementById('signin-error').textContent,
          target: link.target,
          rel: link.rel,
          href: link.href,
        };
      });
      assert.equal(card.type, 'button');
      assert.equal(card.label, 'Continue with Google');
      assert.equal(card.errorHidden, true);
      assert.equal(card.errorText, '');
      assert.equal(card.target, '_blank');
      assert.equal(card.rel, 'noopener');
      // The address is the build's setting.
      assert.equal(card.href, PRIVACY_URL);
    } finally {
      await p.close();
    }
  });

  const buttonState = (page) =>
    page.evaluate(() => {
      const button = document.getElementById('signin-google-btn');
      const error = document.getElementById('signin-error');
      return {
        disabled: button.disabled,
        label: button.textContent.trim(),
        errorHidden: error.classList.contains('hidden'),
        errorText: error.textContent,
        errorChildren: error.children.length,
      };
    });

  await t.test('signing in: the button is busy while the flow runs, then the gate goes', async () => {
    const flow = deferred();
    const p = await open({ signin_status: signedOut(), start_google_signin: () => flow.promise });
    try {
      await p.settle();
      await p.page.click('#signin-google-btn');
      await until(() => p.commands('start_google_signin').length === 1, 'start_google_signin');
      assert.deepEqual(await buttonState(p.page), {
        disabled: true,
        label: 'Opening Google…',
        errorHidden: true,
        errorText: '',
        errorChildren: 0,
      });
      p.reply('signin_status', signedIn());
      flow.resolve(signedIn());
      await p.settle();
      assert.equal(p.commands('signin_status').length, 2, 'the state is asked for again');
      assert.deepEqual(await gateState(p.page), { signedOut: false, gateHidden: true });
      const after = await buttonState(p.page);
      assert.equal(after.disabled, false);
      assert.equal(after.label, 'Continue with Google');
    } finally {
      await p.close();
    }
  });

  await t.test('a failed sign-in shows the error verbatim as text; the next click clears it', async () => {
    const error = '<b>Sign-in timed out</b> & "try again"';
    const second = deferred();
    const p = await open({
      signin_status: signedOut(),
      start_google_signin: (_args, n) => (n === 0 ? fail(error) : second.promise),
    });
    try {
      await p.settle();
      await p.page.click('#signin-google-btn');
      await p.settle();
      assert.deepEqual(await buttonState(p.page), {
        disabled: false,
        label: 'Continue with Google',
        errorHidden: false,
        errorText: error,
        errorChildren: 0,
      });
      assert.equal(p.commands('signin_status').length, 1, 'no state refresh after a failure');
      assert.deepEqual(await gateState(p.page), { signedOut: true, gateHidden: false });

      await p.page.click('#signin-google-btn');
      await until(() => p.commands('start_google_signin').length === 2, 'the second start_google_signin');
      const busy = await buttonState(p.page);
      assert.equal(busy.errorHidden, true);
      assert.equal(busy.errorText, '');
      assert.equal(busy.disabled, true);
      second.reject('refused');
      await p.settle();
      const done = await buttonState(p.page);
      assert.equal(done.errorText, 'refused');
      assert.equal(done.disabled, false);
    } finally {
      await p.close();
    }
  });
});

test('navigation', async (t) => {
  const items = [
    ['general', 'section-general'],
    ['recording', 'section-recording'],
    ['learning', 'section-learning'],
    ['apps', 'section-apps'],
    ['snippets', 'section-snippets'],
    ['account', 'section-account'],
    ['settings', 'section-settings'],
  ];
  const dashboardCommands = ['usage_window', 'daily_buckets', 'app_breakdown'];

  await t.test('a click shows the item and its section only', async () => {
    const p = await open();
    try {
      await p.settle();
      for (const [section, id] of [...items.slice(1), items[0]]) {
        await p.page.click(`.nav-item[data-section="${section}"]`);
        await p.settle();
        assert.deepEqual(await activeSections(p.page), { items: [section], sections: [id] });
      }
    } finally {
      await p.close();
    }
  });

  await t.test('a click on Dashboard refreshes it; Recording, Account and Settings refresh nothing', async () => {
    const p = await open();
    try {
      await p.settle();
      const before = p.commands('usage_window').length;
      await p.page.click('.nav-item[data-section="general"]');
      await p.settle();
      for (const cmd of dashboardCommands) {
        assert.equal(p.commands(cmd).length, before + 1, `${cmd} asked again`);
      }
      for (const section of ['recording', 'account', 'settings']) {
        const count = p.calls().length;
        await p.page.click(`.nav-item[data-section="${section}"]`);
        await p.settle();
        assert.deepEqual(p.calls().slice(count), [], `${section} sends nothing`);
      }
    } finally {
      await p.close();
    }
  });

  for (const [key, keyName] of [
    ['Enter', 'Enter'],
    [' ', 'Space'],
  ]) {
    await t.test(`${keyName} on a focused item switches without refreshing`, async () => {
      const p = await open();
      try {
        await p.settle();
        for (const [section, id] of [...items.slice(1), items[0]]) {
          const count = p.calls().length;
          await p.page.focus(`.nav-item[data-section="${section}"]`);
          await p.page.keyboard.press(keyName);
          await p.settle();
          assert.deepEqual(await activeSections(p.page), { items: [section], sections: [id] });
          assert.deepEqual(p.calls().slice(count), [], `${keyName} on ${section} sends nothing`);
        }
        const prevented = await p.page.evaluate((k) => {
          const item = document.querySelector('.nav-item[data-section="apps"]');
          const event = new KeyboardEvent('keydown', { key: k, bubbles: true, cancelable: true });
          return !item.dispatchEvent(event);
        }, key);
        assert.equal(prevented, true, 'the key default action is suppressed');
      } finally {
        await p.close();
      }
    });
  }

  await t.test('other keys do nothing', async () => {
    const p = await open();
    try {
      await p.settle();
      await p.page.focus('.nav-item[data-section="apps"]');
      await p.page.keyboard.press('KeyA');
      await p.settle();
      assert.deepEqual(await activeSections(p.page), { items: ['general'], sections: ['section-general'] });
    } finally {
      await p.close();
    }
  });

  await t.test('switching sections during a shortcut capture ends the capture', async () => {
    const p = await open({ set_hotkey_capture_active: null, save_settings: null });
    try {
      await p.settle();
      await p.page.click('.nav-item[data-section="recording"]');
      await p.page.click('#toggle-hotkey-set');
      await p.settle();
      assert.deepEqual(p.commands('set_hotkey_capture_active'), [{ active: true }]);
      await p.page.click('.nav-item[data-section="settings"]');
      await p.settle();
      assert.deepEqual(p.commands('set_hotkey_capture_active'), [{ active: true }, { active: false }]);
      assert.deepEqual(await activeSections(p.page), { items: ['settings'], sections: ['section-settings'] });
    } finally {
      await p.close();
    }
  });
});

test('window dragging', async () => {
  const p = await open();
  try {
    await p.settle();
    // A button inside the sidebar, as the views may add.
    await p.page.evaluate(() => {
      const button = document.createElement('button');
      button.type = 'button';
      button.id = 'test-sidebar-button';
      button.textContent = 'A sidebar button';
      document.querySelector('.sidebar-header').append(button);
    });
    // A point of the sidebar that holds no content: the sidebar (or its nav
    // or header container) itself.
    const empty = await p.page.evaluate(() => {
      const sidebar = document.getElementById('sidebar');
      const box = sidebar.getBoundingClientRect();
      const bare = new Set([sidebar, document.getElementById('sidebar-nav'), document.querySelector('.sidebar-header')]);
      for (let y = Math.ceil(box.top) + 1; y < box.bottom - 1; y += 3) {
        for (let x = Math.ceil(box.left) + 1; x < box.right - 1; x += 3) {
          if (bare.has(document.elementFromPoint(x, y))) return { x, y };
        }
      }
      return null;
    });
    assert.ok(empty, 'the sidebar has empty space');

    const centre = async (selector) => {
      const box = await p.page.locator(selector).first().boundingBox();
      return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
    };
    const cases = [
      ['empty sidebar space', empty, 'left', 1],
      ['the identity block', await centre('#app-identity .app-name'), 'left', 1],
      ['the status line', await centre('#status-text'), 'left', 1],
      ['the title bar label', await centre('.window-drag-label'), 'left', 1],
      ['a navigation item', await centre('.nav-item[data-section="recording"]'), 'left', 0],
      ['the icon of a bottom navigation item', await centre('.nav-item[data-section="settings"] .nav-icon'), 'left', 0],
      ['a button in the sidebar', await centre('#test-sidebar-button'), 'left', 0],
      ['a right-button press on empty space', empty, 'right', 0],
    ];
    for (const [name, point, button, drags] of cases) {
      const before = p.ops('window:start_dragging').length;
      await p.page.mouse.move(point.x, point.y);
      await p.page.mouse.down({ button });
      await p.settle();
      await p.page.mouse.up({ button });
      await p.settle();
      assert.equal(p.ops('window:start_dragging').length - before, drags, name);
    }
    assert.deepEqual(await activeSections(p.page), { items: ['settings'], sections: ['section-settings'] }, 'a press on an item still activates it');
  } finally {
    await p.close();
  }
});

test('recording status', async () => {
  const p = await open();
  try {
    await p.settle();
    const status = () =>
      p.page.evaluate(() => {
        const identity = document.getElementById('app-identity');
        return {
          classes: ['ready', 'recording', 'transcribing'].filter((c) => identity.classList.contains(c)),
          text: document.getElementById('status-text').textContent,
        };
      });
    assert.deepEqual(await status(), { classes: ['ready'], text: 'Ready' }, 'before any event');
    const cases = [
      ['Recording', 'recording', 'Recording...'],
      ['Transcribing', 'transcribing', 'Transcribing...'],
      ['Ready', 'ready', 'Ready'],
      ['Recording', 'recording', 'Recording...'],
      ['recording', 'ready', 'Ready'],
      ['Transcribing', 'transcribing', 'Transcribing...'],
      ['', 'ready', 'Ready'],
      ['Recording', 'recording', 'Recording...'],
      [null, 'ready', 'Ready'],
      ['Recording', 'recording', 'Recording...'],
      [{ state: 'Recording' }, 'ready', 'Ready'],
      ['Transcribing', 'transcribing', 'Transcribing...'],
      [3, 'ready', 'Ready'],
    ];
    for (const [payload, cls, text] of cases) {
      assert.equal(await p.emit('recording-state', payload), true);
      assert.deepEqual(await status(), { classes: [cls], text }, `payload ${JSON.stringify(payload)}`);
    }
  } finally {
    await p.close();
  }
});

test('toasts', async (t) => {
  const toasts = (page) =>
    page.evaluate(() =>
      [...document.querySelectorAll('#toast-stack > .toast')].map((el) => ({
        text: el.textContent,
        visible: el.classList.contains('visible'),
        elements: el.querySelectorAll('*').length,
      })),
    );

  const openPaused = async () => {
    const p = await open({}, { clock: true });
    await p.settle();
    await p.pauseClock();
    await p.settle();
    return p;
  };

  await t.test('blank or missing payloads show nothing', async () => {
    const p = await openPaused();
    try {
      for (const payload of ['', '   ', '\n\t', null, 7]) {
        await p.emit('toast', payload);
      }
      await p.page.clock.runFor(100);
      assert.deepEqual(await toasts(p.page), []);
    } finally {
      await p.close();
    }
  });

  await t.test('markup in a payload shows literally', async () => {
    const p = await openPaused();
    try {
      const text = '<img src=x onerror="window.hit=1"> & <b>bold</b>';
      await p.emit('toast', text);
      await p.page.clock.runFor(100);
      assert.deepEqual(await toasts(p.page), [{ text, visible: true, elements: 1 }]);
      assert.equal(await p.page.evaluate(() => window.hit), undefined);
    } finally {
      await p.close();
    }
  });

  await t.test('a long message shows a few lines and keeps the whole text in its title', async () => {
    const p = await openPaused();
    try {
      const page = `Cloud transcription failed (500): <html><body>${'<p>Internal Server Error</p>\n'.repeat(400)}</body></html>`;
      await p.emit('toast', page);
      await p.emit('toast', 'short');
      await p.page.clock.runFor(100);
      const shown = await p.page.evaluate(() =>
        [...document.querySelectorAll('#toast-stack > .toast')].map((el) => {
          const text = el.querySelector('.toast-text');
          const lineHeight = parseFloat(getComputedStyle(text).lineHeight);
          return {
            title: text.title,
            text: text.textContent,
            lines: Math.round(text.getBoundingClientRect().height / lineHeight),
            toastHeight: el.getBoundingClientRect().height,
          };
        }),
      );
      assert.equal(shown.length, 2);
      assert.equal(shown[0].title, page);
      assert.equal(shown[0].text, page);
      assert.equal(shown[0].lines, 4);
      assert.ok(shown[0].toastHeight < 120, `toast height ${shown[0].toastHeight}`);
      assert.equal(shown[1].lines, 1);
      assert.equal(shown[1].title, 'short');
    } finally {
      await p.close();
    }
  });

  await t.test('each short toast stays 2,500 ms, fades for 220 ms, and they stack in arrival order', async () => {
    const p = await openPaused();
    try {
      await p.emit('toast', 'first');
      const justAdded = await toasts(p.page);
      assert.deepEqual(justAdded.map((x) => x.text), ['first']);
      await p.page.clock.runFor(1000);
      await p.emit('toast', 'second');
      await p.page.clock.runFor(100);
      assert.deepEqual(await toasts(p.page), [
        { text: 'first', visible: true, elements: 1 },
        { text: 'second', visible: true, elements: 1 },
      ]);
      await p.page.clock.runFor(1399);
      assert.deepEqual((await toasts(p.page)).map((x) => [x.text, x.visible]), [
        ['first', true],
        ['second', true],
      ]);
      // 2,500 ms after the first arrived.
      await p.page.clock.runFor(1);
      assert.deepEqual((await toasts(p.page)).map((x) => [x.text, x.visible]), [
        ['first', false],
        ['second', true],
      ]);
      await p.page.clock.runFor(219);
      assert.equal((await toasts(p.page)).length, 2, 'still fading');
      await p.page.clock.runFor(1);
      assert.deepEqual((await toasts(p.page)).map((x) => [x.text, x.visible]), [['second', true]]);
      // The second arrived 1,000 ms after the first.
      await p.page.clock.runFor(779);
      assert.deepEqual((await toasts(p.page)).map((x) => [x.text, x.visible]), [['second', true]]);
      await p.page.clock.runFor(1);
      assert.deepEqual((await toasts(p.page)).map((x) => [x.text, x.visible]), [['second', false]]);
      await p.page.clock.runFor(220);
      assert.deepEqual(await toasts(p.page), []);
    } finally {
      await p.close();
    }
  });

  // It arrives while the toggle's keys are still held (the program waited
  // for them to go up before it gave up pasting) and must still be there to
  // read once they are let go, about a second later.
  await t.test('a message that asks the user to paste stays 8 s, beside a short one that keeps 2.5 s', async () => {
    const p = await openPaused();
    try {
      const held = 'A key was still held down, so the text was not pasted. It is on the clipboard: paste it with Ctrl+V.';
      await p.emit('toast', held);
      await p.emit('toast', 'Copied');
      await p.page.clock.runFor(2500);
      assert.deepEqual((await toasts(p.page)).map((x) => [x.text, x.visible]), [
        [held, true],
        ['Copied', false],
      ]);
      await p.page.clock.runFor(5499);
      assert.deepEqual((await toasts(p.page)).map((x) => [x.text, x.visible]), [[held, true]]);
      await p.page.clock.runFor(1);
      assert.deepEqual((await toasts(p.page)).map((x) => [x.text, x.visible]), [[held, false]]);
      await p.page.clock.runFor(220);
      assert.deepEqual(await toasts(p.page), []);
    } finally {
      await p.close();
    }
  });

  await t.test('an auto-learn event shows its toast', async () => {
    const p = await openPaused();
    try {
      await p.emit('auto-learn://applied', { count: 2, app: 'Slack', sample_wrong: 'kuber netes', sample_right: 'Kubernetes' });
      await p.page.clock.runFor(100);
      const html = await p.page.evaluate(() => document.querySelector('#toast-stack > .toast').innerHTML);
      assert.equal(html, '<strong>Learned 2 corrections from Slack</strong><div class="sample">kuber netes → Kubernetes</div>');
    } finally {
      await p.close();
    }
  });
});

// Messages for the user that no desktop notification showed (a session
// without a notification service): the page takes them from the core once
// it listens, and again whenever the core says more wait.
test('notices left for the page', async (t) => {
  const SETTINGS_RESET =
    'Your settings could not be read, so quorvel started with the default settings. The old settings file is kept at /home/asha/.local/share/com.quorvel.app/config.json.bad.';
  const STORE_LOST =
    'Your history and learning could not be opened, so quorvel is not keeping them this session: what you dictate now is gone when quorvel quits. The store file is left as it was at /home/asha/.local/share/com.quorvel.app/quorvel.sqlite.';
  const shownToasts = (page) =>
    page.evaluate(() =>
      [...document.querySelectorAll('#toast-stack > .toast')].map((el) => [el.textContent, el.classList.contains('visible')]),
    );

  await t.test('notices waiting at start-up are taken after the listeners and shown each once for 12 s', async () => {
    const p = await open({ take_page_notices: [SETTINGS_RESET, STORE_LOST] }, { clock: true });
    try {
      await p.settle();
      const seen = names(p);
      assert.equal(p.commands('take_page_notices').length, 1);
      for (const event of ['toast', 'notices://pending']) {
        assert.ok(seen.indexOf(`op:event:listen:${event}`) < seen.indexOf('cmd:take_page_notices'), `${event} first`);
      }
      await p.pauseClock();
      await p.page.clock.runFor(100);
      assert.deepEqual(await shownToasts(p.page), [
        [SETTINGS_RESET, true],
        [STORE_LOST, true],
      ]);
      // Whole, not cut to a few lines: the file's place is at the end.
      const cut = await p.page.evaluate(() =>
        [...document.querySelectorAll('#toast-stack > .toast > div')].map((el) => el.scrollHeight > el.clientHeight + 1),
      );
      assert.deepEqual(cut, [false, false]);
      // Long past an ordinary toast's 2.5 s: still there to be read.
      await p.page.clock.runFor(9000);
      assert.deepEqual((await shownToasts(p.page)).map(([, visible]) => visible), [true, true]);
      await p.page.clock.runFor(4000);
      assert.deepEqual(await shownToasts(p.page), []);
      assert.deepEqual(p.errors(), []);
    } finally {
      await p.close();
    }
  });

  await t.test('a notice left while the page runs is taken when the core says so', async () => {
    const p = await open({ take_page_notices: [] });
    try {
      await p.settle();
      assert.deepEqual(await shownToasts(p.page), []);
      p.reply('take_page_notices', (_args, n) => (n === 1 ? [STORE_LOST] : []));
      assert.equal(await p.emit('notices://pending'), true);
      await p.settle();
      assert.deepEqual((await shownToasts(p.page)).map(([text]) => text), [STORE_LOST]);
      // Markup in a notice (a path can hold anything) shows literally.
      p.reply('take_page_notices', ['<b>x</b> at /tmp/<img src=x onerror="window.hit=1">']);
      await p.emit('notices://pending');
      await p.settle();
      assert.equal(await p.page.evaluate(() => document.querySelectorAll('#toast-stack b, #toast-stack img').length), 0);
      assert.equal(await p.page.evaluate(() => window.hit), undefined);
    } finally {
      await p.close();
    }
  });

  await t.test('a core that cannot hand them over leaves the page as it was', async () => {
    const p = await open({ take_page_notices: fail('a lock was left behind') });
    try {
      await p.settle();
      assert.deepEqual(await shownToasts(p.page), []);
      assert.deepEqual(p.errors(), []);
      assert.equal(p.commands('take_page_notices').length, 1);
    } finally {
      await p.close();
    }
  });
});
