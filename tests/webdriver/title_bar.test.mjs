// The main window's title bar in the real program: the window's own buttons
// (GTK, floating over the page's top-left corner) and the page's title bar
// label are both readable, and the buttons stay inside the page's bar.
//
// Needs QUORVEL_BINARY (an automation build), an X display and
// WebKitWebDriver; scripts/test.sh provides all three through CTest.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { describe, it } from 'node:test';

import {
  EVENT_LIMIT_MS,
  eventually,
  programForSuite,
  settleFrames,
  skipReason,
  SUITE_LIMIT_MS,
  switchToPage,
  waitForPageStart,
} from './harness.mjs';
import { MAIN_PAGE, SHOTS_DIR as shotsDir } from './desktop.mjs';
import { screenSize, windowsOfProcess } from './x11.mjs';

const skip = skipReason();

// "[quorvel] window buttons of main: x=8 y=2 width=70 height=22", the box's
// place in the page's coordinates, written by automation runs.
const BUTTONS_LINE = /^\[quorvel\] window buttons of main: x=(-?\d+) y=(-?\d+) width=(\d+) height=(\d+)$/;

const overlaps = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;

describe('the main window title bar', { skip, timeout: SUITE_LIMIT_MS }, () => {
  const suite = programForSuite();

  it('keeps the window buttons clear of the label and inside the bar', async () => {
    const { app, driver } = suite;
    await switchToPage(driver, MAIN_PAGE);
    // The control room as a signed-in user sees it: the sign-in screen away,
    // once the page's own start-up (which shows or hides it) is over.
    await waitForPageStart(driver);
    await driver.executeScript(`document.getElementById('signin-screen').classList.add('hidden');
      document.body.classList.remove('is-signed-out');`);
    // The setup step maximises the window; the last allocation counts.
    await app.waitForLine(/Tray icon created/);
    // The window wide and the bar laid out in it.
    const page = await eventually(async () => {
      const boxes = await driver.executeScript(`
        const box = (el) => { const r = el.getBoundingClientRect();
          return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, width: r.width, height: r.height }; };
        return { bar: box(document.getElementById('titlebar')),
                 label: box(document.querySelector('#titlebar .window-drag-label')),
                 viewport: window.innerWidth };`);
      return boxes.viewport > 900 && boxes.bar.height > 0 && boxes.label.width > 0 ? boxes : null;
    }, 'the main window maximised with its title bar laid out');
    const lines = await eventually(() => {
      const found = app.stdout.filter((l) => BUTTONS_LINE.test(l));
      const last = found.at(-1);
      return last && Number(BUTTONS_LINE.exec(last)[3]) > 0 ? found : null;
    }, 'the window buttons placed').catch((error) => {
      throw new Error(`${error.message}\n--- program output ---\n${app.stdout.slice(-30).join('\n')}`);
    });
    const [, x, y, width, height] = BUTTONS_LINE.exec(lines.at(-1)).map(Number);
    const buttons = { left: x, top: y, right: x + width, bottom: y + height };

    // The screenshot once the window fills the screen and the page has drawn.
    const screen = screenSize();
    await eventually(
      () => windowsOfProcess(app.pid).find((w) => w.mapped && w.title === 'quorvel' && w.width === screen.width),
      'the main window maximised on screen',
    );
    await settleFrames(driver);
    fs.mkdirSync(shotsDir, { recursive: true });
    const shot = path.join(shotsDir, 'title-bar.png');
    execFileSync('import', ['-window', 'root', shot], { stdio: 'ignore', timeout: EVENT_LIMIT_MS });
    process.stderr.write(`title bar: page ${JSON.stringify(page)} buttons ${JSON.stringify(buttons)} screenshot ${shot}\n`);

    assert.equal(page.bar.height, 26, 'the bar keeps its height');
    assert.ok(page.label.width > 0 && page.label.height > 0, 'the label is laid out');
    assert.ok(!overlaps(page.label, buttons), `the buttons ${JSON.stringify(buttons)} cover the label ${JSON.stringify(page.label)}`);
    assert.ok(buttons.top >= page.bar.top && buttons.bottom <= page.bar.bottom,
      `the buttons ${JSON.stringify(buttons)} reach out of the bar ${JSON.stringify(page.bar)}`);
    assert.ok(buttons.left >= 0, 'the buttons start inside the window');
  });
});
