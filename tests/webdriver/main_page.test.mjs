// The main window's page in the real program, driven through
// WebKitWebDriver: the sign-in gate signed out and signed in, a setting
// changed in the page reaching the settings file, a shortcut captured and
// saved, the overlay button's looks, a correction taught in the fix-up
// window, shown in the Learning view and forgotten there, and a screenshot
// of each view (written next to the program, in webdriver-shots/, to look
// at).
//
// The signed-in account is a settings file with the account's fields and
// its two tokens in the session's keyring (secret-tool); they are removed
// afterwards.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { Key } from 'selenium-webdriver';

import {
  APP_ORIGIN,
  bridgeCall,
  eventually,
  findOnPath,
  launchProgram,
  saveScreenshot,
  skipReason,
  SUITE_LIMIT_MS,
  switchToPage,
  waitForPageStart,
} from './harness.mjs';
import {
  clearTokens,
  FIXUP_PAGE as FIXUP,
  FIXUP_TITLE,
  launchSignedIn,
  MAIN_PAGE as MAIN,
  openMainWindow,
  readSettings,
  saveFixupCorrection,
  SHOTS_DIR as shotsDir,
  showSection,
  SIGNED_IN_ACCOUNT,
  storeSql,
  visible,
} from './desktop.mjs';
import { windowsOfProcess } from './x11.mjs';

const OVERLAY = `${APP_ORIGIN}/src/overlay.html`;
const skip =
  skipReason() ||
  (findOnPath('secret-tool') ? false : 'secret-tool is not installed') ||
  (findOnPath('sqlite3') ? false : 'sqlite3 is not installed');
const bodyClasses = (driver) => driver.executeScript('return document.body.className');

async function openMain(app) {
  await openMainWindow(app.driver);
  // The page's own start-up has run (the settings form loaded, the sign-in
  // state applied): what a check changes afterwards stays changed.
  await waitForPageStart(app.driver);
}

// The X window of the program that appeared since `before` (a list of
// windows) and is on screen, with `title`.
const newWindow = (pid, before, title) =>
  windowsOfProcess(pid).find((w) => w.mapped && w.title === title && !before.some((b) => b.id === w.id));

describe('the main page signed out', { skip, timeout: SUITE_LIMIT_MS }, () => {
  let app;
  before(async () => {
    clearTokens();
    app = await launchProgram();
    await openMain(app);
  });
  after(async () => {
    if (app) await app.close();
  });

  it('shows only the sign-in gate', async () => {
    const driver = app.driver;
    await eventually(async () => (await bodyClasses(driver)).includes('is-signed-out'), 'the gate');
    assert.equal(await visible(driver, 'signin-screen'), true);
    assert.equal(await visible(driver, 'app'), false);
    const label = await driver.executeScript('return document.querySelector("#signin-google-btn span").textContent');
    assert.equal(label, 'Continue with Google');
    // The privacy policy's address comes from the build settings.
    const privacy = await driver.executeScript('return document.querySelector(".signin-fineprint a").href');
    assert.match(privacy, /^https:\/\/\S+/);
    await saveScreenshot(driver, path.join(shotsDir, 'main-signed-out.png'));
  });

  it('shows the core\'s error under the button when sign-in cannot start', async () => {
    const driver = app.driver;
    await driver.executeScript('document.getElementById("signin-google-btn").click()');
    const error = await eventually(
      () =>
        driver.executeScript(
          'const e = document.getElementById("signin-error"); return e.classList.contains("hidden") ? "" : e.textContent',
        ),
      'the sign-in error',
    );
    assert.match(error, /sign-in/i);
    assert.equal(await driver.executeScript('return document.getElementById("signin-google-btn").disabled'), false);
    await saveScreenshot(driver, path.join(shotsDir, 'main-signin-error.png'));
  });
});

