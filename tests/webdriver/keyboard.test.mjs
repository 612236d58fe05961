// The global shortcuts of the real program used from the keyboard as people
// use them: keys held down through XTest for tens to hundreds of
// milliseconds, a window of another process (tests/tools/paste_target)
// holding the focus and the text, speech played into the virtual microphone
// "fakemic" and a transcription service of the test's own on 127.0.0.1.
//
//   - the fix-up shortcut held while part of a dictation is selected in the
//     other window: the fix-up window shows that selection matched to the
//     dictation, for short and long holds alike; a correction saved there
//     reaches the store and the next dictation of the sentence comes out
//     corrected; a selection that matches no dictation gets the no-match
//     form;
//   - a toggle dictation stopped with a combination the user still holds
//     while the text is already back: the text lands in the window;
//   - a shortcut capture on the main page: the push-to-talk combination
//     reaches the page (and is refused there) while the capture goes on, the
//     toggle's own combination is saved again, and afterwards every shortcut
//     works; Escape and a reload during a capture give the shortcuts back as
//     well; likewise with Caps Lock as push-to-talk.
//
// Screenshots go to webdriver-shots/ next to the program (QUORVEL_SHOTS_DIR).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { eventually, findOnPath, saveScreenshot, skipReason, switchToPage } from './harness.mjs';
import {
  cancelFixup,
  captureButtonText as buttonText,
  captureSays,
  clearTokens,
  FIXUP_PAGE as FIXUP,
  holdKeys as hold,
  makeSpeech as speechOf,
  openRecording,
  saveFixupCorrection,
  SHOTS_DIR as shotsDir,
  SIGNED_IN_ACCOUNT as SIGNED_IN,
  speak,
  startCapture,
  startDrivenProgram,
  startPasteTarget,
  startTranscriptionService as startService,
  storeTokens,
  TOOLS_DIR as toolsDir,
  xdotool,
} from './desktop.mjs';
const pasteTarget = path.join(toolsDir, 'paste_target');
function missingTool() {
  if (!process.env.PULSE_SERVER) return 'no virtual microphone (PULSE_SERVER is not set)';
  for (const tool of ['xdotool', 'espeak-ng', 'paplay', 'sqlite3', 'secret-tool']) {
    if (!findOnPath(tool)) return `${tool} is not installed`;
  }
  if (!fs.existsSync(pasteTarget)) return `no test window program at ${pasteTarget}`;
  return false;
}
function skipOrFail() {
  const reason = skipReason() || missingTool();
  if (reason && process.env.QUORVEL_REQUIRE_DISPLAY === '1' && process.env.QUORVEL_REQUIRE_AUDIO === '1') {
    throw new Error(`cannot run the keyboard checks: ${reason}`);
  }
  return reason;
}
const skip = skipOrFail();

// Room for a machine whose cores are all busy.
const SLOW = 30000;

const TOGGLE = 'CmdOrCtrl+Shift+Space';
const PUSH_TO_TALK = 'CmdOrCtrl+Alt+KeyP';
const FIXUP_KEYS = 'CmdOrCtrl+Shift+Semicolon';
// The same combinations as xdotool key names, pressed in this order.
const KEYS = {
  toggle: ['ctrl', 'shift', 'space'],
  ptt: ['ctrl', 'alt', 'p'],
  fixup: ['ctrl', 'shift', 'semicolon'],
};

const SPOKEN = 'we use slak for chat every day';
const SENTENCE = 'We use slak for chat every day.';
const SENTENCE_FIXED = 'We use Slack for chat every day.';
// The part of the sentence selected for the fix-up.
const PART = 'We use slak for chat';

// ---- the window of another process ----

const startTarget = () => startPasteTarget(['--selection', '--title', 'keyboard target'], SLOW);

// ---- the program ----

