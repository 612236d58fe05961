// The shell's figures, measured on a running program (run through
// scripts/measure-shell.sh, which provides the display and session bus):
//
//   1. start-up: process start to the main page's first command answered,
//      as the program reports it with QUORVEL_TRACE_STARTUP=1; several runs;
//   2. memory: the proportional set size of the program and all its
//      descendant processes (web, network processes) with every window
//      created and idle, and beside it their footprint: the distinct
//      physical pages they map, counted once however many of them map a
//      page. PSS moves with what other programs on the machine share (the
//      web engine's libraries); the footprint does not. Several runs, the
//      median;
//   3. the bridge round trip: sequential invoke('get_settings') calls timed
//      in the main page, through WebKitWebDriver;
//   4. the main page: first paint, the script's start-up to the first
//      rendered settings, and the scripts and style sheets it loads;
//   5. the first show of the fix-up window (its shortcut pressed through
//      XTest) and of the captions window (its page asks for it, as after a
//      dictation): from the request to the second frame the shown page
//      draws, through WebKitWebDriver.
//
// It prints a short report against the goals; it fails only when it cannot
// measure, never because of a figure.
//
// Both start from the path a user's start takes: the program without
// automation, only QUORVEL_TRACE_STARTUP set so that it reports the time.
//
//   node scripts/measure-shell.mjs /path/to/quorvel
//   node scripts/measure-shell.mjs --plain /path/to/quorvel   (1 and 2 only:
//        a build without automation, as scripts/run.sh makes it)
//   node scripts/measure-shell.mjs --compare /path/to/A /path/to/B
//        two plain builds side by side, alternating in every round: each
//        starts once with fresh data and cache folders (as after an
//        install) and once more with the folders that start left (warm);
//        start-up to the first command, footprint and total PSS of each,
//        medians over the rounds (QUORVEL_MEASURE_RUNS rounds)
//   QUORVEL_MEASURE_RUNS (5), QUORVEL_MEASURE_MEMORY_RUNS (3),
//   QUORVEL_MEASURE_IDLE_SECONDS (5), QUORVEL_MEASURE_CALLS (200) change the
//   amounts.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';

import {
  NO_OUTSIDE_NETWORK,
  descendantsOf,
  endProcess,
  launchProgram,
  switchToPage,
} from '../tests/webdriver/harness.mjs';

const compare = process.argv[2] === '--compare';
const plain = process.argv[2] === '--plain';
const binary = path.resolve(process.argv[plain || compare ? 3 : 2] || process.env.QUORVEL_BINARY || 'build/bench/quorvel');
const otherBinary = compare && process.argv[4] ? path.resolve(process.argv[4]) : null;
const runs = Number(process.env.QUORVEL_MEASURE_RUNS || 5);
const memoryRuns = Number(process.env.QUORVEL_MEASURE_MEMORY_RUNS || 3);
const idleSeconds = Number(process.env.QUORVEL_MEASURE_IDLE_SECONDS || 5);
const calls = Number(process.env.QUORVEL_MEASURE_CALLS || 200);

const GOAL_STARTUP_MS = 1000;
const GOAL_MEMORY_MB = 250;
const GOAL_ROUND_TRIP_MS = 5;

const TRACE_LINE = /^\[quorvel\] first command answered after (\d+(?:\.\d+)?) ms$/;

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const mid = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
}

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  const rank = Math.ceil((p / 100) * sorted.length) - 1;
  return sorted[Math.min(sorted.length - 1, Math.max(0, rank))];
}

const verdict = (met) => (met ? 'goal met' : 'GOAL MISSED');

function freshDataDir() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-measure-'));
  for (const sub of ['home', 'data', 'config', 'cache']) fs.mkdirSync(path.join(dir, sub));
  return dir;
}

function programEnv(dataDir, extra = {}) {
  const env = { ...process.env };
  delete env.WEBKIT_DISABLE_DMABUF_RENDERER;
  delete env.WEBKIT_DISABLE_COMPOSITING_MODE;
  return {
    ...env,
    HOME: path.join(dataDir, 'home'),
    XDG_DATA_HOME: path.join(dataDir, 'data'),
    XDG_CONFIG_HOME: path.join(dataDir, 'config'),
    XDG_CACHE_HOME: path.join(dataDir, 'cache'),
    NO_AT_BRIDGE: '1',
    ...NO_OUTSIDE_NETWORK,
    ...extra,
  };
}