describe('the main page signed in', { skip, timeout: SUITE_LIMIT_MS }, () => {
  let app;
  before(async () => {
    app = await launchSignedIn({ microphone: 'default' });
    await openMain(app);
  });
  after(async () => {
    if (app) await app.close();
    clearTokens();
  });

  it('shows the control room with the dashboard', async () => {
    const driver = app.driver;
    await eventually(async () => (await visible(driver, 'app')) && !(await bodyClasses(driver)).includes('is-signed-out'), 'the control room');
    assert.equal(await visible(driver, 'signin-screen'), false);
    assert.equal(await visible(driver, 'section-general'), true);
    // The web fonts' sheet applies to the screen once the script runs.
    assert.equal(await driver.executeScript('return document.getElementById("web-fonts").media'), 'all');
    await sleep(500); // the dashboard's first refresh
    await saveScreenshot(driver, path.join(shotsDir, 'main-dashboard.png'));
  });

  it('saves a switch of the Settings section to the settings file', async () => {
    const driver = app.driver;
    await showSection(driver, 'settings');
    const before = readSettings(app.dataHome).formAwareDictation ?? true;
    await driver.executeScript('document.getElementById("form-aware-dictation").click()');
    await eventually(() => readSettings(app.dataHome).formAwareDictation === !before, 'formAwareDictation in config.json');
    const saved = readSettings(app.dataHome);
    // The account stays, the tokens never reach the file.
    assert.equal(saved.googleSub, SIGNED_IN_ACCOUNT.googleSub);
    assert.equal(saved.idToken ?? '', '');
    assert.equal(saved.refreshToken ?? '', '');
    await saveScreenshot(driver, path.join(shotsDir, 'main-settings.png'));
  });

  it('captures a new toggle shortcut and saves it', async () => {
    const driver = app.driver;
    await showSection(driver, 'recording');
    await saveScreenshot(driver, path.join(shotsDir, 'main-recording.png'));
    await driver.findElement({ id: 'toggle-hotkey-set' }).click();
    await eventually(
      async () => (await driver.findElement({ id: 'toggle-hotkey-set' }).getText()) === 'Press keys...',
      'the capture',
    );
    await saveScreenshot(driver, path.join(shotsDir, 'main-capture.png'));
    await driver.actions().keyDown(Key.CONTROL).keyDown(Key.ALT).sendKeys('k').keyUp(Key.ALT).keyUp(Key.CONTROL).perform();
    await eventually(() => readSettings(app.dataHome).toggleHotkey === 'CmdOrCtrl+Alt+KeyK', 'toggleHotkey in config.json');
    await app.waitForLine(/Global shortcuts registered|Failed to register/, { timeoutMs: 5000 }).catch(() => {});
    // The file is written before the page has the answer.
    await eventually(
      async () => (await driver.findElement({ id: 'toggle-hotkey-set' }).getText()) === 'Set shortcut',
      'the capture ended',
    );
    await saveScreenshot(driver, path.join(shotsDir, 'main-shortcut-saved.png'));
  });
  it('shows the overlay button in each of its looks', async () => {
    const driver = app.driver;
    await switchToPage(driver, OVERLAY);
    // The core drives the button through its class attribute, as here.
    const looks = [
      ['overlay-idle', 'mic', 0],
      ['overlay-arming', 'mic is-arming', 300],
      ['overlay-recording', 'mic recording', 400],
      ['overlay-transcribing', 'mic transcribing', 400],
    ];
    for (const [name, classes, waitMs] of looks) {
      await driver.executeScript('document.getElementById("mic").setAttribute("class", arguments[0])', classes);
      await sleep(waitMs);
      await saveScreenshot(driver, path.join(shotsDir, `${name}.png`));
    }
    const colour = await driver.executeScript('return getComputedStyle(document.getElementById("mic")).color');
    assert.equal(colour, 'rgb(201, 168, 107)', 'the transcribing colour');
    await driver.executeScript('document.getElementById("mic").setAttribute("class", "mic")');
  });

  it('teaches a correction in the fix-up window; the Learning view shows it and forgets it from the store', async () => {
    const driver = app.driver;
    const now = Math.floor(Date.now() / 1000);
    const id = Number(
      storeSql(
        app.dataHome,
        `INSERT INTO transcriptions (created_at, raw_text, cleaned_text, app_bundle_id, model, duration_ms, latency_ms, source)
         VALUES (${now}, 'we use slak for chat', 'we use slak for chat', 'org.gnome.TextEditor', 'cloud-indic-v1', 1500, 300, 'hotkey');
         SELECT last_insert_rowid();`,
      ),
    );
    assert.ok(id > 0);

    // The fix-up shortcut with nothing selected shows the window and asks
    // for a selection.
    await switchToPage(driver, MAIN);
    const before = windowsOfProcess(app.pid);
    execFileSync('xdotool', ['key', 'ctrl+shift+semicolon']);
    await eventually(() => newWindow(app.pid, before, FIXUP_TITLE), 'the fix-up window on screen');
    await switchToPage(driver, FIXUP);
    const subtitle = () => driver.executeScript('return document.getElementById("fixup-subtitle").textContent');
    await eventually(
      async () => (await subtitle()) === 'Select the pasted text in your app first, then press the fix-up shortcut again.',
      'the no-selection form',
    );
    await saveScreenshot(driver, path.join(shotsDir, 'fixup-no-selection.png'));

    // The two other forms, delivered as the fix-up task delivers them.
    const deliver = async (start) => {
      await switchToPage(driver, MAIN);
      const sent = await bridgeCall(driver, 'op', 'event:emit', { event: 'fixup://event', payload: start });
      assert.equal(sent.ok, true, JSON.stringify(sent));
      await switchToPage(driver, FIXUP);
    };
    await deliver({ kind: 'no-match', selection: 'a selection that no dictation of the last half hour holds, <b>quoted</b> as text' });
    await eventually(async () => (await subtitle()).startsWith('No transcription within the last 30 minutes matched "'), 'the no-match form');
    await saveScreenshot(driver, path.join(shotsDir, 'fixup-no-match.png'));
    const transcription = { id, created_at: now, cleaned_text: 'we use slak for chat', app_bundle_id: 'org.gnome.TextEditor' };
    await deliver({ kind: 'match', selection: 'we use slak for chat', transcription });
    await eventually(
      async () => (await subtitle()) === 'Matched a transcription from org.gnome.TextEditor. Edit the right side and save.',
      'the match form',
    );
    await saveScreenshot(driver, path.join(shotsDir, 'fixup-match.png'));

    const status = await saveFixupCorrection(driver, 'we use Slack for chat');
    // No screenshot of this state: the page hides its window 600 ms after
    // the answer, and a screenshot of a hidden window never comes.
    assert.match(status, /^Saved\. Recorded [1-9]\d* corrections?\.$/);
    await eventually(
      () => !windowsOfProcess(app.pid).some((w) => w.mapped && w.title === FIXUP_TITLE),
      'the fix-up window hidden after saving',
    );
    assert.equal(storeSql(app.dataHome, `SELECT final_text FROM transcriptions WHERE id = ${id}`), 'we use Slack for chat');

    // The Learning view lists the correction.
    await switchToPage(driver, MAIN);
    await driver.findElement({ css: '.nav-item[data-section="learning"]' }).click();
    const rowIndex = () =>
      driver.executeScript(`
        const rows = [...document.querySelectorAll('#top-corrections-table .learning-row')];
        return rows.findIndex((r) => r.querySelector('.wrong').textContent === 'slak' && r.querySelector('.right').textContent.startsWith('Slack'));`);
    await eventually(async () => (await rowIndex()) >= 0, 'the learned correction in the Learning view');
    assert.equal(storeSql(app.dataHome, `SELECT count(*) FROM corrections WHERE wrong = 'slak' AND "right" = 'Slack'`), '1');
    await saveScreenshot(driver, path.join(shotsDir, 'main-learning.png'));

    // Forget it through the page, answering the question with Yes.
    const beforeDialog = windowsOfProcess(app.pid);
    await driver.executeScript(
      'document.querySelectorAll("#top-corrections-table .learning-row")[arguments[0]].querySelector("button").click()',
      await rowIndex(),
    );
    const dialog = await eventually(() => newWindow(app.pid, beforeDialog, ''), 'the forget question');
    execFileSync('xdotool', ['windowactivate', '--sync', String(Number(dialog.id)), 'key', '--clearmodifiers', 'alt+y']);
    await eventually(
      () => storeSql(app.dataHome, `SELECT count(*) FROM corrections WHERE wrong = 'slak' AND "right" = 'Slack'`) === '0',
      'the correction gone from the store',
    );
    await eventually(async () => (await rowIndex()) < 0, 'the correction gone from the Learning view');
    const listed = await bridgeCall(driver, 'invoke', 'list_top_corrections', { limit: 20 });
    assert.deepEqual(listed, { ok: true, value: [] });
  });

  it('shows the Apps, Snippets and Account views', async () => {
    const driver = app.driver;
    await switchToPage(driver, MAIN);
    for (const section of ['apps', 'snippets', 'account']) {
      await showSection(driver, section);
      await sleep(300);
      await saveScreenshot(driver, path.join(shotsDir, `main-${section}.png`));
    }
    assert.equal(await driver.executeScript('return document.getElementById("account-name").textContent'), 'Ada Lovelace');
    // The default snippets of a new store are listed.
    const triggers = await driver.executeScript(
      'return [...document.querySelectorAll("#snippets-list .profile-card")].map((c) => c.dataset.displayName)',
    );
    assert.ok(triggers.includes('insert date'), JSON.stringify(triggers));
  });
});

