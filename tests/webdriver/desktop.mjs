// The set-up the real-program checks share: a transcription service of the
// test's own, speech for the virtual microphone, keys held through XTest,
// the focus, the helper programs of tests/tools (the paste_target window
// among them), sign-in tokens in the keyring, the settings file, the
// program started through the driver with the steps on its main page
// (shortcut captures, the fix-up window), and the program started as users
// start it (without the driver, so with the plain build's web-engine
// switches).
import assert from 'node:assert/strict';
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
  launchProgram,
  makeDataDir,
  outputLog,
  programEnvironment,
  switchToPage,
} from './harness.mjs';
import { windowsOfProcess } from './x11.mjs';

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
// How long the test transcription services keep an idle connection open.
export const SERVICE_IDLE_MS = 10 * 60 * 1000;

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
  // The program keeps its connection for the next dictation; the server's
  // own 5 s idle close could race that next request on a busy machine.
  server.keepAliveTimeout = SERVICE_IDLE_MS;
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  service.url = `http://127.0.0.1:${server.address().port}/transcribe`;
  service.close = () => new Promise((resolve) => server.close(resolve));
  return service;
}

// Gives the X window `id` the keyboard focus; answers once the X server
// says it has it (`what` names the wait).
export async function focusWindow(id, what, ms = EVENT_LIMIT_MS) {
  xdotool('windowactivate', '--sync', String(id));
  await eventually(() => Number(execFileSync('xdotool', ['getwindowfocus'], { encoding: 'utf8' }).trim()) === id, what, ms);
}

// ---- helper programs of tests/tools ----

// Text of the hex form the helper programs write.
export const unhex = (h) => Buffer.from(h, 'hex').toString('utf8');

// Where the helper programs are: QUORVEL_TEST_TOOLS_DIR, or tools/ next to
// the program.
export const TOOLS_DIR =
  process.env.QUORVEL_TEST_TOOLS_DIR ||
  (process.env.QUORVEL_BINARY ? path.join(path.dirname(process.env.QUORVEL_BINARY), 'tools') : '');