// Starts the program on its own (no automation); answers {child, lines,
// exited, waitFor(pattern, ms)} over the lines of its standard error.
function startProgram(dataDir, extraEnv, program = binary) {
  const child = spawn(program, [], {
    env: programEnv(dataDir, extraEnv),
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  const lines = [];
  readline.createInterface({ input: child.stderr }).on('line', (line) => lines.push(line));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  return {
    child,
    lines,
    exited,
    async waitFor(pattern, ms) {
      const deadline = Date.now() + ms;
      for (;;) {
        const hit = lines.map((l) => pattern.exec(l)).find(Boolean);
        if (hit) return hit;
        if (child.exitCode !== null || child.signalCode !== null) {
          throw new Error(`the program ended (${child.exitCode ?? child.signalCode}); standard error:\n${lines.join('\n')}`);
        }
        if (Date.now() > deadline) {
          throw new Error(`no line matching ${pattern} within ${ms} ms; standard error:\n${lines.join('\n')}`);
        }
        await sleep(5);
      }
    },
  };
}

// Ends the program and every process it started, each by its id.
async function stopProgram(run) {
  const family = run.child.exitCode === null ? descendantsOf(run.child.pid) : [];
  await endProcess(run.child.pid);
  await run.exited;
  for (const pid of family) await endProcess(pid, 1000);
}

function pssKb(pid) {
  try {
    const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    const m = /^Pss:\s+(\d+) kB/m.exec(rollup);
    return m ? Number(m[1]) : null;
  } catch {
    return null;
  }
}

function commOf(pid) {
  try {
    return fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '?';
  }
}

async function measureStartup() {
  console.log(`-- start-up: process start to the main page's first command answered (${runs} runs)`);
  const dataDir = freshDataDir();
  const reported = [];
  const observed = [];
  try {
    for (let i = 0; i < runs; i++) {
      const t0 = process.hrtime.bigint();
      const run = startProgram(dataDir, { QUORVEL_TRACE_STARTUP: '1' });
      try {
        const m = await run.waitFor(TRACE_LINE, 30000);
        observed.push(Number(process.hrtime.bigint() - t0) / 1e6);
        reported.push(Number(m[1]));
      } finally {
        await stopProgram(run);
      }
    }
  } finally {
    fs.rmSync(dataDir, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
  }
  const med = median(reported);
  console.log(`   reported by the program (ms): ${reported.map((v) => v.toFixed(0)).join(', ')}`);
  console.log(`   seen from outside (ms):       ${observed.map((v) => v.toFixed(0)).join(', ')}`);
  console.log(`   median ${med.toFixed(0)} ms (goal < ${GOAL_STARTUP_MS} ms): ${verdict(med < GOAL_STARTUP_MS)}`);
  return med;
}

// The distinct physical pages mapped by `pids`, in kB: each page counted
// once, however many of the processes map it. Read from /proc/PID/pagemap
// over the mappings that hold pages (the frame numbers need root; without
// them the figure is not given). Swapped-out pages are left out.
function footprintKb(pids) {
  const frames = new Set();
  const pageKb = 4;
  const entry = Buffer.alloc(8 * 4096);
  for (const pid of pids) {
    let smaps;
    let fd;
    try {
      smaps = fs.readFileSync(`/proc/${pid}/smaps`, 'utf8');
      fd = fs.openSync(`/proc/${pid}/pagemap`, 'r');
    } catch {
      continue;
    }
    try {
      for (const m of smaps.matchAll(/^([0-9a-f]+)-([0-9a-f]+) [^\n]*\n(?:(?![0-9a-f]+-)[^\n]*\n)*?Rss:\s+(\d+) kB/gm)) {
        if (m[3] === '0') continue;
        const first = parseInt(m[1], 16) / 4096;
        const end = parseInt(m[2], 16) / 4096;
        for (let page = first; page < end; page += 4096) {
          const count = Math.min(4096, end - page);
          const read = fs.readSync(fd, entry, 0, count * 8, page * 8);
          for (let i = 0; i + 8 <= read; i += 8) {
            const high = entry.readUInt32LE(i + 4);
            if ((high & 0x80000000) === 0) continue; // not present
            const frame = entry.readUInt32LE(i) + (high & 0x7fffff) * 2 ** 32;
            if (frame === 0) return null; // no frame numbers without root
            frames.add(frame);
          }
        }
      }
    } catch {
      // the process ended meanwhile
    } finally {
      fs.closeSync(fd);
    }
  }
  return frames.size * pageKb;
}

// One memory sample: the program started as a user starts it, every window
// created, idle for the given time; PSS per process and the footprint.
async function memorySample() {
  const dataDir = freshDataDir();
  const run = startProgram(dataDir, { QUORVEL_TRACE_STARTUP: '1' });
  try {
    await run.waitFor(TRACE_LINE, 30000);
    await sleep(idleSeconds * 1000);
    const pids = [run.child.pid, ...descendantsOf(run.child.pid)];
    const rows = [];
    for (const pid of pids) {
      const kb = pssKb(pid);
      if (kb !== null) rows.push({ pid, name: commOf(pid), kb });
    }
    const totalKb = rows.reduce((sum, row) => sum + row.kb, 0);
    return { rows, totalMb: totalKb / 1024, footprint: footprintKb(pids) };
  } finally {
    await stopProgram(run);
    fs.rmSync(dataDir, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
  }
}

async function measureMemory() {
  console.log(`-- memory: every window created, idle for ${idleSeconds} s (${memoryRuns} runs)`);
  const samples = [];
  for (let i = 0; i < memoryRuns; i++) samples.push(await memorySample());
  const totals = samples.map((s) => s.totalMb);
  const med = median(totals);
  // The processes of the run whose total is nearest the median.
  const middle = samples.reduce((best, s) => (Math.abs(s.totalMb - med) < Math.abs(best.totalMb - med) ? s : best));
  for (const row of middle.rows) {
    console.log(`   ${row.name.padEnd(22)} pid ${String(row.pid).padEnd(8)} PSS ${(row.kb / 1024).toFixed(1).padStart(7)} MB`);
  }
  console.log(`   total PSS of each run (MB):   ${totals.map((v) => v.toFixed(1)).join(', ')}`);
  const footprints = samples.map((s) => s.footprint);
  if (footprints.every((f) => f !== null)) {
    const mb = footprints.map((f) => f / 1024);
    console.log(`   footprint of each run (MB):   ${mb.map((v) => v.toFixed(1)).join(', ')} (median ${median(mb).toFixed(1)} MB)`);
  } else {
    console.log('   footprint: not available (the page frame numbers need root)');
  }
  console.log(
    `   median total PSS ${med.toFixed(1)} MB in ${middle.rows.length} processes (goal <= ${GOAL_MEMORY_MB} MB): ${verdict(med <= GOAL_MEMORY_MB)}`,
  );
  return med;
}

async function measureRoundTrip() {
  console.log(`-- bridge round trip: ${calls} sequential invoke('get_settings') in the main page (WebKitWebDriver)`);
  const app = await launchProgram({ binary, env: { QUORVEL_TRACE_STARTUP: '1' } });
  try {
    const driver = app.driver;
    await driver.manage().setTimeouts({ script: 120000 });
    await switchToPage(driver, 'quorvel://localhost/index.html');
    const result = await driver.executeAsyncScript(
      `const [count, done] = arguments;
       const t = window.__QUORVEL_TRANSPORT__;
       (async () => {
         await t.invoke('get_settings'); // warm-up, not counted
         const times = [];
         const first = performance.now();
         for (let i = 0; i < count; i++) {
           const start = performance.now();
           await t.invoke('get_settings');
           times.push(performance.now() - start);
         }
         return { times, total: performance.now() - first };
       })().then(done, (error) => done({ error: String(error) }));`,
      calls,
    );
    if (!result || !Array.isArray(result.times)) {
      throw new Error(`the page could not call the bridge: ${JSON.stringify(result)}`);
    }
    // The engine's clock is coarse (whole milliseconds here): the mean over
    // the whole run is the finer figure.
    const { times, total } = result;
    const med = median(times);
    const p95 = percentile(times, 95);
    console.log(
      `   median ${med.toFixed(2)} ms, p95 ${p95.toFixed(2)} ms, max ${Math.max(...times).toFixed(2)} ms, mean ${(total / times.length).toFixed(3)} ms (goal: median < ${GOAL_ROUND_TRIP_MS} ms): ${verdict(med < GOAL_ROUND_TRIP_MS)}`,
    );
    return med;
  } finally {
    await app.close();
  }
}

// The scripts and style sheets the main page loads: the ones index.html
// names, and every module they import, as files of ui/.
function servedMainPage() {
  const uiRoot = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../ui');
  const html = fs.readFileSync(path.join(uiRoot, 'index.html'), 'utf8');
  const seen = new Set();
  const queue = [...html.matchAll(/(?:src|href)="(\/assets\/[^"]+\.(?:js|css))"/g)].map((m) => path.join(uiRoot, m[1]));
  let scripts = 0;
  let styles = 0;
  while (queue.length > 0) {
    const file = queue.shift();
    if (seen.has(file) || !fs.existsSync(file)) continue;
    seen.add(file);
    const text = fs.readFileSync(file, 'utf8');
    if (file.endsWith('.css')) {
      styles += Buffer.byteLength(text);
      continue;
    }
    scripts += Buffer.byteLength(text);
    for (const m of text.matchAll(/(?:import|export)\s[^'"]*?from\s*['"](\.{1,2}\/[^'"]+)['"]|import\s*['"](\.{1,2}\/[^'"]+)['"]/g)) {
      queue.push(path.resolve(path.dirname(file), m[1] ?? m[2]));
    }
  }
  return { scripts, styles, files: seen.size };
}

// The main page in the real program: its first paint, its script's
// start-up to the first rendered settings (the page's own performance
// marks), and the size of the scripts and style sheets it loads, as served
// (uncompressed).
async function measureMainPage() {
  console.log('-- the main page: first paint, script start-up, served script and style size');
  const app = await launchProgram({ binary });
  try {
    const driver = app.driver;
    await driver.manage().setTimeouts({ script: 30000 });
    await switchToPage(driver, 'quorvel://localhost/index.html');
    const figures = await driver.executeAsyncScript(
      `const done = arguments[0];
       const read = () => {
         const mark = (name) => performance.getEntriesByName(name, 'mark')[0]?.startTime ?? null;
         const rendered = mark('quorvel:settings-rendered');
         if (rendered === null) { setTimeout(read, 50); return; }
         const paint = Object.fromEntries(performance.getEntriesByType('paint').map((e) => [e.name, e.startTime]));
         done({ paint, start: mark('quorvel:script-start'), rendered });
       };
       read();`,
    );
    const paint = figures.paint['first-contentful-paint'] ?? figures.paint['first-paint'];
    console.log(
      `   first paint: ${paint === undefined ? 'not reported by the engine' : `${paint.toFixed(0)} ms after navigation start`}`,
    );
    console.log(
      `   script start-up to the first rendered settings: ${(figures.rendered - figures.start).toFixed(1)} ms (script started ${figures.start.toFixed(0)} ms, settings rendered ${figures.rendered.toFixed(0)} ms after navigation start)`,
    );
    const { scripts, styles, files } = servedMainPage();
    console.log(
      `   served: scripts ${(scripts / 1024).toFixed(1)} KiB, style sheets ${(styles / 1024).toFixed(1)} KiB (${files} files, uncompressed, the generated fonts.css and links.js aside)`,
    );
  } finally {
    await app.close();
  }
}

// Arms the current page: the wall-clock time of the second frame it draws
// once it is visible goes to window.__shownAt.
const ARM_FIRST_SHOW = `
  window.__shownAt = null;
  const shown = () => {
    if (document.visibilityState !== 'visible' || window.__shownAt !== null) return;
    requestAnimationFrame(() => requestAnimationFrame(() => {
      window.__shownAt = performance.timeOrigin + performance.now();
    }));
  };
  document.addEventListener('visibilitychange', shown);
  return document.visibilityState;`;

async function shownAt(driver, page) {
  const deadline = Date.now() + 30000;
  for (;;) {
    await switchToPage(driver, page);
    const at = await driver.executeScript('return window.__shownAt');
    if (at !== null) return at;
    if (Date.now() > deadline) throw new Error(`${page} was not shown within 30 s`);
    await sleep(20);
  }
}

async function measureFirstShow() {
  console.log('-- first show: request to the second frame the shown page draws (WebKitWebDriver)');
  const app = await launchProgram({ binary });
  try {
    const driver = app.driver;
    await driver.manage().setTimeouts({ script: 30000 });
    await app.waitForLine(/^\[quorvel\] Global shortcuts registered successfully/, { timeoutMs: 30000 });
    await switchToPage(driver, 'quorvel://localhost/index.html');

    // The fix-up window: its shortcut, with nothing selected.
    await switchToPage(driver, 'quorvel://localhost/src/fixup.html');
    const fixupState = await driver.executeScript(ARM_FIRST_SHOW);
    await switchToPage(driver, 'quorvel://localhost/index.html');
    const pressed = Date.now();
    execFileSync('xdotool', ['key', 'ctrl+shift+semicolon'], { timeout: 30000 });
    const fixupMs = (await shownAt(driver, 'quorvel://localhost/src/fixup.html')) - pressed;

    // The captions window: its page shows it.
    await switchToPage(driver, 'quorvel://localhost/src/captions.html');
    const captionsState = await driver.executeScript(ARM_FIRST_SHOW);
    const asked = await driver.executeAsyncScript(
      `const done = arguments[0];
       import('/assets/window.js').then((m) => {
         const at = performance.timeOrigin + performance.now();
         m.getCurrentWindow().show();
         done(at);
       }, (error) => done(String(error)));`,
    );
    if (typeof asked !== 'number') throw new Error(`the captions page could not ask for its window: ${asked}`);
    const captionsMs = (await shownAt(driver, 'quorvel://localhost/src/captions.html')) - asked;
    console.log(`   fix-up window (shortcut pressed; hidden before: ${fixupState === 'hidden'}): ${fixupMs.toFixed(0)} ms`);
    console.log(`   captions window (page asked; hidden before: ${captionsState === 'hidden'}): ${captionsMs.toFixed(0)} ms`);
  } finally {
    await app.close();
  }
}

// One start of `program` in `dataDir`: the first command's time as the
// program reports it, then, after the idle time, the footprint and the
// total PSS of the program and its descendants.
async function startAndSample(program, dataDir) {
  const run = startProgram(dataDir, { QUORVEL_TRACE_STARTUP: '1' }, program);
  try {
    const m = await run.waitFor(TRACE_LINE, 60000);
    await sleep(idleSeconds * 1000);
    const pids = [run.child.pid, ...descendantsOf(run.child.pid)];
    const totalKb = pids.map(pssKb).reduce((sum, kb) => sum + (kb ?? 0), 0);
    const footprint = footprintKb(pids);
    return { firstMs: Number(m[1]), pssMb: totalKb / 1024, footprintMb: footprint === null ? null : footprint / 1024 };
  } finally {
    await stopProgram(run);
  }
}

async function compareBuilds() {
  const programs = [binary, otherBinary];
  const names = ['A', 'B'];
  programs.forEach((p, i) => console.log(`   ${names[i]}: ${p}`));
  console.log(`-- side by side: ${runs} rounds, alternating; fresh folders, then warm; idle ${idleSeconds} s before the memory is read`);
  const results = programs.map(() => ({ fresh: [], warm: [] }));
  for (let round = 0; round < runs; round++) {
    // Each round swaps which build goes first.
    const order = round % 2 === 0 ? [0, 1] : [1, 0];
    for (const i of order) {
      const dataDir = freshDataDir();
      try {
        for (const kind of ['fresh', 'warm']) {
          const sample = await startAndSample(programs[i], dataDir);
          results[i][kind].push(sample);
          console.log(
            `   round ${round + 1} ${names[i]} ${kind.padEnd(5)} first command ${sample.firstMs.toFixed(0).padStart(5)} ms, footprint ${sample.footprintMb?.toFixed(1) ?? '?'} MB, PSS ${sample.pssMb.toFixed(1)} MB`,
          );
        }
      } finally {
        fs.rmSync(dataDir, { recursive: true, force: true, maxRetries: 20, retryDelay: 100 });
      }
    }
  }
  console.log('-- medians');
  console.log('   build  folders  first command  footprint  total PSS');
  for (const [i, name] of names.entries()) {
    for (const kind of ['fresh', 'warm']) {
      const samples = results[i][kind];
      const footprints = samples.map((s) => s.footprintMb).filter((v) => v !== null);
      console.log(
        `   ${name.padEnd(6)} ${kind.padEnd(8)} ${median(samples.map((s) => s.firstMs)).toFixed(0).padStart(10)} ms ${
          footprints.length ? median(footprints).toFixed(1).padStart(7) : '      ?'
        } MB ${median(samples.map((s) => s.pssMb)).toFixed(1).padStart(7)} MB`,
      );
    }
  }
}

async function main() {
  if (compare) {
    for (const p of [binary, otherBinary]) {
      if (!p || !fs.existsSync(p)) {
        console.error(`measure-shell: no program at ${p}`);
        process.exit(2);
      }
    }
    try {
      await compareBuilds();
    } catch (error) {
      console.log(`   could not measure: ${error.message}`);
      process.exit(1);
    }
    process.exit(0);
  }
  if (!fs.existsSync(binary)) {
    console.error(`measure-shell: no program at ${binary}`);
    process.exit(2);
  }
  console.log(`== shell measurement of ${binary}${plain ? ' (a plain build: start-up and memory only)' : ''}`);
  let failed = false;
  const steps = plain ? [measureStartup, measureMemory] : [measureStartup, measureMemory, measureRoundTrip, measureMainPage, measureFirstShow];
  for (const step of steps) {
    try {
      await step();
    } catch (error) {
      failed = true;
      console.log(`   could not measure: ${error.message}`);
    }
  }
  process.exit(failed ? 1 : 0);
}

await main();