// Starts the program with the three shortcuts and the virtual microphone;
// answers it as startDrivenProgram does. `signedIn` shows the control room.
async function startProgram(service, { pushToTalk = PUSH_TO_TALK, signedIn = false } = {}) {
  const settings = {
    microphone: 'fakemic',
    toggleHotkey: TOGGLE,
    pushToTalkHotkey: pushToTalk,
    fixupHotkey: FIXUP_KEYS,
    ...(signedIn ? SIGNED_IN : {}),
  };
  const program = await startDrivenProgram(settings, { env: { QUORVEL_RELAY_URL: service.url }, ms: SLOW });
  const start = { out: 0, err: 0 };
  await program.lineSince(start, /^\[quorvel\] Global shortcuts registered successfully/, 'the shortcuts registered');
  await program.lineSince(start, /^\[quorvel\] Audio prewarmed/, 'the microphone opened');
  if (pushToTalk === 'CapsLock') {
    await program.lineSince(start, /^\[quorvel\] CapsLock push-to-talk hook installed/, 'the Caps Lock hook');
  }
  return program;
}

// One push-to-talk dictation: held from "Recording started" to the end of
// the speech. Answers when the transcription is logged.
async function pushToTalk(program, speech, keys = KEYS.ptt, started = /^\[quorvel\] Recording started/) {
  const mark = program.mark();
  xdotool('keydown', ...keys);
  try {
    await program.lineSince(mark, started, 'recording started by the held key');
    speak(speech);
  } finally {
    xdotool('keyup', ...[...keys].reverse());
  }
  return program.lineSince(mark, /^\[quorvel\] (CapsLock transcription|Transcription): /, 'the transcription');
}

// One toggle dictation: pressed briefly to start and again to stop.
async function toggleDictation(program, speech, stopHoldMs = 60) {
  const mark = program.mark();
  await hold(KEYS.toggle, 60);
  await program.lineSince(mark, /^\[quorvel\] Toggle result: recording$/, 'the toggle recording');
  speak(speech);
  await hold(KEYS.toggle, stopHoldMs);
  return program.lineSince(mark, /^\[quorvel\] Toggle result: (?!recording$)/, 'the toggle result');
}

// Records every fix-up request the fix-up page receives (the page listens to
// the event already; this adds a listener of the test's own).
async function watchFixupRequests(driver) {
  await switchToPage(driver, FIXUP, SLOW);
  await driver.executeScript(`
    if (!window.__fixupRequests) {
      window.__fixupRequests = [];
      window.__QUORVEL_TRANSPORT__.addListener('fixup://event', ({ payload }) => window.__fixupRequests.push(payload));
    }`);
}

const fixupRequests = (driver) => driver.executeScript('return window.__fixupRequests.slice()');
const fixupSubtitle = (driver) => driver.executeScript('return document.getElementById("fixup-subtitle").textContent');

// Holds the fix-up shortcut for `ms` with the test window focused; answers
// the request the fix-up window received and shows.
async function holdFixup(program, ms) {
  const { driver } = program.app;
  const seen = (await fixupRequests(driver)).length;
  await hold(KEYS.fixup, ms);
  await eventually(() => program.fixupShown(), `the fix-up window after a ${ms} ms hold`, SLOW);
  const requests = await eventually(
    async () => {
      const all = await fixupRequests(driver);
      return all.length > seen ? all : null;
    },
    `the fix-up request after a ${ms} ms hold`,
    SLOW,
  );
  assert.equal(requests.length, seen + 1, `one request per press: ${JSON.stringify(requests.slice(seen))}`);
  return requests[seen];
}