// A session without a notification service (a plain window-manager session:
// nothing on the bus takes org.freedesktop.Notifications): what start-up has
// to tell the user (a settings file that could not be read, a store that
// could not be opened) shows on the main page instead.
describe('the main page without a notification service', { skip, timeout: SUITE_LIMIT_MS }, () => {
  let app;
  let dataDir;
  before(async () => {
    clearTokens();
    app = await launchProgram({
      prepare(dir) {
        dataDir = path.join(dir, 'com.quorvel.app');
        fs.mkdirSync(dataDir, { recursive: true });
        fs.writeFileSync(path.join(dataDir, 'config.json'), '{ this is not json');
        fs.writeFileSync(path.join(dataDir, 'quorvel.sqlite'), Buffer.from(Array.from({ length: 8192 }, (_, i) => (i * 7919 + 13) % 251)));
      },
    });
    await openMain(app);
  });
  after(async () => {
    if (app) await app.close();
  });

  it('shows the start-up notices as toasts', async () => {
    const driver = app.driver;
    const expected = [
      `Your settings could not be read, so quorvel started with the default settings. The old settings file is kept at ${path.join(dataDir, 'config.json.bad')}.`,
      'Your history and learning could not be opened, so quorvel is not keeping them this session: what you dictate ' +
        `now is gone when quorvel quits. The store file is left as it was at ${path.join(dataDir, 'quorvel.sqlite')}.`,
    ];
    const shown = () =>
      driver.executeScript(
        'return [...document.querySelectorAll("#toast-stack .toast.visible")].map((el) => el.textContent)',
      );
    const texts = await eventually(async () => {
      const now = await shown();
      return now.length === expected.length ? now : null;
    }, 'the notices on the page');
    assert.deepEqual(texts, expected);
    await saveScreenshot(driver, path.join(shotsDir, 'main-start-up-notices.png'));
    assert.ok(app.stderr.some((line) => line.includes('Desktop notification not shown')), app.stderr.join('\n'));
  });
});
