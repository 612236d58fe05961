// Launches quorvel through WebKitWebDriver for the WebDriver checks.
//
// The driver runs on a free loopback port and starts the program itself
// (with "--automation") in a temporary data directory: HOME and the XDG
// directories point into a fresh folder that is removed afterwards. The
// program inherits the driver's standard output and error, so its log lines
// arrive through the driver's pipes.
//
//   const app = await launchProgram();
//   app.driver      the selenium WebDriver session
//   app.pid         the program's process id
//   app.stdout      lines written so far to standard output (live array)
//   app.stderr      lines written so far to standard error (live array)
//   await app.waitForLine(/Tray icon created/)
//   await app.close()   quits the session and always ends the program by pid
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { after, before } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';

import { Capabilities, WebDriver } from 'selenium-webdriver';
import * as http from 'selenium-webdriver/http/index.js';

export const APP_ORIGIN = 'quorvel://localhost';

// How long a check waits for something the program, the web engine or the
// driver does (a page loaded, a frame drawn, a window shown, a line
// written): room for a machine whose every core is busy, where the web
// engine's first frame alone can take many seconds. A wait ends as soon as
// the thing happens, so only a failing check waits this long.
export const EVENT_LIMIT_MS = 60000;
// A whole suite's limit, for the same machine: only a suite that hangs
// runs into it.
export const SUITE_LIMIT_MS = 600000;

// The program under test reaches no outside address: every HTTP client that
// honours the proxy variables (libcurl: analytics, sign-in, transcription)
// is sent to a closed loopback port instead.
export const NO_OUTSIDE_NETWORK = {
  http_proxy: 'http://127.0.0.1:9',
  https_proxy: 'http://127.0.0.1:9',
  HTTP_PROXY: 'http://127.0.0.1:9',
  HTTPS_PROXY: 'http://127.0.0.1:9',
  no_proxy: '127.0.0.1,localhost',
  NO_PROXY: '127.0.0.1,localhost',
};

// Why the checks cannot run here, or null when they can.
export function missingPrerequisite() {
  if (!process.env.QUORVEL_BINARY) return 'QUORVEL_BINARY is not set';
  if (!fs.existsSync(process.env.QUORVEL_BINARY)) return `no program at ${process.env.QUORVEL_BINARY}`;
  if (!process.env.DISPLAY) return 'no X display (DISPLAY is not set)';
  if (!findOnPath('WebKitWebDriver')) return 'WebKitWebDriver is not installed (package webkit2gtk-driver)';
  return null;
}

// The reason to skip a suite, or false to run it. Where the test environment
// promised a display (QUORVEL_REQUIRE_DISPLAY=1), a missing prerequisite is
// a failure instead, raised at once.
export function skipReason() {
  const missing = missingPrerequisite();
  if (!missing) return false;
  if (process.env.QUORVEL_REQUIRE_DISPLAY === '1') {
    throw new Error(`cannot drive the program: ${missing}`);
  }
  return missing;
}

export function findOnPath(name) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    if (!dir) continue;
    const candidate = path.join(dir, name);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch {
      // not here
    }
  }
  return null;
}