// The set-up of each suite below: speech of the sentence, a transcription
// service answering it, the test window and the program (signed in: its
// tokens in the keyring, and its window large enough for the whole page);
// `ready` runs last. Answers {service, target, program, speech}, filled in
// before the suite's first check.
function useDesk({ signedIn = false, pushToTalk, ready = async () => {} } = {}) {
  const desk = {};
  let tmp;
  before(async () => {
    tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-keyboard-'));
    desk.speech = speechOf(tmp, SPOKEN);
    desk.service = await startService(SPOKEN);
    if (signedIn) {
      clearTokens();
      storeTokens();
    }
    desk.target = await startTarget();
    desk.program = await startProgram(desk.service, { signedIn, pushToTalk });
    if (signedIn) await desk.program.app.driver.manage().window().setRect({ width: 1200, height: 800 });
    await ready(desk);
  });
  after(async () => {
    if (desk.program) await desk.program.app.close();
    if (desk.target) await desk.target.close();
    if (desk.service) await desk.service.close();
    if (signedIn) clearTokens();
    if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
  });
  return desk;
}

describe('the fix-up shortcut held over a selection in another window', { skip, timeout: 600000 }, () => {
  const desk = useDesk({
    async ready({ program, target }) {
      await watchFixupRequests(program.app.driver);
      await target.activate();
    },
  });

  it('shows the selected part of a dictation matched, for holds of 40, 150 and 600 ms; the saved correction is used next time', async () => {
    const { target, program, speech } = desk;
    const { driver } = program.app;
    const transcript = await pushToTalk(program, speech);
    assert.equal(transcript, `[quorvel] Transcription: ${SENTENCE}`);
    await target.shows(SENTENCE, 'the dictation in the test window');
    const id = Number(program.sql('SELECT id FROM transcriptions ORDER BY id DESC LIMIT 1'));
    assert.ok(id > 0);

    for (const ms of [40, 600, 150]) {
      await target.activate();
      await target.selectFromStart(PART);
      const request = await holdFixup(program, ms);
      assert.equal(request.kind, 'match', `${ms} ms hold: ${JSON.stringify(request)}`);
      assert.equal(request.selection, PART);
      assert.equal(request.transcription.id, id);
      assert.equal(request.transcription.cleaned_text, SENTENCE);
      const subtitle = await eventually(
        async () => {
          const text = await fixupSubtitle(driver);
          return text.startsWith('Matched a transcription from ') ? text : '';
        },
        `the match form after a ${ms} ms hold`,
        SLOW,
      );
      assert.match(subtitle, /Edit the right side and save\.$/);
      assert.equal(await driver.findElement({ id: 'fixup-original' }).getAttribute('value'), SENTENCE);
      // The user's selection in the other window is untouched.
      assert.equal(target.text(), SENTENCE);
      await saveScreenshot(driver, path.join(shotsDir, `keyboard-fixup-match-${ms}ms.png`));
      if (ms !== 150) await cancelFixup(program);
    }

    // Correct it on the page and save.
    const status = await saveFixupCorrection(driver, SENTENCE_FIXED, SLOW);
    assert.match(status, /^Saved\. Recorded [1-9]\d* corrections?\.$/);
    await eventually(() => !program.fixupShown(), 'the fix-up window hidden after saving', SLOW);
    assert.equal(program.sql(`SELECT final_text FROM transcriptions WHERE id = ${id}`), SENTENCE_FIXED);
    assert.equal(program.sql(`SELECT count(*) FROM corrections WHERE wrong = 'slak' AND "right" = 'Slack'`), '1');

    // The same words dictated again come out corrected, after the text
    // already there.
    await target.activate();
    xdotool('key', 'End');
    await eventually(() => target.selection() === '', 'the selection let go', SLOW);
    assert.equal(await pushToTalk(program, speech), `[quorvel] Transcription: ${SENTENCE_FIXED}`);
    await target.shows(SENTENCE + SENTENCE_FIXED, 'the corrected dictation in the test window');
    assert.equal(program.sql('SELECT cleaned_text FROM transcriptions ORDER BY id DESC LIMIT 1'), SENTENCE_FIXED);
  });

  it('shows the no-match form for a selection that matches no dictation', async () => {
    const { target, program } = desk;
    const { driver } = program.app;
    const words = 'Purple zebras juggle quietly at noon';
    await target.activate();
    xdotool('key', 'End');
    xdotool('type', '--delay', '15', ` ${words}`);
    await eventually(() => target.text().endsWith(words), 'the typed words in the test window', SLOW);
    await target.selectAtEnd(words);
    const request = await holdFixup(program, 150);
    assert.deepEqual(request, { kind: 'no-match', selection: words });
    await eventually(
      async () => (await fixupSubtitle(driver)) === `No transcription within the last 30 minutes matched "${words}".`,
      'the no-match form',
      SLOW,
    );
    await saveScreenshot(driver, path.join(shotsDir, 'keyboard-fixup-no-match.png'));
    await cancelFixup(program);
  });
});