// Starts the helper program `name` of tests/tools and reads its standard
// output line by line; answers once a line matches `readyLine`.
//
//   const tool = await startTool('key_grabber', ['j', 'ctrl', 'alt'], /^ready$/);
//   tool.child, tool.lines (live array), await tool.close()
export async function startTool(name, args, readyLine, ms = EVENT_LIMIT_MS) {
  const child = spawn(path.join(TOOLS_DIR, name), args, {
    env: { ...process.env, GDK_BACKEND: 'x11', NO_AT_BRIDGE: '1' },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const lines = [];
  readline.createInterface({ input: child.stdout }).on('line', (l) => lines.push(l));
  await eventually(() => lines.some((l) => readyLine.test(l)) || child.exitCode !== null, `${name} ready`, ms);
  if (!lines.some((l) => readyLine.test(l))) throw new Error(`${name} did not start: ${lines.join(' | ')}`);
  return { child, lines, close: () => endProcess(child.pid) };
}

// The window of tests/tools/paste_target (started with `args`), a text field
// in another process: what it shows, what is selected in it, and the focus.
// `ms` is the limit of its waits.
export async function startPasteTarget(args, ms = EVENT_LIMIT_MS) {
  const tool = await startTool('paste_target', args, /^ready /, ms);
  const { lines } = tool;
  const last = (prefix) => {
    for (let i = lines.length - 1; i >= 0; i--) {
      if (lines[i].startsWith(prefix)) return unhex(lines[i].slice(prefix.length));
    }
    return '';
  };
  const window = Number.parseInt(lines.find((l) => l.startsWith('ready ')).slice(6), 16);
  return {
    window,
    lines,
    text: () => last('text '),
    selection: () => last('selection '),
    // Gives the window the keyboard focus (the program's windows take it).
    activate: () => focusWindow(window, 'the focus on the test window', ms),
    // Selects `part` of the field's text from its start, with Shift+Right.
    async selectFromStart(part) {
      xdotool('key', 'Home');
      xdotool('key', '--repeat', String([...part].length), '--delay', '15', 'shift+Right');
      await eventually(() => this.selection() === part, `"${part}" selected in the test window`, ms);
    },
    // Selects the last `part` of the field's text, with Shift+Left.
    async selectAtEnd(part) {
      xdotool('key', 'End');
      xdotool('key', '--repeat', String([...part].length), '--delay', '15', 'shift+Left');
      await eventually(() => this.selection() === part, `"${part}" selected in the test window`, ms);
    },
    async shows(expected, what) {
      await eventually(() => this.text() === expected, what, ms).catch((error) => {
        throw new Error(`${error.message}; the window shows ${JSON.stringify(this.text())}`);
      });
    },
    close: tool.close,
  };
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

// config.json under the data folder `dataHome`, as it is now.
export function readSettings(dataHome) {
  return JSON.parse(fs.readFileSync(path.join(dataHome, 'com.quorvel.app', 'config.json'), 'utf8'));
}

// Runs SQL on the program's store file under the data folder `dataHome` (the
// program has it open too); answers the output.
export function storeSql(dataHome, statements) {
  const file = path.join(dataHome, 'com.quorvel.app', 'quorvel.sqlite');
  return execFileSync('sqlite3', ['-cmd', '.timeout 5000', file, statements], { encoding: 'utf8' }).trim();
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

// Starts the program through the driver (launchProgram) signed in: the
// account's tokens in the keyring, and `settings` with the account's fields
// as its config.json. Answers launchProgram's program with `dataHome`, its
// data folder, and `configFile`, the path of config.json. The tokens stay
// until clearTokens.
export async function launchSignedIn(settings = {}) {
  clearTokens();
  storeTokens();
  let dataHome;
  let configFile;
  const app = await launchProgram({
    prepare(dir) {
      dataHome = dir;
      configFile = writeSettings(dir, { ...settings, ...SIGNED_IN_ACCOUNT });
    },
  });
  return Object.assign(app, { dataHome, configFile });
}

// ---- the main window's page ----

export const MAIN_PAGE = `${APP_ORIGIN}/index.html`;
export const FIXUP_PAGE = `${APP_ORIGIN}/src/fixup.html`;
export const FIXUP_TITLE = 'Teach quorvel a correction';

// Starts the program through the driver (launchProgram) with `settings` as
// its config.json and `env` on top of its environment; `ms` is the limit of
// every wait on it, the driver's script and page-load limits included.
//
//   const program = await startDrivenProgram(settings, { env, ms });
//   program.app, program.dataHome (its data folder)
//   const mark = program.mark(); ... await program.lineSince(mark, /re/, 'what')
//   program.settings()  config.json as it is now
//   program.sql(statements)  runs SQL on its store
//   program.fixupShown(), program.mainWindow()  its X windows
export async function startDrivenProgram(settings, { env = {}, ms = EVENT_LIMIT_MS } = {}) {
  let dataHome;
  const app = await launchProgram({
    env,
    prepare(dir) {
      dataHome = dir;
      writeSettings(dir, settings);
    },
  });
  await app.driver.manage().setTimeouts({ script: ms, pageLoad: ms });
  return {
    app,
    dataHome,
    limit: ms,
    ...outputLog(app.stdout, app.stderr, ms),
    settings: () => readSettings(dataHome),
    sql: (statements) => storeSql(dataHome, statements),
    fixupShown: () => windowsOfProcess(app.pid).some((w) => w.mapped && w.title === FIXUP_TITLE),
    mainWindow: () => windowsOfProcess(app.pid).find((w) => w.mapped && w.title === 'quorvel'),
  };
}

// Shows the Recording section of the main page of a program started by
// startDrivenProgram, signed in.
export async function openRecording(program) {
  const { driver } = program.app;
  const ms = program.limit;
  await switchToPage(driver, MAIN_PAGE, ms);
  await eventually(
    () => driver.executeScript('return !!document.getElementById("app") && !document.body.classList.contains("is-signed-out")'),
    'the control room',
    ms,
  );
  await clickIntoSection(driver, 'recording', 'the Recording section', ms);
}

// Clicks the side bar's entry of `section` until its view is on screen: the
// page's markup (and the entry) is there before its scripts have wired the
// entries, and a click that came first did nothing. `click` clicks the
// entry (by default from the page's script).
async function clickIntoSection(driver, section, what, ms, click = null) {
  const shown = () => visible(driver, `section-${section}`);
  await eventually(
    async () => {
      if (await shown()) return true;
      if (click) await click();
      else await driver.executeScript(`document.querySelector('.nav-item[data-section="${section}"]')?.click()`);
      return shown();
    },
    what,
    ms,
  );
}

// Gives the main window the keyboard focus; answers once its page has it.
export async function focusMainWindow(program) {
  const ms = program.limit;
  const main = await eventually(() => program.mainWindow(), 'the main window on screen', ms);
  await focusWindow(Number(main.id), 'the focus on the main window', ms);
  await eventually(() => program.app.driver.executeScript('return document.hasFocus()'), 'the main page focused', ms);
}

// The status line of a shortcut capture ("" while hidden), and the text of
// the capture button of `name` (toggle, ptt, fixup).
export const captureStatus = (driver) =>
  driver.executeScript('const s = document.getElementById("hotkey-capture-status"); return s.classList.contains("hidden") ? "" : s.textContent');
export const captureButtonText = (driver, name) =>
  driver.executeScript(`return document.getElementById("${name}-hotkey-set").textContent`);

// Starts a capture for `name` with the main window focused; answers once the
// page waits for keys.
export async function startCapture(program, name) {
  const { driver } = program.app;
  await openRecording(program);
  await focusMainWindow(program);
  await driver.executeScript(`document.getElementById("${name}-hotkey-set").click()`);
  await eventually(async () => (await captureButtonText(driver, name)) === 'Press keys...', `the ${name} capture`, program.limit);
}

// Stays until the status line says `text`; then the capture must have ended
// (`ended`) or still be waiting for keys.
export async function captureSays(program, name, text, { ended }) {
  const { driver } = program.app;
  await eventually(async () => (await captureStatus(driver)) === text, `"${text}" in the capture status`, program.limit).catch(
    async (error) => {
      throw new Error(`${error.message}; it says "${await captureStatus(driver)}", the button reads "${await captureButtonText(driver, name)}"`);
    },
  );
  assert.equal(await captureButtonText(driver, name), ended ? 'Set shortcut' : 'Press keys...', ended ? 'the capture ended' : 'the capture goes on');
}

// Types `corrected` as the right side of the fix-up page (the driver on it)
// and saves; answers the status line once it tells the outcome.
export async function saveFixupCorrection(driver, corrected, ms = EVENT_LIMIT_MS) {
  const field = await driver.findElement({ id: 'fixup-corrected' });
  await field.clear();
  await field.sendKeys(corrected);
  await driver.findElement({ id: 'fixup-save' }).click();
  return eventually(
    async () => {
      const text = await driver.executeScript('return document.getElementById("fixup-status").textContent');
      return text.startsWith('Saved.') || text.startsWith('Failed') ? text : '';
    },
    'the save status',
    ms,
  );
}

// Closes the fix-up window with its Cancel button (the driver on its page).
export async function cancelFixup(program) {
  await program.app.driver.executeScript('document.getElementById("fixup-cancel").click()');
  await eventually(() => !program.fixupShown(), 'the fix-up window hidden', program.limit);
}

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
  await clickIntoSection(driver, section, `the ${section} section`, EVENT_LIMIT_MS, () =>
    driver.findElement({ css: `.nav-item[data-section="${section}"]` }).click(),
  );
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
