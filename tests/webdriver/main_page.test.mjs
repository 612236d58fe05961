// The main window's page in the real program, driven through
// WebKitWebDriver: the sign-in gate signed out and signed in, a setting
// changed in the page reaching the settings file, a shortcut captured and
// saved, and a screenshot of each view (written next to the program, in
// webdriver-shots/, to look at).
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

import { APP_ORIGIN, eventually, findOnPath, launchProgram, saveScreenshot, skipReason, switchToPage } from './harness.mjs';

const MAIN = `${APP_ORIGIN}/index.html`;
const skip = skipReason() || (findOnPath('secret-tool') ? false : 'secret-tool is not installed');
const shotsDir =
  process.env.QUORVEL_SHOTS_DIR ||
  (process.env.QUORVEL_BINARY ? path.join(path.dirname(process.env.QUORVEL_BINARY), 'webdriver-shots') : '');

const SIGNED_IN = {
  microphone: 'default',
  googleSub: 'sub-123',
  googleEmail: 'ada@example.com',
  googleGivenName: 'Ada',
  googleFamilyName: 'Lovelace',
  googleName: 'Ada Lovelace',
  googlePicture: '',
  idTokenExpiresAt: 4102444800,
};
const TOKENS = { idToken: 'test-id-token', refreshToken: 'test-refresh-token' };

function storeToken(account, secret) {
  execFileSync(
    'secret-tool',
    ['store', `--label=quorvel test ${account}`, 'xdg:schema', 'com.quorvel.app.Token', 'service', 'com.quorvel.app', 'account', account],
    { input: secret },
  );
}

function clearTokens() {
  for (const account of Object.keys(TOKENS)) {
    try {
      execFileSync('secret-tool', ['clear', 'service', 'com.quorvel.app', 'account', account]);
    } catch {
      // nothing stored
    }
  }
}

const bodyClasses = (driver) => driver.executeScript('return document.body.className');
const visible = (driver, id) =>
  driver.executeScript(
    `const el = document.getElementById(arguments[0]);
     return !!el && getComputedStyle(el).display !== 'none' && el.getBoundingClientRect().width > 0;`,
    id,
  );

async function openMain(app) {
  await app.driver.manage().setTimeouts({ script: 15000, pageLoad: 10000 });
  await switchToPage(app.driver, MAIN);
  await app.driver.manage().window().setRect({ width: 1200, height: 800 });
  // The start-up sequence has run once the sign-in state is known.
  await eventually(
    () => app.driver.executeScript('return document.getElementById("app-identity") !== null'),
    'the main page',
  );
}

function readSettings(dataDir) {
  return JSON.parse(fs.readFileSync(path.join(dataDir, 'com.quorvel.app', 'config.json'), 'utf8'));
}

describe('the main page signed out', { skip, timeout: 120000 }, () => {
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

describe('the main page signed in', { skip, timeout: 180000 }, () => {
  let app;
  let dataDir;
  before(async () => {
    clearTokens();
    for (const [account, secret] of Object.entries(TOKENS)) storeToken(account, secret);
    app = await launchProgram({
      prepare(dir) {
        dataDir = dir;
        fs.mkdirSync(path.join(dir, 'com.quorvel.app'), { recursive: true });
        fs.writeFileSync(path.join(dir, 'com.quorvel.app', 'config.json'), JSON.stringify(SIGNED_IN));
      },
    });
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
    await driver.findElement({ css: '.nav-item[data-section="settings"]' }).click();
    await eventually(() => visible(driver, 'section-settings'), 'the Settings section');
    const before = readSettings(dataDir).formAwareDictation ?? true;
    await driver.executeScript('document.getElementById("form-aware-dictation").click()');
    await eventually(() => readSettings(dataDir).formAwareDictation === !before, 'formAwareDictation in config.json');
    const saved = readSettings(dataDir);
    // The account stays, the tokens never reach the file.
    assert.equal(saved.googleSub, SIGNED_IN.googleSub);
    assert.equal(saved.idToken ?? '', '');
    assert.equal(saved.refreshToken ?? '', '');
    await saveScreenshot(driver, path.join(shotsDir, 'main-settings.png'));
  });

  it('captures a new toggle shortcut and saves it', async () => {
    const driver = app.driver;
    await driver.findElement({ css: '.nav-item[data-section="recording"]' }).click();
    await eventually(() => visible(driver, 'section-recording'), 'the Recording section');
    await saveScreenshot(driver, path.join(shotsDir, 'main-recording.png'));
    await driver.findElement({ id: 'toggle-hotkey-set' }).click();
    await eventually(
      async () => (await driver.findElement({ id: 'toggle-hotkey-set' }).getText()) === 'Press keys...',
      'the capture',
    );
    await saveScreenshot(driver, path.join(shotsDir, 'main-capture.png'));
    await driver.actions().keyDown(Key.CONTROL).keyDown(Key.ALT).sendKeys('k').keyUp(Key.ALT).keyUp(Key.CONTROL).perform();
    await eventually(() => readSettings(dataDir).toggleHotkey === 'CmdOrCtrl+Alt+KeyK', 'toggleHotkey in config.json');
    await app.waitForLine(/Global shortcuts registered|Failed to register/, { timeoutMs: 5000 }).catch(() => {});
    assert.equal(await driver.findElement({ id: 'toggle-hotkey-set' }).getText(), 'Set shortcut');
    await saveScreenshot(driver, path.join(shotsDir, 'main-shortcut-saved.png'));
  });
});
