// A settings change that cannot be saved, in the real program driven
// through WebKitWebDriver: the settings file is made immutable (chattr +i,
// which stops root too), so the program cannot replace it. A privacy switch
// clicked in the Learning view comes back to the value the program still
// holds, the view and standard error say why, and the file is unchanged.
//
// The signed-in account is a settings file with the account's fields and
// its two tokens in the session's keyring (secret-tool); they are removed
// afterwards.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import {
  bridgeCall,
  eventually,
  findOnPath,
  saveScreenshot,
  skipReason,
  SUITE_LIMIT_MS,
} from './harness.mjs';
import {
  clearTokens,
  launchSignedIn,
  openMainWindow,
  SHOTS_DIR as shotsDir,
  showSection,
  visible,
} from './desktop.mjs';

// Whether this file system lets a file be made immutable here.
function immutableFilesWork() {
  if (!findOnPath('chattr')) return false;
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-chattr-'));
  const file = path.join(dir, 'probe');
  fs.writeFileSync(file, 'probe');
  try {
    execFileSync('chattr', ['+i', file], { stdio: 'ignore' });
    execFileSync('chattr', ['-i', file], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

const skip =
  skipReason() ||
  (findOnPath('secret-tool') ? false : 'secret-tool is not installed') ||
  (immutableFilesWork() ? false : 'files cannot be made immutable here (chattr +i)');
const SETTINGS = { microphone: 'default', saveTranscriptions: true, keepAudioClips: false };

describe('a settings change the program cannot save', { skip, timeout: SUITE_LIMIT_MS }, () => {
  let app;
  let configFile;
  let written;
  before(async () => {
    app = await launchSignedIn(SETTINGS);
    configFile = app.configFile;
    await openMainWindow(app.driver);
    // The page's own start-up has finished once the control room shows and
    // the store line, refreshed after the settings form was filled, has
    // been answered.
    await eventually(
      async () =>
        (await visible(app.driver, 'app')) &&
        !(await app.driver.executeScript('return document.body.classList.contains("is-signed-out")')),
      'the control room',
    );
    await eventually(
      () => app.driver.executeScript('return document.getElementById("db-health-line").textContent.startsWith("Stored:")'),
      'the settings form filled',
    );
    // From here on nothing can replace the settings file.
    written = fs.readFileSync(configFile);
    execFileSync('chattr', ['+i', configFile]);
  });
  after(async () => {
    if (configFile) {
      try {
        execFileSync('chattr', ['-i', configFile]);
      } catch {
        // never made immutable
      }
    }
    if (app) await app.close();
    clearTokens();
  });

  const switchState = (driver, id) =>
    driver.executeScript('return document.getElementById(arguments[0]).checked', id);
  const privacyStatus = (driver) =>
    driver.executeScript(
      'const line = document.getElementById("privacy-save-status"); return line.classList.contains("hidden") ? "" : line.textContent',
    );

  for (const [id, key, held] of [
    ['save-transcriptions', 'saveTranscriptions', true],
    ['keep-audio-clips', 'keepAudioClips', false],
  ]) {
    it(`"${id}" comes back, the view says why, and the file is unchanged`, async () => {
      const driver = app.driver;
      await showSection(driver, 'learning');
      await eventually(async () => (await switchState(driver, id)) === held, `${id} shows the stored value`);
      await driver.executeScript('document.getElementById("privacy-save-status").textContent = ""');
      // The driver passes the program's lines on through its own output.
      const before = { out: app.stdout.length, err: app.stderr.length };
      await driver.findElement({ css: `label[for="${id}"]` }).click();

      const status = await eventually(privacyStatus.bind(null, driver), 'the status line of the Privacy group');
      assert.match(status, /^Save failed\. Try again\. \S/);
      // Standard error says why too.
      const reason = status.slice('Save failed. Try again. '.length);
      await eventually(
        () =>
          [...app.stdout.slice(before.out), ...app.stderr.slice(before.err)].includes(
            `[quorvel] Settings save failed: ${reason}`,
          ),
        'the failure on standard error',
      );
      assert.equal(await switchState(driver, id), held, 'the switch is back');
      assert.deepEqual(fs.readFileSync(configFile), written, 'config.json is unchanged');
      // What the page shows is what the program holds (and dictates by).
      const core = await bridgeCall(driver, 'invoke', 'get_settings');
      assert.equal(core.ok, true, core.error);
      assert.equal(core.value[key], held);
      await saveScreenshot(driver, path.join(shotsDir, `settings-save-refused-${id}.png`));

      // Leaving the view and coming back shows the same.
      await showSection(driver, 'general');
      await showSection(driver, 'learning');
      assert.equal(await switchState(driver, id), held);
    });
  }
});
