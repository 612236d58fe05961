// The global shortcuts of the real program against what else is on the
// desktop: another program holding a combination (tests/tools/key_grabber,
// an X client that grabs it as desktop tools do), modifiers that shortcut
// texts cannot hold, and keyboard layouts other than US. Keys are held
// through XTest for tens to hundreds of milliseconds, as people hold them.
//
//   - a start with the toggle combination held by another program: push to
//     talk and the fix-up shortcut work all the same, and the user is told
//     (a desktop notification, tests/tools/notification_service) which
//     shortcut is not available and why;
//   - the Recording section says under the toggle that its combination is
//     not available and why, for as long as it is not registered;
//   - with the toggle still held elsewhere, a save that does not touch the
//     shortcuts ("Save transcriptions") is saved; a capture that saves a
//     combination another program holds is refused, naming the keys and
//     saying to choose another combination (standard error says so too),
//     the file and the page keep the registered shortcut, and the other
//     shortcuts work;
//   - a capture on the main page pressing that combination: the status line
//     says another program holds it and the capture goes on; with Num Lock
//     on, Super+Shift+K is refused with its status line and the capture
//     goes on;
//   - the shortcut labels on a German layout name the key the user
//     presses; the layout is put back afterwards, also when a check fails;
//   - the main page's web process gone during a capture: the shortcuts work
//     again.
//
// Screenshots go to webdriver-shots/ next to the program (QUORVEL_SHOTS_DIR).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  bridgeCall,
  EVENT_LIMIT_MS,
  descendantsOf,
  eventually,
  findOnPath,
  saveScreenshot,
  skipReason,
  switchToPage,
} from './harness.mjs';
import {
  cancelFixup,
  captureButtonText as buttonText,
  captureSays,
  captureStatus,
  clearTokens,
  FIXUP_PAGE as FIXUP,
  focusMainWindow,
  holdKeys as hold,
  MAIN_PAGE as MAIN,
  openRecording,
  SHOTS_DIR as shotsDir,
  SIGNED_IN_ACCOUNT as SIGNED_IN,
  startCapture,
  startDrivenProgram,
  startPasteTarget,
  startTool,
  storeTokens,
  TOOLS_DIR as toolsDir,
  unhex,
  xdotool,
} from './desktop.mjs';

function missingTool() {
  for (const tool of ['xdotool', 'setxkbmap', 'secret-tool']) {
    if (!findOnPath(tool)) return `${tool} is not installed`;
  }
  for (const tool of ['key_grabber', 'notification_service', 'paste_target']) {
    if (!fs.existsSync(path.join(toolsDir, tool))) return `no ${tool} at ${toolsDir}`;
  }
  return false;
}
function skipOrFail() {
  const reason = skipReason() || missingTool();
  if (reason && process.env.QUORVEL_REQUIRE_DISPLAY === '1') throw new Error(`cannot run the shortcut checks: ${reason}`);
  return reason;
}
const skip = skipOrFail();

const SLOW = EVENT_LIMIT_MS;

// The toggle sits on a combination another program takes first.
const TOGGLE = 'CmdOrCtrl+Alt+KeyJ';
const PUSH_TO_TALK = 'CmdOrCtrl+Alt+KeyP';
const FIXUP_KEYS = 'CmdOrCtrl+Shift+Semicolon';
const KEYS = {
  toggle: ['ctrl', 'alt', 'j'],
  ptt: ['ctrl', 'alt', 'p'],
  fixup: ['ctrl', 'shift', 'semicolon'],
};
const TOLD =
  'Toggle shortcut Ctrl+Alt+J is already taken by another application. ' +
  'The other shortcuts work; choose another one for this action in the Recording section.';
// Under the toggle in the Recording section, while it is not registered.
const TOGGLE_UNAVAILABLE = 'Ctrl+Alt+J is already taken by another application. Choose another combination.';
// The capture's status line when the second program's combination is saved.
const REFUSED_L = 'Ctrl+Alt+L is already taken by another application. Choose another combination.';

// The line under a shortcut of the Recording section ('' while hidden) and
// whether its key is shown as not working.
const unavailableLine = (driver, name) =>
  driver.executeScript(
    `const line = document.getElementById("${name}-hotkey-unavailable");
     const crossed = document.getElementById("${name}-hotkey-text").classList.contains("is-unavailable");
     return (line.classList.contains("hidden") ? "" : line.textContent) + (crossed ? " [crossed]" : "");`,
  );

