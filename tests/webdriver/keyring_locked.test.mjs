// Settings saved while the keyring is locked, in the real program with its
// default settings, signed in: the session keyring's collection is locked
// (as after the screen was locked), the main page saves the settings ten
// times, and each time the user holds Caps Lock (the default push-to-talk
// key) in another window while the save goes on. No save asks the keyring
// to unlock (which would put its password dialog in front of the user and
// keep the save waiting for it), each dictation starts and is transcribed,
// and the tokens stay in the keyring, not in the settings file.
//
// What the keyring is asked is watched on the session bus by
// tests/tools/keyring_control, which also locks the collection and unlocks
// it afterwards. Locking it is only done to the test script's throw-away
// keyring (QUORVEL_REQUIRE_SECRET_SERVICE), whose password is the newline
// the script gave it.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { bridgeCall, eventually, findOnPath, skipReason } from './harness.mjs';
import {
  clearTokens,
  makeSpeech,
  openRecording,
  SIGNED_IN_ACCOUNT,
  speak,
  startDrivenProgram,
  startPasteTarget,
  startTool,
  startTranscriptionService,
  storeTokens,
  TOKENS,
  TOOLS_DIR,
  xdotool,
} from './desktop.mjs';

const keyringControl = path.join(TOOLS_DIR, 'keyring_control');
const KEYRING_PASSWORD = '\n';

function missing() {
  if (process.env.QUORVEL_REQUIRE_SECRET_SERVICE !== '1') return "locks the keyring: only in the test script's throw-away keyring";
  if (!process.env.PULSE_SERVER) return 'no virtual microphone (PULSE_SERVER is not set)';
  for (const tool of ['xdotool', 'espeak-ng', 'paplay', 'secret-tool']) {
    if (!findOnPath(tool)) return `${tool} is not installed`;
  }
  if (!fs.existsSync(keyringControl)) return `no keyring_control at ${keyringControl}`;
  return false;
}
const skip = skipReason() || missing();

// Room for a machine whose cores are all busy.
const SLOW = 30000;
const SAVES = 10;
const SPOKEN = 'the keyring stays shut';
const SENTENCE = 'The keyring stays shut.';

const lookupToken = (account) =>
  execFileSync('secret-tool', ['lookup', 'service', 'com.quorvel.app', 'account', account], { encoding: 'utf8', timeout: SLOW });