describe('a toggle dictation stopped with a combination still held', { skip, timeout: 300000 }, () => {
  const desk = useDesk({ ready: ({ target }) => target.activate() });

  it('pastes the text once the combination is let go', async () => {
    const { service, target, program, speech } = desk;
    const mark = program.mark();
    await hold(KEYS.toggle, 60);
    await program.lineSince(mark, /^\[quorvel\] Toggle result: recording$/, 'the toggle recording');
    speak(speech);
    // Stop, and keep holding until the service has answered and a little
    // longer: the text is ready while the keys are still down.
    const uploads = service.uploads;
    xdotool('keydown', ...KEYS.toggle);
    try {
      await eventually(() => service.uploads > uploads, 'the upload to the transcription service', SLOW);
      await sleep(400);
      assert.equal(target.text(), '', 'nothing pasted while the keys are held');
    } finally {
      xdotool('keyup', ...[...KEYS.toggle].reverse());
    }
    await program.lineSince(mark, new RegExp(`^\\[quorvel\\] Toggle result: ${SENTENCE.replace('.', '\\.')}$`), 'the toggle result');
    await target.shows(SENTENCE, 'the toggle dictation in the test window');
  });
});

describe('a shortcut capture on the main page', { skip, timeout: 600000 }, () => {
  const desk = useDesk({ signedIn: true });

  it('refuses the push-to-talk combination, goes on, saves its own again; every shortcut works afterwards', async () => {
    const { target, program, speech } = desk;
    const { driver } = program.app;
    await startCapture(program, 'toggle');
    await saveScreenshot(driver, path.join(shotsDir, 'keyboard-capture-waiting.png'));
    const mark = program.mark();
    await hold(KEYS.ptt, 200);
    await captureSays(program, 'toggle', 'That shortcut is already used by another action.', { ended: false });
    assert.equal(program.since(mark).find((l) => /PTT pressed|Recording started/.test(l)), undefined);
    await saveScreenshot(driver, path.join(shotsDir, 'keyboard-capture-refused.png'));
    await hold(KEYS.toggle, 150);
    await captureSays(program, 'toggle', 'Shortcut saved.', { ended: true });
    await saveScreenshot(driver, path.join(shotsDir, 'keyboard-capture-saved.png'));
    assert.equal(program.settings().toggleHotkey, TOGGLE);
    assert.equal(program.since(mark).find((l) => /Toggle result/.test(l)), undefined, 'no dictation during the capture');

    // Every shortcut works again.
    await target.activate();
    assert.equal(await toggleDictation(program, speech), `[quorvel] Toggle result: ${SENTENCE}`);
    await target.shows(SENTENCE, 'the toggle dictation in the test window');
    assert.equal(await pushToTalk(program, speech), `[quorvel] Transcription: ${SENTENCE}`);
    await target.shows(SENTENCE + SENTENCE, 'the push-to-talk dictation in the test window');
    await watchFixupRequests(driver);
    await target.activate();
    await target.selectFromStart(SENTENCE);
    const request = await holdFixup(program, 150);
    assert.equal(request.kind, 'match', JSON.stringify(request));
    assert.equal(request.selection, SENTENCE);
    await cancelFixup(program);
  });

  it('gives the shortcuts back after Escape and after a reload of the page', async () => {
    const { target, program, speech } = desk;
    const { driver } = program.app;
    await startCapture(program, 'ptt');
    await hold(['Escape'], 80);
    await eventually(async () => (await buttonText(driver, 'ptt')) === 'Set shortcut', 'the capture ended by Escape', SLOW);
    await target.activate();
    xdotool('key', 'End');
    const before = target.text();
    assert.equal(await pushToTalk(program, speech), `[quorvel] Transcription: ${SENTENCE}`);
    await target.shows(before + SENTENCE, 'push-to-talk after Escape');

    await startCapture(program, 'fixup');
    await saveScreenshot(driver, path.join(shotsDir, 'keyboard-capture-before-reload.png'));
    await driver.navigate().refresh();
    await openRecording(program);
    assert.notEqual(await buttonText(driver, 'fixup'), 'Press keys...');
    await target.activate();
    xdotool('key', 'End');
    const text = target.text();
    assert.equal(await toggleDictation(program, speech), `[quorvel] Toggle result: ${SENTENCE}`);
    await target.shows(text + SENTENCE, 'the toggle dictation after the reload');
    assert.equal(program.settings().fixupHotkey, FIXUP_KEYS);
  });
});