// ---- the program ----

const startProgram = () =>
  startDrivenProgram(
    { microphone: 'fakemic', toggleHotkey: TOGGLE, pushToTalkHotkey: PUSH_TO_TALK, fixupHotkey: FIXUP_KEYS, ...SIGNED_IN },
    { ms: SLOW },
  );

// Waits for the fix-up window (`what`) and closes it with its Cancel button.
async function closeFixupWindow(program, what) {
  await eventually(() => program.fixupShown(), what, SLOW);
  await switchToPage(program.app.driver, FIXUP, SLOW);
  await cancelFixup(program);
}

const labelText = (driver, name) => driver.executeScript(`return document.getElementById("${name}-hotkey-text").textContent`);

// The keyboard layout of the X server, put back exactly as found.
function currentLayout() {
  const query = execFileSync('setxkbmap', ['-query'], { encoding: 'utf8' });
  const field = (name) => new RegExp(`^${name}:\\s*(.*)$`, 'm').exec(query)?.[1]?.trim() ?? '';
  return { layout: field('layout') || 'us', variant: field('variant'), options: field('options') };
}
function setLayout({ layout, variant = '', options = '' }) {
  const args = ['-layout', layout, '-variant', variant, '-option', ''];
  if (options) args.push('-option', options);
  execFileSync('setxkbmap', args, { timeout: SLOW });
}

