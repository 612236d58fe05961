// The set-up the real-program checks share: a transcription service of the
// test's own, speech for the virtual microphone, keys held through XTest,
// sign-in tokens in the keyring, the settings file, and the program started
// as users start it (without the driver, so with the plain build's web-engine
// switches).
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import readline from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  APP_ORIGIN,
  descendantsOf,
  endProcess,
  EVENT_LIMIT_MS,
  eventually,
  makeDataDir,
  outputLog,
  programEnvironment,
  switchToPage,
} from './harness.mjs';

export function xdotool(...args) {
  execFileSync('xdotool', args, { stdio: ['ignore', 'pipe', 'pipe'], timeout: EVENT_LIMIT_MS });
}

// Holds the keys (xdotool names, pressed in order) for `ms`, then lets them
// go, last first.
export async function holdKeys(keys, ms) {
  xdotool('keydown', ...keys);
  try {
    await sleep(ms);
  } finally {
    xdotool('keyup', ...[...keys].reverse());
  }
}

// A service on 127.0.0.1 answering every upload with `transcript`; counts
// the uploads and notes when each answer went out.
export async function startTranscriptionService(transcript) {
  const service = { transcript, uploads: 0, answeredAt: [] };
  const server = http.createServer((req, res) => {
    req.resume();
    req.on('end', () => {
      service.uploads += 1;
      const body = JSON.stringify({ transcript: service.transcript });
      res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
      res.end(body, () => service.answeredAt.push(Date.now()));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  service.url = `http://127.0.0.1:${server.address().port}/transcribe`;
  service.close = () => new Promise((resolve) => server.close(resolve));
  return service;
}

// Speech of `text` as a WAV file in `dir`.
export function makeSpeech(dir, text) {
  const file = path.join(dir, 'speech.wav');
  execFileSync('espeak-ng', ['-w', file, text]);
  return file;
}

// Plays a WAV file into the virtual microphone, in real time.
export function speak(file) {
  execFileSync('paplay', ['-d', 'vsink', file], { timeout: EVENT_LIMIT_MS });
}

// ---- sign-in tokens in the keyring ----

export const TOKENS = { idToken: 'test-id-token', refreshToken: 'test-refresh-token' };

export function storeTokens(tokens = TOKENS) {
  for (const [account, secret] of Object.entries(tokens)) {
    execFileSync(
      'secret-tool',
      ['store', `--label=quorvel test ${account}`, 'xdg:schema', 'com.quorvel.app.Token', 'service', 'com.quorvel.app', 'account', account],
      { input: secret },
    );
  }
}

export function clearTokens(tokens = TOKENS) {
  for (const account of Object.keys(tokens)) {
    try {
      execFileSync('secret-tool', ['clear', 'service', 'com.quorvel.app', 'account', account]);
    } catch {
      // nothing stored
    }
  }
}

// Writes `settings` as the program's config.json under the data folder
// `dataHome`; answers the file's path.
export function writeSettings(dataHome, settings) {
  const dir = path.join(dataHome, 'com.quorvel.app');
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, 'config.json');
  fs.writeFileSync(file, JSON.stringify(settings));
  return file;
}

// A `prepare` step for launchProgram and startPlainProgram: writes
// `settings` as the program's config.json.
export function withSettings(settings) {
  return (dataHome) => {
    writeSettings(dataHome, settings);
  };
}

// The settings of a signed-in account (its tokens: storeTokens).
export const SIGNED_IN_ACCOUNT = {
  googleSub: 'sub-123',
  googleEmail: 'ada@example.com',
  googleGivenName: 'Ada',
  googleFamilyName: 'Lovelace',
  googleName: 'Ada Lovelace',
  googlePicture: '',
  idTokenExpiresAt: 4102444800,
};

// ---- the main window's page ----

export const MAIN_PAGE = `${APP_ORIGIN}/index.html`;

// Where screenshots go: QUORVEL_SHOTS_DIR, or webdriver-shots/ next to the
// program.
export const SHOTS_DIR =
  process.env.QUORVEL_SHOTS_DIR ||
  (process.env.QUORVEL_BINARY ? path.join(path.dirname(process.env.QUORVEL_BINARY), 'webdriver-shots') : '');

// Whether the element with `id` is shown and takes room.
export const visible = (driver, id) =>
  driver.executeScript(
    `const el = document.getElementById(arguments[0]);
     return !!el && getComputedStyle(el).display !== 'none' && el.getBoundingClientRect().width > 0;`,
    id,
  );

// Shows a view of the main page through its entry in the side bar; answers
// once the view is on screen.
export async function showSection(driver, section) {
  await driver.findElement({ css: `.nav-item[data-section="${section}"]` }).click();
  await eventually(() => visible(driver, `section-${section}`), `the ${section} section`);
}

// Switches the driver of a program started by launchProgram to the main
// window's page, with the script limit for a busy machine, and gives the
// window a size that shows the whole page.
export async function openMainWindow(driver, { script = EVENT_LIMIT_MS, pageLoad = 10000 } = {}) {
  await driver.manage().setTimeouts({ script, pageLoad });
  await switchToPage(driver, MAIN_PAGE);
  await driver.manage().window().setRect({ width: 1200, height: 800 });
}

// Starts the program as users do: no driver and no "--automation", so it
// sets its web-engine switch itself (JSC_useJIT) and chooses how each
// window is painted, as the plain build does; the test session's own engine
// switches are not passed on. In a fresh data directory, removed by close().
//
//   const program = await startPlainProgram({ env, prepare });
//   program.pid, program.stdout, program.stderr (live arrays)
//   const mark = program.mark(); ... await program.lineSince(mark, /re/, 'what')
//   await program.close()
export async function startPlainProgram({ binary = process.env.QUORVEL_BINARY, args = [], env = {}, prepare = null } = {}) {
  const dataDir = await makeDataDir('quorvel-plain-', prepare);
  // The program's own choices, not the test session's.
  const childEnv = programEnvironment(dataDir, {
    unset: ['JSC_useJIT', 'WEBKIT_DISABLE_DMABUF_RENDERER', 'WEBKIT_DISABLE_COMPOSITING_MODE', 'GDK_GL'],
    env,
  });
  const child = spawn(fs.realpathSync(binary), args, { env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  const stdout = [];
  const stderr = [];
  readline.createInterface({ input: child.stdout }).on('line', (line) => stdout.push(line));
  readline.createInterface({ input: child.stderr }).on('line', (line) => stderr.push(line));
  const program = {
    pid: child.pid,
    stdout,
    stderr,
    dataDir,
    ...outputLog(stdout, stderr),
    async close() {
      const family = descendantsOf(child.pid);
      await endProcess(child.pid);
      for (const pid of family) await endProcess(pid, 1000);
      fs.rmSync(dataDir, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
    },
  };
  return program;
}
