// The real program's windows, driven through WebKitWebDriver: the windows
// the setup step creates, commands and shell operations through the page
// bridge, the per-window grants, events between pages, and screenshots.
//
// Needs QUORVEL_BINARY (an automation build), an X display and
// WebKitWebDriver; scripts/test.sh provides all three through CTest.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { describe, it } from 'node:test';

import {
  APP_ORIGIN,
  bridgeCall,
  EVENT_LIMIT_MS,
  eventually,
  listWindows,
  programForSuite,
  saveScreenshot,
  skipReason,
  SUITE_LIMIT_MS,
  switchToPage,
  withTimeout,
} from './harness.mjs';
import { SHOTS_DIR as shotsDir } from './desktop.mjs';
import { screenPixels, screenSize, windowsOfProcess } from './x11.mjs';

const PAGES = {
  main: `${APP_ORIGIN}/index.html`,
  overlay: `${APP_ORIGIN}/src/overlay.html`,
  fixup: `${APP_ORIGIN}/src/fixup.html`,
  captions: `${APP_ORIGIN}/src/captions.html`,
};
const TEST_PAGE = `${APP_ORIGIN}/test/bridge.html`;

const skip = skipReason();

const notAllowed = (op, label) => `${op} not allowed for the window "${label}"`;

describe('the running program', { skip, timeout: SUITE_LIMIT_MS }, () => {
  const suite = programForSuite({
    // What the program and the driver wrote, for a look after a failure.
    closed(app) {
      fs.mkdirSync(shotsDir, { recursive: true });
      fs.writeFileSync(
        path.join(shotsDir, 'program.log'),
        `--- standard output\n${app.stdout.join('\n')}\n--- standard error\n${app.stderr.join('\n')}\n`,
      );
    },
  });

  it('reports each window of the setup step on standard output', async () => {
    const { app } = suite;
    for (const line of [
      '[quorvel] Tray icon created',
      '[quorvel] Overlay window created: overlay',
      '[quorvel] Fix-up window created (hidden)',
      '[quorvel] Captions window created (hidden)',
    ]) {
      await app.waitForLine(new RegExp(`^${line.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`));
    }
    // One display: no second overlay.
    assert.equal(
      app.stdout.filter((l) => l.startsWith('[quorvel] Overlay window created')).length,
      1,
      app.stdout.join('\n'),
    );
  });

  it('has the four windows, each on its own page', async () => {
    const { driver } = suite;
    // The first look at every window right after start-up: on a busy
    // machine a page may still be loading, and the driver then gives up on
    // that one call (its page-load limit); the next try finds it loaded.
    const windows = await eventually(async () => {
      let list;
      try {
        list = await listWindows(driver);
      } catch (error) {
        if (error?.name === 'TimeoutError') return null;
        throw error;
      }
      const urls = list.map((w) => w.url);
      return Object.values(PAGES).every((u) => urls.includes(u)) ? list : null;
    }, 'the four pages', 2 * EVENT_LIMIT_MS);
    assert.equal(windows.length, 4, windows.map((w) => w.url).join(', '));
  });

  it('gives the windows their titles, sizes and places', async () => {
    const { app, driver } = suite;
    const screen = screenSize();
    assert.deepEqual(screen, { width: 1920, height: 1080 }, 'the test display');
    const overlayX = (screen.width - 48) / 2;
    const overlayY = screen.height - 112;

    const x = await eventually(() => {
      const list = windowsOfProcess(app.pid);
      const main = list.find((w) => w.title === 'quorvel' && w.mapped);
      const overlay = list.find((w) => w.mapped && w.width === 48 && w.height === 48);
      return main && overlay && main.states.includes('_NET_WM_STATE_MAXIMIZED_VERT') ? { list, main, overlay } : null;
    }, 'the main window maximised and the overlay mapped');

    // Main: titled "quorvel", maximised, filling the screen's width.
    assert.ok(x.main.states.includes('_NET_WM_STATE_MAXIMIZED_HORZ'), JSON.stringify(x.main));
    assert.equal(x.main.width, screen.width, JSON.stringify(x.main));

    // Overlay: untitled, 48 x 48, centred, its bottom 64 px above the screen's.
    assert.equal(x.overlay.title, '', JSON.stringify(x.overlay));
    assert.deepEqual([x.overlay.x, x.overlay.y], [overlayX, overlayY], JSON.stringify(x.overlay));
    assert.ok(x.overlay.states.includes('_NET_WM_STATE_ABOVE'), `overlay always on top: ${JSON.stringify(x.overlay)}`);

    // Nothing else is on screen: fix-up and captions start hidden.
    const mapped = x.list.filter((w) => w.mapped);
    assert.equal(mapped.length, 2, JSON.stringify(mapped));
    // (A window never shown has no X window yet, so the fix-up window's
    // title cannot be read off the X server while it stays hidden.)
    const fixup = x.list.find((w) => w.title === 'Teach quorvel a correction');
    if (fixup) assert.equal(fixup.mapped, false, 'the fix-up window is hidden');

    // The driver's window rectangles, hidden windows included (they have
    // their size, but no place until shown), and what the pages see.
    const rect = async (page) => {
      await switchToPage(driver, page);
      const r = await driver.manage().window().getRect();
      const [w, h, visibility] = await driver.executeScript('return [innerWidth, innerHeight, document.visibilityState]');
      return { ...r, inner: [w, h], visibility };
    };
    const main = await rect(PAGES.main);
    assert.deepEqual([main.x, main.width, main.inner[0], main.visibility], [0, screen.width, screen.width, 'visible']);
    const overlay = await rect(PAGES.overlay);
    assert.deepEqual(overlay, {
      x: overlayX,
      y: overlayY,
      width: 48,
      height: 48,
      inner: [48, 48],
      visibility: 'visible',
    });
    const fixupRect = await rect(PAGES.fixup);
    assert.deepEqual([fixupRect.width, fixupRect.height, fixupRect.visibility], [640, 480, 'hidden']);
    const captionsRect = await rect(PAGES.captions);
    assert.deepEqual([captionsRect.width, captionsRect.height, captionsRect.visibility], [720, 110, 'hidden']);
  });

  it('answers commands through the bridge from every window', async () => {
    const { driver } = suite;
    await switchToPage(driver, PAGES.main);
    const settings = await bridgeCall(driver, 'invoke', 'get_settings');
    assert.equal(settings.ok, true, JSON.stringify(settings));
    assert.equal(typeof settings.value, 'object', JSON.stringify(settings));
    // The sign-in tokens never travel to a page: absent, or empty.
    for (const token of ['idToken', 'refreshToken']) {
      assert.ok(!(token in settings.value) || settings.value[token] === '', JSON.stringify(settings.value));
    }
    assert.equal(typeof settings.value.toggleHotkey, 'string');

    const state = await bridgeCall(driver, 'invoke', 'get_recording_state');
    assert.deepEqual(state, { ok: true, value: 'Ready' });

    const unknown = await bridgeCall(driver, 'invoke', 'no_such_command');
    assert.equal(unknown.ok, false, JSON.stringify(unknown));
    assert.match(unknown.error, /no_such_command/);

    // Commands are open to every window, whatever its grant.
    for (const page of [PAGES.overlay, PAGES.fixup, PAGES.captions]) {
      await switchToPage(driver, page);
      const answer = await bridgeCall(driver, 'invoke', 'get_recording_state');
      assert.deepEqual(answer, { ok: true, value: 'Ready' }, page);
    }
  });

  it('refuses a shell operation outside the window\'s grant, and allows those inside', async () => {
    const { driver } = suite;
    const cases = [
      // [page, label, op, args, allowed]
      [PAGES.main, 'main', 'window:hide', {}, false],
      [PAGES.main, 'main', 'window:show', {}, false],
      [PAGES.main, 'main', 'window:set_focus', {}, false],
      [PAGES.main, 'main', 'event:listen', { event: 'quorvel-test://nothing' }, true],
      [PAGES.fixup, 'fixup', 'window:show', {}, false],
      [PAGES.fixup, 'fixup', 'event:emit', { event: 'quorvel-test://nothing', payload: null }, false],
      [PAGES.fixup, 'fixup', 'dialog:message', { message: 'never shown' }, false],
      [PAGES.fixup, 'fixup', 'event:listen', { event: 'quorvel-test://nothing' }, true],
      [PAGES.overlay, 'overlay', 'event:listen', { event: 'quorvel-test://nothing' }, true],
      [PAGES.overlay, 'overlay', 'window:hide', {}, false],
      [PAGES.captions, 'captions', 'event:emit', { event: 'quorvel-test://nothing', payload: null }, false],
      [PAGES.captions, 'captions', 'event:listen', { event: 'quorvel-test://nothing' }, true],
    ];
    for (const [page, label, op, args, allowed] of cases) {
      await switchToPage(driver, page);
      const answer = await bridgeCall(driver, 'op', op, args);
      const what = `${op} from ${label}: ${JSON.stringify(answer)}`;
      if (allowed) {
        assert.equal(answer.ok, true, what);
      } else {
        assert.deepEqual(answer, { ok: false, error: notAllowed(op, label) }, what);
      }
    }
    // The refused operations ran nothing: the main window is still shown,
    // the fix-up window still hidden.
    await switchToPage(driver, PAGES.main);
    assert.equal(await driver.executeScript('return document.visibilityState'), 'visible');
    await switchToPage(driver, PAGES.fixup);
    assert.equal(await driver.executeScript('return document.visibilityState'), 'hidden');
  });

  it('takes a screenshot of each visible window', async () => {
    const { app, driver } = suite;
    await switchToPage(driver, PAGES.main);
    const mainShot = await saveScreenshot(driver, path.join(shotsDir, 'main.png'));
    await switchToPage(driver, PAGES.overlay);
    const overlayShot = await saveScreenshot(driver, path.join(shotsDir, 'overlay.png'));
    // The whole screen as a person sees it: the overlay's transparent
    // corners show the main window beneath (with a compositor running).
    const desktopShot = path.join(shotsDir, 'desktop.png');
    execFileSync('import', ['-window', 'root', desktopShot], { stdio: 'ignore', timeout: EVENT_LIMIT_MS });
    const screen = screenSize();
    const [ox, oy] = [(screen.width - 48) / 2, screen.height - 112];
    const strip = screenPixels(ox - 4, oy, 8); // 4 px of the main page, 4 px of the overlay's corner
    assert.equal(strip.length, 8, `pixels read: ${strip}`);
    assert.ok(strip.every((c) => c === strip[0]), `the overlay's corner is not see-through: ${strip.join(' ')}`);

    // A partial caption (sent here by the main page) makes the captions page
    // show its card and its own window (its grant); the window sits on the
    // primary display, centred, 220 px above the bottom.
    await switchToPage(driver, PAGES.main);
    const sent = await bridgeCall(driver, 'op', 'event:emit', {
      event: 'transcription://partial',
      payload: { text: 'Hello from the captions card' },
    });
    assert.equal(sent.ok, true, JSON.stringify(sent));
    await switchToPage(driver, PAGES.captions);
    await eventually(
      () => driver.executeScript('return document.getElementById("caption-card").classList.contains("visible")'),
      'the caption card shown',
    );
    const shown = await bridgeCall(driver, 'op', 'window:show', {});
    assert.equal(shown.ok, true, JSON.stringify(shown));
    const captions = await eventually(
      () => windowsOfProcess(app.pid).find((w) => w.mapped && w.width === 720 && w.height === 110),
      'the captions window on screen',
    );
    assert.deepEqual(
      [captions.title, captions.x, captions.y],
      ['', (screen.width - 720) / 2, screen.height - 220],
      JSON.stringify(captions),
    );
    assert.ok(captions.states.includes('_NET_WM_STATE_ABOVE'), `captions always on top: ${JSON.stringify(captions)}`);
    await eventually(
      async () => (await driver.executeScript('return document.visibilityState')) === 'visible',
      'the captions page visible',
    );
    const captionsShot = await saveScreenshot(driver, path.join(shotsDir, 'captions.png'));
    const hidden = await bridgeCall(driver, 'op', 'window:hide', {});
    assert.equal(hidden.ok, true, JSON.stringify(hidden));
    await eventually(
      () => !windowsOfProcess(app.pid).some((w) => w.mapped && w.width === 720 && w.height === 110),
      'the captions window hidden again',
    );
    process.stderr.write(`screenshots: ${mainShot} ${overlayShot} ${captionsShot} ${desktopShot}\n`);
  });

  it('delivers an event emitted by one page to the pages that listen, and to no other', async () => {
    const { driver } = suite;
    const PING = 'quorvel-test://ping';
    const PONG = 'quorvel-test://pong';
    await switchToPage(driver, PAGES.main);
    await driver.get(TEST_PAGE);
    assert.equal(await driver.getCurrentUrl(), TEST_PAGE);
    assert.equal(await driver.findElement({ id: 'state' }).getText(), 'transport ready');
    const listen = (event) =>
      driver.executeAsyncScript('const [event, done] = arguments; quorvelTest.listen(event).then(done);', event);
    const waitFor = (event, count) =>
      driver.executeAsyncScript(
        'const [event, count, done] = arguments; quorvelTest.waitForEvent(event, count).then(done);',
        event,
        count,
      );
    const listened = await listen(PING);
    assert.equal(listened.ok, true, JSON.stringify(listened));

    // The fix-up page has a local handler for the event but never
    // subscribed: the shell must not deliver it there.
    await switchToPage(driver, PAGES.fixup);
    await driver.executeScript(`
      window.__seen = [];
      for (const e of arguments[0]) window.__QUORVEL_TRANSPORT__.addListener(e, (m) => window.__seen.push(m.event));`,
      [PING, PONG]);
    assert.equal((await bridgeCall(driver, 'op', 'event:listen', { event: PONG })).ok, true);

    const emit = async (event, payload) => {
      await switchToPage(driver, PAGES.overlay);
      const emitted = await bridgeCall(driver, 'op', 'event:emit', { event, payload });
      assert.equal(emitted.ok, true, JSON.stringify(emitted));
    };
    const payload = { n: 7, text: 'über <b>', list: [1.5, null, true] };
    await emit(PING, payload);

    await switchToPage(driver, TEST_PAGE);
    assert.deepEqual(await waitFor(PING, 1), [{ event: PING, payload }]);
    const shown = await driver.findElement({ css: '#events li' }).getText();
    assert.equal(shown, `${PING}: ${JSON.stringify(payload)}`);
    await saveScreenshot(driver, path.join(shotsDir, 'main-test-page.png'));

    // Unsubscribed, the main page gets no second ping. Deliveries to one
    // page keep their order, so once a later pong has arrived, a ping
    // would have arrived before it.
    const unlistened = await driver.executeAsyncScript(
      'const [id, event, done] = arguments; quorvelTest.call("op", "event:unlisten", { event, id }).then(done);',
      listened.value,
      PING,
    );
    assert.equal(unlistened.ok, true, JSON.stringify(unlistened));
    assert.equal((await listen(PONG)).ok, true);
    await emit(PING, 2);
    await emit(PONG, 3);
    await switchToPage(driver, TEST_PAGE);
    assert.deepEqual(await waitFor(PONG, 1), [{ event: PONG, payload: 3 }]);
    assert.equal((await waitFor(PING, 1)).length, 1, 'a ping after event:unlisten');

    await switchToPage(driver, PAGES.fixup);
    await eventually(async () => (await driver.executeScript('return window.__seen.length')) >= 1, 'the pong');
    assert.deepEqual(await driver.executeScript('return window.__seen'), [PONG]);
  });

  it('gives no transport to a document of another origin, and keeps the pages on the app', async () => {
    const { driver } = suite;
    await switchToPage(driver, TEST_PAGE);
    await driver.executeScript('quorvelTest.addForeignFrame("foreign")');
    await driver.switchTo().frame(await driver.findElement({ id: 'foreign' }));
    const seen = await driver.executeScript('return [String(window.origin), typeof window.__QUORVEL_TRANSPORT__]');
    await driver.switchTo().defaultContent();
    assert.deepEqual(seen, ['null', 'undefined']);

    // Navigation away from the application's own scheme does not happen
    // (the load never completes, so the driver's wait runs out).
    await driver.manage().setTimeouts({ pageLoad: 3000 });
    try {
      await driver.get('https://example.invalid/');
    } catch {
      // the page-load time-out
    } finally {
      await driver.manage().setTimeouts({ pageLoad: 10000 });
    }
    assert.equal(await driver.getCurrentUrl(), TEST_PAGE);
    assert.equal(await driver.executeScript('return typeof window.__QUORVEL_TRANSPORT__'), 'object');
  });

  it('answers nothing to a document of another origin that posts to the message handler', async () => {
    const { driver } = suite;
    await switchToPage(driver, TEST_PAGE);
    await driver.executeScript('quorvelTest.addForeignFrame("foreign-post")');
    await driver.switchTo().frame(await driver.findElement({ id: 'foreign-post' }));
    const seen = await driver.executeAsyncScript(`
      const done = arguments[0];
      const result = { origin: String(window.origin) };
      const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorvel;
      if (!handler) { result.handler = false; done(result); return; }
      result.handler = true;
      Promise.resolve()
        .then(() => handler.postMessage(JSON.stringify({ cmd: 'get_settings', args: {} })))
        .then((value) => { result.answer = value; done(result); },
              (error) => { result.refused = String((error && error.message) || error); done(result); });`);
    await driver.switchTo().defaultContent();
    assert.equal(seen.origin, 'null');
    assert.equal(seen.answer, undefined, `a document of origin "null" got an answer: ${JSON.stringify(seen)}`);
  });
});