describe('settings saved ten times with the keyring locked', { skip, timeout: 600000 }, () => {
  let tmp;
  let speech;
  let service;
  let target;
  let program;
  let watch;
  let locked = false;

  // The totals of what the keyring was asked so far, once every call made
  // before now has been seen.
  async function seen() {
    const count = watch.lines.filter((l) => l.startsWith('seen ')).length;
    watch.child.stdin.write('mark\n');
    const line = await eventually(
      () => watch.lines.filter((l) => l.startsWith('seen '))[count],
      'the keyring watch',
      SLOW,
    );
    const [prompts, unlockRequests, secretReads] = line.split(' ').slice(1).map(Number);
    return { prompts, unlockRequests, secretReads };
  }
  const promptSeen = () => watch.lines.some((l) => l.startsWith('prompt '));

  // The save's answer, or a failure as soon as the keyring is asked for a
  // prompt (the save would wait for the user).
  async function answerOrPrompt(saving) {
    let answer = null;
    saving.then(
      (a) => {
        answer = a;
      },
      (error) => {
        answer = { ok: false, error: String(error) };
      },
    );
    return eventually(
      () => answer || (promptSeen() && { ok: false, error: 'the keyring was asked to unlock' }),
      'the save',
      2 * SLOW,
    );
  }

  function unlock() {
    if (locked) {
      execFileSync(keyringControl, ['unlock'], { input: KEYRING_PASSWORD, timeout: SLOW });
      locked = false;
    }
  }

  before(async () => {
    tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-keyring-'));
    speech = makeSpeech(tmp, SPOKEN);
    service = await startTranscriptionService(SPOKEN);
    clearTokens();
    storeTokens();
    target = await startPasteTarget(['--title', 'keyring target'], SLOW);
    // Default settings: push-to-talk on Caps Lock; the virtual microphone.
    program = await startDrivenProgram(
      { microphone: 'fakemic', ...SIGNED_IN_ACCOUNT },
      { env: { QUORVEL_RELAY_URL: service.url }, ms: SLOW },
    );
    const start = { out: 0, err: 0 };
    await program.lineSince(start, /^\[quorvel\] CapsLock push-to-talk hook installed/, 'the Caps Lock hook');
    await program.lineSince(start, /^\[quorvel\] Audio prewarmed/, 'the microphone opened');
    await openRecording(program);
    await program.app.driver.executeScript(`
      window.__states = [];
      window.__QUORVEL_TRANSPORT__.addListener('recording-state', ({ payload }) =>
        window.__states.push({ state: payload, at: Date.now() }));`);
    watch = await startTool('keyring_control', ['watch'], /^ready$/, SLOW);
    execFileSync(keyringControl, ['lock'], { timeout: SLOW });
    locked = true;
  });
  after(async () => {
    // A program stopped behind an unlock dialog lets go of it when it ends.
    if (program) await program.app.close();
    unlock();
    if (watch) {
      watch.child.stdin.end();
      await watch.close();
    }
    if (target) await target.close();
    if (service) await service.close();
    clearTokens();
    if (tmp) fs.rmSync(tmp, { recursive: true, force: true });
  });

  it('raises no unlock prompt, and a dictation held during each save starts and is transcribed', async () => {
    const { driver } = program.app;
    const record = await bridgeCall(driver, 'invoke', 'get_settings');
    assert.equal(record.ok, true, record.error);
    const startDelays = [];
    for (let i = 0; i < SAVES; i++) {
      await target.activate();
      const states = await driver.executeScript('return window.__states.length');
      const mark = program.mark();
      const pressedAt = Date.now();
      xdotool('keydown', 'Caps_Lock');
      let saved;
      try {
        // The save goes on while the key is held.
        const saving = bridgeCall(driver, 'invoke', 'save_settings', {
          settings: { ...record.value, initialPrompt: `save ${i + 1}` },
        });
        saved = await answerOrPrompt(saving);
        assert.ok(!promptSeen(), `save ${i + 1} asked the keyring to unlock`);
        assert.equal(saved.ok, true, `save ${i + 1}: ${saved.error}`);
        const started = await eventually(
          async () => (await driver.executeScript('return window.__states.slice(arguments[0])', states)).find((s) => s.state === 'Recording'),
          `the dictation of save ${i + 1} recording`,
          SLOW,
        );
        startDelays.push(started.at - pressedAt);
        speak(speech);
      } finally {
        xdotool('keyup', 'Caps_Lock');
      }
      await program.lineSince(mark, /^\[quorvel\] CapsLock transcription: /, `the dictation of save ${i + 1} transcribed`);
      assert.deepEqual(
        program.since(mark).filter((l) => /^\[quorvel\] CapsLock (transcription|start_recording|stop_and_transcribe)/.test(l)),
        [`[quorvel] CapsLock transcription: ${SENTENCE}`],
      );
      assert.equal(program.settings().initialPrompt, `save ${i + 1}`);
    }
    console.log(`# press to recording, ms: ${startDelays.join(', ')}`);

    const asked = await seen();
    assert.deepEqual(asked, { prompts: 0, unlockRequests: 0, secretReads: 0 }, 'what the keyring was asked');
    const file = program.settings();
    assert.equal('idToken' in file || 'refreshToken' in file, false, 'no token in the settings file');
    assert.equal(file.googleSub, SIGNED_IN_ACCOUNT.googleSub);
    await target.shows(SENTENCE.repeat(SAVES), 'every dictation in the test window');

    // The tokens are where they were.
    unlock();
    assert.equal(lookupToken('idToken'), TOKENS.idToken);
    assert.equal(lookupToken('refreshToken'), TOKENS.refreshToken);
  });
});