// Rejects with `what` when `promise` has not settled within `ms`.
export function withTimeout(promise, ms, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer within ${ms} ms`)), ms);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitForDriver(url, driverProcess, ms) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (driverProcess.exitCode !== null) {
      throw new Error(`WebKitWebDriver exited with code ${driverProcess.exitCode}`);
    }
    try {
      const response = await fetch(`${url}/status`);
      if (response.ok) return;
    } catch {
      // not listening yet
    }
    await sleep(25);
  }
  throw new Error(`WebKitWebDriver did not answer on ${url} within ${ms} ms`);
}

function readStatus(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  } catch {
    return null;
  }
}

function parentOf(pid) {
  const status = readStatus(pid);
  const match = status && /^PPid:\s+(\d+)/m.exec(status);
  return match ? Number(match[1]) : null;
}

function allPids() {
  return fs
    .readdirSync('/proc')
    .filter((name) => /^\d+$/.test(name))
    .map(Number);
}

// The process ids of every descendant of `pid` (children first).
export function descendantsOf(pid) {
  const children = new Map();
  for (const p of allPids()) {
    const parent = parentOf(p);
    if (parent === null) continue;
    if (!children.has(parent)) children.set(parent, []);
    children.get(parent).push(p);
  }
  const found = [];
  const queue = [pid];
  while (queue.length) {
    const next = queue.shift();
    for (const child of children.get(next) || []) {
      found.push(child);
      queue.push(child);
    }
  }
  return found;
}

function exeOf(pid) {
  try {
    return fs.realpathSync(`/proc/${pid}/exe`);
  } catch {
    return null;
  }
}

function isAlive(pid) {
  const status = readStatus(pid);
  // A zombie has ended; only its parent's wait is missing.
  return status !== null && !/^State:\s+Z/m.test(status);
}

// Ends `pid`: SIGTERM, then SIGKILL after `graceMs`.
export async function endProcess(pid, graceMs = 3000) {
  if (!pid || !isAlive(pid)) return;
  try {
    process.kill(pid, 'SIGTERM');
  } catch {
    return;
  }
  const deadline = Date.now() + graceMs;
  while (Date.now() < deadline) {
    if (!isAlive(pid)) return;
    await sleep(25);
  }
  try {
    process.kill(pid, 'SIGKILL');
  } catch {
    // already gone
  }
}

// Programs still running when node exits (a test that threw before its
// clean-up) are ended here, by id.
const running = new Set();
process.on('exit', () => {
  for (const pid of running) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
});

function collectLines(stream, into, echo) {
  const reader = readline.createInterface({ input: stream });
  reader.on('line', (line) => {
    into.push(line);
    if (echo) process.stderr.write(`  | ${line}\n`);
  });
}

// A fresh temporary folder with home, data, config and cache below it;
// `prepare` is called with the data folder before anything starts.
export async function makeDataDir(prefix, prepare = null) {
  const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  for (const sub of ['home', 'data', 'config', 'cache']) fs.mkdirSync(path.join(dataDir, sub));
  if (prepare) await prepare(path.join(dataDir, 'data'));
  return dataDir;
}

// The program's environment: this process's, without the variables in
// `unset`, with HOME and the XDG folders in `dataDir` (see makeDataDir), no
// outside network, and `env` on top.
export function programEnvironment(dataDir, { unset = [], env = {} } = {}) {
  const childEnv = { ...process.env };
  for (const name of unset) delete childEnv[name];
  return Object.assign(childEnv, {
    HOME: path.join(dataDir, 'home'),
    XDG_DATA_HOME: path.join(dataDir, 'data'),
    XDG_CONFIG_HOME: path.join(dataDir, 'config'),
    XDG_CACHE_HOME: path.join(dataDir, 'cache'),
    // The sanitizer build: the web engine's caches outlive the checks.
    ASAN_OPTIONS: `${process.env.ASAN_OPTIONS ? `${process.env.ASAN_OPTIONS}:` : ''}detect_leaks=0`,
    NO_AT_BRIDGE: '1',
    ...NO_OUTSIDE_NETWORK,
    ...env,
  });
}

// Marks and searches in a program's output, kept as live arrays of lines:
//   const mark = log.mark(); ... await log.lineSince(mark, /re/, 'what')
export function outputLog(stdout, stderr, ms = EVENT_LIMIT_MS) {
  const log = {
    mark: () => ({ out: stdout.length, err: stderr.length }),
    since: (mark) => [...stdout.slice(mark.out), ...stderr.slice(mark.err)],
    async lineSince(mark, pattern, what, limit = ms) {
      return eventually(() => log.since(mark).find((l) => pattern.test(l)), what, limit).catch((error) => {
        throw new Error(`${error.message}\n--- program output ---\n${[...stdout, ...stderr].slice(-60).join('\n')}`);
      });
    },
  };
  return log;
}

export async function launchProgram({
  binary = process.env.QUORVEL_BINARY,
  args = ['--automation'],
  env = {},
  browserName = 'quorvel',
  sessionTimeoutMs = 2 * EVENT_LIMIT_MS,
  // Called with the program's data directory (the XDG_DATA_HOME folder)
  // before the program starts, to put files there.
  prepare = null,
} = {}) {
  if (!binary) throw new Error('no program to launch (QUORVEL_BINARY)');
  const program = fs.realpathSync(binary);
  const driverBinary = findOnPath('WebKitWebDriver');
  if (!driverBinary) throw new Error('WebKitWebDriver is not installed');

  const dataDir = await makeDataDir('quorvel-webdriver-', prepare);
  // Screenshots hang with these set (see the notes on the WebKit driver).
  const childEnv = programEnvironment(dataDir, {
    unset: ['WEBKIT_DISABLE_DMABUF_RENDERER', 'WEBKIT_DISABLE_COMPOSITING_MODE'],
    env,
  });

  const port = await freePort();
  const url = `http://127.0.0.1:${port}`;
  const driverProcess = spawn(driverBinary, [`--port=${port}`, '--host=local'], {
    env: childEnv,
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  running.add(driverProcess.pid);
  const stdout = [];
  const stderr = [];
  const echo = process.env.QUORVEL_WEBDRIVER_ECHO === '1';
  collectLines(driverProcess.stdout, stdout, echo);
  collectLines(driverProcess.stderr, stderr, echo);

  let pid = null;
  let driver = null;
  const close = async () => {
    // The web engine's processes too, each by its id, before their files
    // are removed: ending the session ends the program, and an orphaned web
    // process may still be writing its shader cache.
    const family = pid ? descendantsOf(pid) : [];
    if (driver) {
      await withTimeout(driver.quit(), 10000, 'ending the session').catch(() => {});
      driver = null;
    }
    if (pid) {
      await endProcess(pid);
      running.delete(pid);
    }
    await endProcess(driverProcess.pid);
    running.delete(driverProcess.pid);
    for (const child of family) await endProcess(child, 1000);
    try {
      fs.rmSync(dataDir, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
    } catch (error) {
      // The web engine may still be writing its shader cache: a temporary
      // folder left behind is no failure of the checks.
      process.stderr.write(`could not remove ${dataDir}: ${error.message}\n`);
    }
  };

  try {
    await waitForDriver(url, driverProcess, EVENT_LIMIT_MS);
    const capabilities = new Capabilities({
      browserName,
      'webkitgtk:browserOptions': { binary: program, args },
    });
    const executor = new http.Executor(new http.HttpClient(url));
    const session = WebDriver.createSession(executor, capabilities);
    // A program that never starts the web engine leaves the request hanging.
    driver = await withTimeout(
      session.getSession().then(() => session),
      sessionTimeoutMs,
      'starting the program through WebKitWebDriver',
    );
    pid = findProgram(driverProcess.pid, program);
    if (!pid) throw new Error(`the program ${program} is not running under the driver`);
    running.add(pid);
  } catch (error) {
    // The session may still have been started: find the program anyway.
    pid = pid || findProgram(driverProcess.pid, program);
    driver = null;
    await close();
    const log = [...stdout, ...stderr].slice(-40).join('\n');
    throw new Error(`${error.message}\n--- program and driver output ---\n${log}`);
  }

  return {
    driver,
    pid,
    stdout,
    stderr,
    dataDir,
    // Waits until a line of standard output (or, with { stream: 'stderr' },
    // of standard error) matches `pattern`; answers the line.
    async waitForLine(pattern, { timeoutMs = EVENT_LIMIT_MS, stream = 'stdout' } = {}) {
      const lines = stream === 'stderr' ? stderr : stdout;
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        const line = lines.find((l) => pattern.test(l));
        if (line !== undefined) return line;
        if (Date.now() > deadline) {
          throw new Error(`no ${stream} line matches ${pattern} within ${timeoutMs} ms; got:\n${lines.join('\n')}`);
        }
        await sleep(25);
      }
    },
    close,
  };
}

// The program of a suite of checks: started by launchProgram before the
// suite's first check, with the script limit for a busy machine, and closed
// after its last, when `closed(app)` runs too. Answers {app, driver}, filled
// in before the first check.
//
//   const suite = programForSuite();
//   it('...', async () => { const { app, driver } = suite; ... });
export function programForSuite({ closed = null } = {}) {
  const suite = {};
  before(async () => {
    suite.app = await launchProgram();
    suite.driver = suite.app.driver;
    await suite.driver.manage().setTimeouts({ script: EVENT_LIMIT_MS, pageLoad: 10000 });
  });
  after(async () => {
    if (!suite.app) return;
    await suite.app.close();
    if (closed) closed(suite.app);
  });
  return suite;
}

// The program started by the driver: a child of the driver running the
// program's executable.
function findProgram(driverPid, program) {
  for (const child of descendantsOf(driverPid)) {
    if (parentOf(child) === driverPid && exeOf(child) === program) return child;
  }
  return null;
}

// ---- helpers for the checks ----

// Switches to each window handle in turn and answers [{handle, url}].
export async function listWindows(driver) {
  const result = [];
  for (const handle of await driver.getAllWindowHandles()) {
    await driver.switchTo().window(handle);
    result.push({ handle, url: await driver.getCurrentUrl() });
  }
  return result;
}

// Switches to the window whose page URL is `url`; answers its handle. A
// page still loading (the driver gives up on that one call after its
// page-load limit, as on a busy machine right after start-up) or a window
// the driver lists before its page can answer is asked again until the
// deadline.
export async function switchToPage(driver, url, timeoutMs = 2 * EVENT_LIMIT_MS) {
  const deadline = Date.now() + timeoutMs;
  let seen = [];
  for (;;) {
    try {
      seen = await listWindows(driver);
    } catch (error) {
      const driverError = error?.name === 'TimeoutError' || error?.name === 'WebDriverError'
        || error?.name === 'NoSuchWindowError';
      if (!driverError || Date.now() > deadline) throw error;
      await sleep(100);
      continue;
    }
    const hit = seen.find((w) => w.url === url);
    if (hit) {
      await driver.switchTo().window(hit.handle);
      return hit.handle;
    }
    if (Date.now() > deadline) {
      throw new Error(`no window shows ${url}; windows: ${seen.map((w) => w.url).join(', ')}`);
    }
    await sleep(100);
  }
}

// Calls the bridge from the current window's page. Answers {ok, value} or
// {ok: false, error} (the rejection text), never throws for a refusal.
export async function bridgeCall(driver, kind, name, args = {}) {
  return driver.executeAsyncScript(
    `const [kind, name, args, done] = arguments;
     const t = window.__QUORVEL_TRANSPORT__;
     if (!t) { done({ ok: false, error: 'no transport', missing: true }); return; }
     t[kind](name, args).then(
       (value) => done({ ok: true, value: value === undefined ? null : value }),
       (error) => done({ ok: false, error: String(error) }));`,
    kind,
    name,
    args,
  );
}

// Polls `probe` until it answers something truthy; answers that.
export async function eventually(probe, what, ms = EVENT_LIMIT_MS) {
  const deadline = Date.now() + ms;
  let last;
  for (;;) {
    last = await probe();
    if (last) return last;
    if (Date.now() > deadline) throw new Error(`${what}: not within ${ms} ms (last: ${JSON.stringify(last)})`);
    await sleep(100);
  }
}

// Waits two animation frames, so that a screenshot shows the current state.
// Bound by the session's script limit: set it to EVENT_LIMIT_MS (the first
// frames after start-up are slow on a busy machine).
export async function settleFrames(driver) {
  await driver.executeAsyncScript(
    'const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));',
  );
}

// Saves a screenshot of the current window as PNG; answers the file path.
export async function saveScreenshot(driver, file, timeoutMs = EVENT_LIMIT_MS) {
  await settleFrames(driver);
  const data = await withTimeout(driver.takeScreenshot(), timeoutMs, `screenshot ${path.basename(file)}`);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, Buffer.from(data, 'base64'));
  return file;
}

// Waits until the current window's main page has run its own start-up (the
// settings loaded and the sign-in state applied, or a step failed): the page
// marks its root element then. A check that changes the page's state waits
// for this first, or the start-up's later steps undo the change.
export async function waitForPageStart(driver, ms = EVENT_LIMIT_MS) {
  await eventually(
    () => driver.executeScript("return document.documentElement.dataset.started === 'true'"),
    'the main page started',
    ms,
  );
}