describe('shortcuts another program holds, modifiers and layouts', { skip, timeout: 600000 }, () => {
  let grabber;
  let notifications;
  let target;
  let program;
  let startMark;
  const layout = skip ? null : currentLayout();
  before(async () => {
    clearTokens();
    storeTokens();
    notifications = await startTool('notification_service', [], /^ready$/);
    grabber = await startTool('key_grabber', ['j', 'ctrl', 'alt'], /^ready$/);
    target = await startPasteTarget(['--title', 'shortcut target'], SLOW);
    program = await startProgram();
    startMark = { out: 0, err: 0 };
    await program.lineSince(startMark, /^\[quorvel\] ERROR: Toggle shortcut/, 'the refused toggle logged');
  });
  after(async () => {
    if (layout) setLayout(layout);
    if (program) await program.app.close();
    for (const tool of [target, grabber, notifications]) if (tool) await tool.close();
    clearTokens();
  });

  it('starts with the toggle held elsewhere: says so, and push to talk and the fix-up shortcut work', async () => {
    assert.equal(program.since(startMark).filter((l) => l.startsWith('[quorvel] ERROR:')).join('\n'), `[quorvel] ERROR: ${TOLD}`);
    const notified = () => notifications.lines.filter((l) => l.startsWith('notify ')).map((l) => l.split(' ').slice(1).map(unhex));
    await eventually(() => notified().length > 0, 'the desktop notification', SLOW);
    const told = notified();
    assert.deepEqual(told, [['quorvel', TOLD]]);

    await target.activate();
    // The toggle's keys go to the program that holds them.
    const mark = program.mark();
    await hold(KEYS.toggle, 150);
    await eventually(() => grabber.lines.includes('press'), 'the other program got its combination', SLOW);
    // Push to talk, held as a person holds it.
    xdotool('keydown', ...KEYS.ptt);
    try {
      await program.lineSince(mark, /^\[quorvel\] Recording started$/, 'push to talk recording');
      await sleep(300);
    } finally {
      xdotool('keyup', ...[...KEYS.ptt].reverse());
    }
    await program.lineSince(mark, /^\[quorvel\] (Transcription|Transcription error): /, 'push to talk stopped');
    assert.equal(program.since(mark).find((l) => /Toggle result/.test(l)), undefined, 'the toggle started nothing');
    // The fix-up shortcut opens its window.
    await hold(KEYS.fixup, 150);
    await closeFixupWindow(program, 'the fix-up window');

    // Long after the notice, the Recording section still says which
    // shortcut does not work and why; the others look as they always do.
    await openRecording(program);
    const { driver } = program.app;
    await eventually(async () => (await unavailableLine(driver, 'toggle')) !== '', 'the line under the toggle', SLOW);
    assert.equal(await unavailableLine(driver, 'toggle'), `${TOGGLE_UNAVAILABLE} [crossed]`);
    assert.equal(await unavailableLine(driver, 'ptt'), '');
    assert.equal(await unavailableLine(driver, 'fixup'), '');
    await saveScreenshot(driver, path.join(shotsDir, 'shortcut-held-recording-section.png'));
  });

  it('saves other settings while the toggle is held elsewhere, and refuses a held combination keeping the registered one', async () => {
    const { driver } = program.app;
    // "Save transcriptions" has nothing to do with the shortcuts: it saves.
    await switchToPage(driver, MAIN, SLOW);
    await driver.executeScript('document.querySelector(\'.nav-item[data-section="learning"]\').click()');
    const checked = () => driver.executeScript('return document.getElementById("save-transcriptions").checked');
    const privacyStatus = () => driver.executeScript('return document.getElementById("privacy-save-status").textContent');
    const start = await bridgeCall(driver, 'invoke', 'get_settings');
    assert.ok(start.ok, start.error);
    const was = start.value.saveTranscriptions;
    await eventually(async () => (await checked()) === was, 'the switch showing the held value', SLOW);
    let mark = program.mark();
    await driver.executeScript('document.getElementById("save-transcriptions").click()');
    await eventually(() => program.settings().saveTranscriptions === !was, 'the switch saved in config.json', SLOW);
    await saveScreenshot(driver, path.join(shotsDir, 'shortcut-held-other-save.png'));
    assert.equal(await checked(), !was, 'the switch stays');
    assert.doesNotMatch(await privacyStatus(), /Save failed/);
    assert.equal(program.settings().toggleHotkey, TOGGLE);
    // The user was told at the start; the save does not tell again.
    assert.equal(program.since(mark).find((l) => l.startsWith('[quorvel] ERROR:')), undefined, 'not told again');

    // A second program holds Ctrl+Alt+L. X gives its keys to that program,
    // so the page's capture gets the combination as the key event a
    // keyboard without the grab would give it.
    const second = await startTool('key_grabber', ['l', 'ctrl', 'alt'], /^ready$/);
    try {
      await startCapture(program, 'fixup');
      mark = program.mark();
      await driver.executeScript(
        'window.dispatchEvent(new KeyboardEvent("keydown", { key: "l", code: "KeyL", ctrlKey: true, altKey: true, bubbles: true, cancelable: true }))',
      );
      await eventually(async () => (await captureStatus(driver)) === REFUSED_L, 'the refusal in the status line', SLOW).catch(
        async (error) => {
          throw new Error(`${error.message}; it says "${await captureStatus(driver)}"`);
        },
      );
      await program.lineSince(mark, /^\[quorvel\] Settings save failed: Ctrl\+Alt\+L is already taken/, 'the refusal on standard error');
      // The toggle is still not registered, and still said so.
      assert.equal(await unavailableLine(driver, 'toggle'), `${TOGGLE_UNAVAILABLE} [crossed]`);
      assert.equal(await unavailableLine(driver, 'fixup'), '');
      await saveScreenshot(driver, path.join(shotsDir, 'shortcut-held-save-refused.png'));
      assert.equal(program.settings().fixupHotkey, FIXUP_KEYS, 'config.json keeps the registered shortcut');
      assert.equal(await labelText(driver, 'fixup'), 'Ctrl+Shift+;', 'the label shows the registered shortcut');
      const core = await bridgeCall(driver, 'invoke', 'get_settings');
      assert.ok(core.ok, core.error);
      assert.equal(core.value.fixupHotkey, FIXUP_KEYS, 'the core agrees');
      assert.equal(core.value.pushToTalkHotkey, PUSH_TO_TALK);
      assert.equal(core.value.toggleHotkey, TOGGLE);
      assert.equal(core.value.saveTranscriptions, !was, 'the earlier save stays');
      assert.notEqual(await buttonText(driver, 'fixup'), 'Press keys...', 'the capture ended');

      // The other shortcuts work, held as a person holds them.
      await target.activate();
      mark = program.mark();
      await hold(KEYS.ptt, 250);
      await program.lineSince(mark, /^\[quorvel\] PTT pressed, current state: /, 'push to talk after the refused save');
      await program.lineSince(mark, /^\[quorvel\] (Transcription|Transcription error): /, 'push to talk stopped');
      await hold(KEYS.fixup, 200);
      await closeFixupWindow(program, 'the fix-up window after the refused save');
    } finally {
      await second.close();
    }
  });

  it('a capture pressing that combination says another program holds it and goes on; with Num Lock on, Super+Shift+K is refused', async () => {
    const { driver } = program.app;
    await startCapture(program, 'toggle');
    // Held until the page answers, as a person holds keys while looking.
    xdotool('keydown', ...KEYS.toggle);
    try {
      await eventually(async () => (await captureStatus(driver)).includes('already taken by another application'), 'the capture status', SLOW);
    } finally {
      xdotool('keyup', ...[...KEYS.toggle].reverse());
    }
    await captureSays(program, 'toggle', 'Ctrl+Alt+J is already taken by another application. Press another combination or Esc to cancel.', {
      ended: false,
    });
    await saveScreenshot(driver, path.join(shotsDir, 'shortcut-held-elsewhere.png'));

    // From here on with Num Lock on: a lock is no modifier of the combination.
    const numLockOn = () => /Num Lock:\s+on/.test(execFileSync('xset', ['q'], { encoding: 'utf8' }));
    const numLockWasOn = numLockOn();
    if (!numLockWasOn) xdotool('key', 'Num_Lock');
    try {
      assert.ok(numLockOn(), 'Num Lock is on');
      await superRefusedThenFreeKeysTaken(program);
    } finally {
      if (numLockOn() !== numLockWasOn) xdotool('key', 'Num_Lock');
    }
  });

  // Super+Shift+K is refused and the capture goes on; Ctrl+Alt+K is then
  // saved and works as the toggle.
  async function superRefusedThenFreeKeysTaken(program) {
    const { driver } = program.app;
    await hold(['super', 'shift', 'k'], 200);
    await captureSays(program, 'toggle', 'Super cannot be part of a shortcut. Use Ctrl, Shift or Alt with a key, or press Esc to cancel.', {
      ended: false,
    });
    await saveScreenshot(driver, path.join(shotsDir, 'shortcut-super-refused.png'));
    assert.equal(program.settings().toggleHotkey, TOGGLE, 'nothing saved');

    // The capture still takes a combination: the toggle moves to keys that
    // are free.
    await hold(['ctrl', 'alt', 'k'], 150);
    await eventually(async () => (await captureStatus(driver)) === 'Shortcut saved.', 'the new combination saved', SLOW).catch(
      async (error) => {
        throw new Error(`${error.message}; it says "${await captureStatus(driver)}"`);
      },
    );
    assert.equal(program.settings().toggleHotkey, 'CmdOrCtrl+Alt+KeyK');
    assert.equal(await labelText(driver, 'toggle'), 'Ctrl+Alt+K');
    await target.activate();
    const mark = program.mark();
    await hold(['ctrl', 'alt', 'k'], 150);
    await program.lineSince(mark, /^\[quorvel\] Toggle (result|error): /, 'the toggle on its new keys');
  }

  it('names the keys of a German layout, and the US ones again', async () => {
    const { driver } = program.app;
    await openRecording(program);
    await focusMainWindow(program);
    assert.equal(await labelText(driver, 'fixup'), 'Ctrl+Shift+;');
    try {
      setLayout({ layout: 'de' });
      await eventually(async () => (await labelText(driver, 'fixup')) === 'Ctrl+Shift+Ö', 'the German label', SLOW);
      assert.equal(await labelText(driver, 'ptt'), 'Ctrl+Alt+P');
      await saveScreenshot(driver, path.join(shotsDir, 'shortcut-labels-german.png'));
      // The shortcut is still the key position: pressed where Ö is, it works.
      await target.activate();
      // The key of Ö, by its German key symbol (";" is elsewhere now).
      await hold(['ctrl', 'shift', 'odiaeresis'], 150);
      await closeFixupWindow(program, 'the fix-up window from the Ö key');
    } finally {
      setLayout(layout);
    }
    await switchToPage(driver, MAIN, SLOW);
    await eventually(async () => (await labelText(driver, 'fixup')) === 'Ctrl+Shift+;', 'the US label again', SLOW);
  });

  it('gives the shortcuts back when the main page process is gone during a capture', async () => {
    await startCapture(program, 'fixup');
    const mark = program.mark();
    const webProcesses = descendantsOf(program.app.pid).filter((pid) => {
      try {
        return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('WebKitWebProcess');
      } catch {
        return false;
      }
    });
    assert.ok(webProcesses.length > 0, 'the web processes of the program');
    for (const pid of webProcesses) process.kill(pid, 'SIGKILL');
    await program.lineSince(mark, /^\[quorvel\] The web process of the main window /, 'the main page process gone');
    await target.activate();
    await hold(KEYS.ptt, 150);
    await program.lineSince(mark, /^\[quorvel\] PTT pressed, current state: /, 'push to talk after the crash');
  });
});