describe('a shortcut capture with Caps Lock as push-to-talk', { skip, timeout: 300000 }, () => {
  const desk = useDesk({ signedIn: true, pushToTalk: 'CapsLock' });

  it('refuses the fix-up combination for the toggle, saves its own again; Caps Lock and the toggle work afterwards', async () => {
    const { target, program, speech } = desk;
    const { driver } = program.app;
    await startCapture(program, 'toggle');
    await hold(KEYS.fixup, 200);
    await captureSays(program, 'toggle', 'That shortcut is already used by another action.', { ended: false });
    await hold(KEYS.toggle, 150);
    await captureSays(program, 'toggle', 'Shortcut saved.', { ended: true });
    assert.equal(program.settings().toggleHotkey, TOGGLE);

    // Caps Lock itself reaches the page while push-to-talk is captured: the
    // same key is saved again.
    const locked = () => /Caps Lock:\s+on/.test(execFileSync('xset', ['q'], { encoding: 'utf8' }));
    const lockedBefore = locked();
    const mark = program.mark();
    await startCapture(program, 'ptt');
    await hold(['Caps_Lock'], 150);
    await captureSays(program, 'ptt', 'Shortcut saved.', { ended: true });
    await saveScreenshot(driver, path.join(shotsDir, 'keyboard-capture-capslock-saved.png'));
    assert.equal(program.settings().pushToTalkHotkey, 'CapsLock');
    assert.equal(program.since(mark).find((l) => /CapsLock press listener/.test(l)), undefined);
    await program.lineSince(mark, /^\[quorvel\] CapsLock push-to-talk hook installed/, 'the Caps Lock hook back');

    await target.activate();
    // The page's Caps Lock switched the lock, as the key does anywhere; a
    // short tap, which the hook leaves alone, switches it back.
    if (locked() !== lockedBefore) {
      await hold(['Caps_Lock'], 40);
      await eventually(() => locked() === lockedBefore, 'Caps Lock back as it was', SLOW);
    }
    assert.equal(
      await pushToTalk(program, speech, ['Caps_Lock'], /^\[quorvel\] CapsLock press listener fired \(recorder state: Ready\)/),
      `[quorvel] CapsLock transcription: ${SENTENCE}`,
    );
    await target.shows(SENTENCE, 'the Caps Lock dictation in the test window');
    assert.equal(locked(), lockedBefore, 'Caps Lock left as it was');
    assert.equal(await toggleDictation(program, speech), `[quorvel] Toggle result: ${SENTENCE}`);
    await target.shows(SENTENCE + SENTENCE, 'the toggle dictation in the test window');
  });
});
