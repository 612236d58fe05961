// The overlay button on screen through whole dictations of the real program:
// push-to-talk held through XTest while speech plays into the virtual
// microphone "fakemic", a transcription service of the test's own on
// 127.0.0.1, the pointer away from the button and the main window's light
// page behind it, where a stale red pixel would show. The screen under the
// overlay window shows the recording look while the key is held; once the
// dictation is over it comes to rest showing what a freshly loaded page at
// rest shows there, each time, without the pointer passing over the button.
// Until then the driver stays off the overlay page.
//
// The same program started as users start it (the plain build's web-engine
// switches, painting without the GPU, no driver), on the session's display
// and on one without GLX: the recording look holds still while recording
// (it does not build up), and after toggle, push-to-talk and overlay-click
// dictations the screen under the button shows the idle look again within
// one second of the recorder's Ready, read from the X server (on a machine
// whose cores are all busy, with room in proportion to the load).
//
// Crops of the screen go to webdriver-shots/ next to the program
// (QUORVEL_SHOTS_DIR), four times enlarged.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import {
  APP_ORIGIN,
  descendantsOf,
  endProcess,
  EVENT_LIMIT_MS,
  eventually,
  findOnPath,
  launchProgram,
  skipReason,
  SUITE_LIMIT_MS,
  switchToPage,
} from './harness.mjs';
import {
  makeSpeech,
  SERVICE_IDLE_MS,
  speak,
  startPlainProgram,
  startTranscriptionService,
  TOOLS_DIR,
  withSettings,
  xdotool as xdo,
} from './desktop.mjs';
import { judgeFrames, saveStrip, startBurst } from './frames.mjs';
import { screenSize, shapeExtents, startXServer, windowShaped, windowsOfProcess } from './x11.mjs';

function missingTool() {
  if (!process.env.PULSE_SERVER) return 'no virtual microphone (PULSE_SERVER is not set)';
  for (const tool of ['xdotool', 'espeak-ng', 'paplay', 'import', 'convert', 'xwininfo', 'xcompmgr', 'xsetroot']) {
    if (!findOnPath(tool)) return `${tool} is not installed`;
  }
  if (!fs.existsSync(path.join(TOOLS_DIR, 'screen_frames'))) return `no screen_frames in ${TOOLS_DIR} (tests/tools)`;
  return false;
}
function skipOrFail() {
  const reason = skipReason() || missingTool();
  if (reason && process.env.QUORVEL_REQUIRE_DISPLAY === '1' && process.env.QUORVEL_REQUIRE_AUDIO === '1') {
    throw new Error(`cannot run the overlay checks: ${reason}`);
  }
  return reason;
}
const skip = skipOrFail();
const shotsDir =
  process.env.QUORVEL_SHOTS_DIR ||
  (process.env.QUORVEL_BINARY ? path.join(path.dirname(process.env.QUORVEL_BINARY), 'webdriver-shots') : '');

const MAIN = `${APP_ORIGIN}/index.html`;
const OVERLAY = `${APP_ORIGIN}/src/overlay.html`;
const SIZE = 48;
// Speech of about six seconds: the recording outlasts the first round of the
// paper feed.
const SPOKEN =
  'the overlay goes back to rest after every dictation, and nothing of the red glow stays on the screen once the text is written';

function xdotool(...args) {
  execFileSync('xdotool', args, { stdio: ['ignore', 'pipe', 'pipe'], timeout: EVENT_LIMIT_MS });
}

// The screen under the overlay window: SIZE × SIZE pixels, [r, g, b] each,
// row by row.
function overlayPixels(window) {
  const raw = execFileSync(
    'import',
    ['-window', 'root', '-crop', `${SIZE}x${SIZE}+${window.x}+${window.y}`, '+repage', '-depth', '8', 'rgb:-'],
    { timeout: EVENT_LIMIT_MS, maxBuffer: 1 << 20 },
  );
  const pixels = [];
  for (let i = 0; i + 2 < raw.length; i += 3) pixels.push([raw[i], raw[i + 1], raw[i + 2]]);
  return pixels;
}

function saveCrop(window, name) {
  fs.mkdirSync(shotsDir, { recursive: true });
  const file = path.join(shotsDir, name);
  const crop = ['-window', 'root', '-crop', `${SIZE}x${SIZE}+${window.x}+${window.y}`, '+repage', file];
  execFileSync('import', crop, { timeout: EVENT_LIMIT_MS });
  execFileSync('convert', [file, '-scale', '400%', file], { timeout: EVENT_LIMIT_MS });
}

// Pixels of the accent red's strokes and glow: red well above green and blue
// (the lavender, the brass and the desktop behind have nothing like it).
const reddish = (pixels) => pixels.filter(([r, g, b]) => r - g > 40 && r - b > 40).length;

// Pixels of the brass of the transcribing look.
const brassy = (pixels) => pixels.filter(([r, g, b]) => r - b > 60 && g - b > 40).length;

// The screen under the overlay once it has stopped changing: the same
// picture in every read for a whole second, longer than any of the button's
// transitions (a starved machine may paint the same frame twice in a row in
// the middle of one).
async function steadyPixels(window, what) {
  let since = Date.now();
  let last = overlayPixels(window);
  return eventually(() => {
    const now = overlayPixels(window);
    if (largestDifference(last, now) !== 0) {
      last = now;
      since = Date.now();
      return false;
    }
    return Date.now() - since >= 1000 && now;
  }, what);
}

// The largest difference of one colour channel between two crops.
function largestDifference(a, b) {
  let most = 0;
  for (let i = 0; i < a.length; i += 1) {
    for (let c = 0; c < 3; c += 1) most = Math.max(most, Math.abs(a[i][c] - b[i][c]));
  }
  return most;
}

describe('the overlay button on screen', { skip, timeout: SUITE_LIMIT_MS }, () => {
  let app;
  let server;
  let speech;
  let work;

  before(async () => {
    work = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-overlay-'));
    speech = path.join(work, 'speech.wav');
    execFileSync('espeak-ng', ['-w', speech, SPOKEN]);
    server = http.createServer((req, res) => {
      req.resume();
      req.on('end', () => {
        const body = JSON.stringify({ transcript: SPOKEN });
        res.writeHead(200, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
        res.end(body);
      });
    });
    server.keepAliveTimeout = SERVICE_IDLE_MS;
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    app = await launchProgram({
      env: { QUORVEL_RELAY_URL: `http://127.0.0.1:${server.address().port}/transcribe` },
      prepare(dir) {
        const dataDir = path.join(dir, 'com.quorvel.app');
        fs.mkdirSync(dataDir, { recursive: true });
        fs.writeFileSync(
          path.join(dataDir, 'config.json'),
          JSON.stringify({ microphone: 'fakemic', pushToTalkHotkey: 'CmdOrCtrl+Alt+KeyP' }),
        );
      },
    });
    await app.waitForLine(/^\[quorvel\] Global shortcuts registered successfully/, { timeoutMs: EVENT_LIMIT_MS });
    await app.waitForLine(/^\[quorvel\] Audio prewarmed/, { timeoutMs: EVENT_LIMIT_MS });
  });

  after(async () => {
    await app?.close();
    await new Promise((resolve) => (server ? server.close(resolve) : resolve()));
    if (work) fs.rmSync(work, { recursive: true, force: true });
  });

  it('shows the idle look again after every push-to-talk dictation, the pointer elsewhere', async () => {
    const overlay = await eventually(
      () => windowsOfProcess(app.pid).find((w) => w.mapped && w.width === SIZE && w.height === SIZE),
      'the overlay window on screen',
    );
    await eventually(
      () => windowsOfProcess(app.pid).some((w) => w.mapped && w.title === 'quorvel'),
      'the main window on screen behind the button',
    );
    xdotool('mousemove', String(overlay.x + 200), String(Math.max(0, overlay.y - 300)));
    // The driver stays off the overlay page until the button has been looked
    // at: nothing but the program draws there.
    // The idle look: the lavender typewriter drawn.
    await eventually(() => {
      const drawn = overlayPixels(overlay).filter(([r, g, b]) => b - g > 15 && r - g > 5 && r < 200).length > 20;
      return drawn;
    }, 'the overlay button drawn at rest');
    saveCrop(overlay, 'overlay-screen-idle.png');

    for (let round = 1; round <= 3; round += 1) {
      const mark = { out: app.stdout.length, err: app.stderr.length };
      const since = () => [...app.stdout.slice(mark.out), ...app.stderr.slice(mark.err)];
      xdotool('keydown', 'ctrl', 'alt', 'p');
      try {
        await eventually(() => since().some((l) => l.startsWith('[quorvel] Recording started')), 'recording started');
        await eventually(() => reddish(overlayPixels(overlay)) > 20, `round ${round}: the recording look on screen`);
        if (round === 1) saveCrop(overlay, 'overlay-screen-recording.png');
        execFileSync('paplay', ['-d', 'vsink', speech], { timeout: EVENT_LIMIT_MS });
      } finally {
        xdotool('keyup', 'p', 'alt', 'ctrl');
      }
      // Ready again before the transcription (or its error) is logged.
      await eventually(
        () => since().some((l) => l.startsWith('[quorvel] Transcription: ') || l.startsWith('[quorvel] Transcription error: ')),
        `round ${round}: the dictation ended`,
      ).catch((error) => {
        throw new Error(`${error.message}\n--- program output since the keys went down ---\n${since().slice(-40).join('\n')}`);
      });
      // The picture at rest: neither red nor brass, and no longer changing.
      const shown = await eventually(async () => {
        const steady = await steadyPixels(overlay, `round ${round}: the button after the dictation steady on screen`);
        return reddish(steady) === 0 && brassy(steady) === 0 && steady;
      }, `round ${round}: the button at rest on screen`);
      saveCrop(overlay, `overlay-screen-after-${round}.png`);
      // What a freshly loaded page at rest draws there, against the same
      // background.
      await switchToPage(app.driver, OVERLAY);
      await app.driver.navigate().refresh();
      await app.driver.executeAsyncScript(
        `const done = arguments[0];
         const loaded = () => document.readyState === 'complete' && document.getElementById('mic');
         const wait = () => (loaded() ? requestAnimationFrame(() => requestAnimationFrame(() => done(true))) : setTimeout(wait, 50));
         wait();`,
      );
      const fresh = await steadyPixels(overlay, `round ${round}: the reloaded button on screen`);
      await switchToPage(app.driver, MAIN);
      const diff = largestDifference(shown, fresh);
      if (diff > 6) saveCrop(overlay, `overlay-screen-after-${round}-reloaded.png`);
      assert.ok(diff <= 6, `round ${round}: the button after the dictation differs from one at rest by ${diff} (red pixels: ${reddish(shown)})`);
    }
  });
});

// The recorder back in Ready, seen from outside: the toggle and push-to-talk
// lines are written after it; an overlay click writes nothing, so there the
// service's answer counts, which comes before it.
const READY_TO_IDLE_MS = 1000;

// The bound with room for the load: on a machine whose cores are all busy
// (a load average above the number of cores) every program paints later, in
// proportion, up to five times the bound.
const boundNow = () => READY_TO_IDLE_MS * Math.min(5, Math.max(1, os.loadavg()[0] / os.cpus().length));
// How long a click on the button may take to show the recording look before
// it counts as refused (the button takes no click while the last dictation
// is transcribed): 3 s, with room for the load, so that a slow start is not
// clicked again (and stopped).
const clickBoundNow = () => 3000 * Math.min(5, Math.max(1, os.loadavg()[0] / os.cpus().length));

// The plain program on the current display, with the virtual microphone
// and push-to-talk on Ctrl+Alt+P, once its shortcuts are registered, its
// microphone open, its main page up (the start-up trace tells when: a
// picture at rest is taken after that) and its overlay window on screen.
// What it started is stopped again when it fails.
async function startPlainOverlay(prefix) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  let service;
  let program;
  try {
    const speech = makeSpeech(work, SPOKEN);
    service = await startTranscriptionService(SPOKEN);
    program = await startPlainProgram({
      env: { QUORVEL_RELAY_URL: service.url, QUORVEL_TRACE_STARTUP: '1', DISPLAY: process.env.DISPLAY },
      prepare: withSettings({ microphone: 'fakemic', pushToTalkHotkey: 'CmdOrCtrl+Alt+KeyP' }),
    });
    const start = { out: 0, err: 0 };
    await program.lineSince(start, /^\[quorvel\] Global shortcuts registered successfully/, 'the shortcuts registered');
    await program.lineSince(start, /^\[quorvel\] Audio prewarmed/, 'the microphone opened');
    await program.lineSince(start, /^\[quorvel\] first command answered after/, 'the main page up');
    const overlay = await eventually(
      () => windowsOfProcess(program.pid).find((w) => w.mapped && w.width === SIZE && w.height === SIZE),
      'the overlay window on screen',
    );
    return { work, speech, service, program, overlay };
  } catch (error) {
    await program?.close();
    await service?.close();
    fs.rmSync(work, { recursive: true, force: true });
    throw error;
  }
}

// The displays the plain program's overlay is checked on: the test
// session's (GLX and a compositor), and one without GLX or compositor, as
// remote X and many remote-desktop servers are, where the web engine paints
// without GL whatever it is asked.
const displays = [
  { name: 'the session display (GLX, compositor)', own: null },
  { name: 'a display without GLX', own: { glx: false } },
];

for (const where of displays) {
  describe(`the overlay button on screen in the plain build configuration, on ${where.name}`, { skip, timeout: SUITE_LIMIT_MS }, () => {
    let program;
    let service;
    let speech;
    let work;
    let overlay;
    let server;
    let sessionDisplay;

    before(async () => {
      if (where.own) {
        server = await startXServer(where.own);
        assert.equal(server.hasGlx, where.own.glx, `GLX on ${server.display}`);
        // Every X client of this suite (the program, xdotool, import) uses it.
        sessionDisplay = process.env.DISPLAY;
        process.env.DISPLAY = server.display;
      }
      ({ work, speech, service, program, overlay } = await startPlainOverlay('quorvel-overlay-plain-'));
    });

    after(async () => {
      await program?.close();
      await service?.close();
      if (work) fs.rmSync(work, { recursive: true, force: true });
      if (sessionDisplay !== undefined) process.env.DISPLAY = sessionDisplay;
      await server?.close();
    });

    const shot = (name) => `overlay-plain-${where.own ? 'no-glx' : 'session'}-${name}.png`;
    const away = () => xdo('mousemove', String(overlay.x + 200), String(Math.max(0, overlay.y - 300)));
    const clickButton = () => {
      xdo('mousemove', String(overlay.x + SIZE / 2), String(overlay.y + SIZE / 2));
      xdo('click', '1');
      away();
    };
    // When a line matching `pattern` first shows after `mark`.
    const lineSeenAt = async (mark, pattern, what) => {
      await program.lineSince(mark, pattern, what);
      return Date.now();
    };

    // Each kind: how it starts and stops a dictation; `stop` answers the time
    // the recorder is known to be back in Ready (or just before it).
    const kinds = {
      toggle: {
        async start(mark) {
          xdo('key', '--delay', '60', 'ctrl+shift+space');
          await program.lineSince(mark, /^\[quorvel\] Toggle result: recording$/, 'the toggle recording');
        },
        async stop(mark) {
          xdo('key', '--delay', '60', 'ctrl+shift+space');
          return lineSeenAt(mark, /^\[quorvel\] Toggle result: (?!recording$)/, 'the toggle result');
        },
      },
      'push-to-talk': {
        async start(mark) {
          xdo('keydown', 'ctrl', 'alt', 'p');
          await program.lineSince(mark, /^\[quorvel\] Recording started/, 'recording started');
        },
        async stop(mark) {
          xdo('keyup', 'p', 'alt', 'ctrl');
          return lineSeenAt(mark, /^\[quorvel\] Transcription: /, 'the transcription');
        },
      },
      'overlay click': {
        // The button takes no click while the last dictation is still being
        // transcribed (nothing in the log tells when it is over): a click that
        // started nothing is made again.
        async start() {
          await eventually(async () => {
            clickButton();
            const started = await eventually(() => reddish(overlayPixels(overlay)) > 20, 'the recording look', clickBoundNow()).catch(
              () => false,
            );
            return started;
          }, 'the recording look after a click');
        },
        async stop() {
          const answered = service.answeredAt.length;
          clickButton();
          await eventually(() => service.answeredAt.length > answered, 'the answer of the transcription service');
          return service.answeredAt[answered];
        },
      },
    };

    it('shows the idle look within one second of Ready after toggle, push-to-talk and overlay-click dictations, and no blob while recording', async () => {
      away();
      await eventually(
        () => overlayPixels(overlay).filter(([r, g, b]) => b - g > 15 && r - g > 5 && r < 200).length > 20,
        'the overlay button drawn at rest',
      );
      const rest = await steadyPixels(overlay, 'the button at rest before any dictation');
      saveCrop(overlay, shot('idle'));
      // The first change of look after start lays out the recording look
      // once: one dictation first, whose return to rest is only waited for.
      // While it records, the look holds still: what a few seconds of
      // recording show is what its first second showed (a look that builds
      // up frame by frame grows into a blob instead).
      {
        const mark = program.mark();
        await kinds['push-to-talk'].start(mark);
        const early = await eventually(async () => {
          const steady = await steadyPixels(overlay, 'the recording look steady on screen');
          return reddish(steady) > 20 && steady;
        }, 'the first recording look on screen');
        saveCrop(overlay, shot('recording'));
        speak(speech);
        const late = overlayPixels(overlay);
        saveCrop(overlay, shot('recording-later'));
        assert.ok(
          largestDifference(early, late) <= 6,
          `the recording look changed by ${largestDifference(early, late)} while recording (red pixels ${reddish(early)}, then ${reddish(late)})`,
        );
        await kinds['push-to-talk'].stop(mark);
        await eventually(() => largestDifference(overlayPixels(overlay), rest) <= 6, 'the button at rest after the first dictation');
      }
      const counts = {};
      for (const [name, kind] of Object.entries(kinds)) {
        counts[name] = { ran: 0, idleInTime: 0, boundsMs: [], delaysMs: [] };
        for (let round = 1; round <= 2; round += 1) {
          const mark = program.mark();
          await kind.start(mark);
          await eventually(() => reddish(overlayPixels(overlay)) > 20, `${name} ${round}: the recording look on screen`);
          speak(speech);
          const ready = await kind.stop(mark);
          counts[name].ran += 1;
          // Read the screen until the idle look shows (the picture at rest,
          // within the error of a repaint) or the event limit has passed. A
          // read takes about 0.2 s itself: the time counted is when the read
          // that showed it began.
          let idleAt = null;
          let bound = boundNow();
          while (idleAt === null && Date.now() <= ready + EVENT_LIMIT_MS) {
            const readAt = Date.now();
            bound = Math.max(bound, boundNow());
            if (largestDifference(overlayPixels(overlay), rest) <= 6) idleAt = readAt;
          }
          counts[name].boundsMs.push(Math.round(bound));
          if (idleAt === null) {
            saveCrop(overlay, shot(`${name.replace(' ', '-')}-${round}`));
            continue;
          }
          counts[name].delaysMs.push(idleAt - ready);
          if (idleAt - ready <= bound) counts[name].idleInTime += 1;
        }
      }
      process.stderr.write(`overlay, plain configuration, ${where.name}: ${JSON.stringify(counts)}\n`);
      for (const [name, { ran, idleInTime, boundsMs }] of Object.entries(counts)) {
        assert.equal(
          idleInTime,
          ran,
          `${name}: ${idleInTime} of ${ran} dictations showed the idle look within ${READY_TO_IDLE_MS} ms of Ready ` +
            `(with the room for the load: ${boundsMs.join(', ')} ms)`,
        );
      }
    });
  });
}

// ---- Under the pointer, through dictations, and without a compositor ----
//
// The plain program again, on the session's display (GLX and a compositor)
// and on one of the check's own without GLX and without a compositor, where
// a transparent window's clear parts show black.
//
// - The pointer resting anywhere on the button, its edge columns and rows
//   among them, costs the program and its web processes what the pointer
//   away from it costs, in CPU ticks over 10 s (on the display of the
//   check's own).
// - Screenshots every ~20 ms (tests/tools/screen_frames) while the pointer
//   comes onto the button and leaves it and while dictations start and stop
//   (by shortcut and by clicks on the button): every look shows in its
//   place, never moved by a pixel, and the button never vanishes for more
//   than one frame.
// - Without a compositor the button shows no black square (the window is
//   the disc inscribed in it), a dictation's end shows no black bar (the
//   captions window is the card it shows, with its text), and the shape
//   goes while a compositor runs and comes back when it stops.
const PLACES = {
  away: null,
  middle: [SIZE / 2, SIZE / 2],
  'left column': [0, SIZE / 2],
  'right column': [SIZE - 1, SIZE / 2],
  'top row': [SIZE / 2, 0],
  'bottom row': [SIZE / 2, SIZE - 1],
};
// More than what the pointer away costs, in ticks per 10 s, that still
// counts as the same (the main page's own work comes and goes).
const TICKS_ROOM = 40;
const AT_REST_TICKS = 150;

// CPU time used so far by process `pid` and every process under it, in
// clock ticks.
function cpuTicks(pid) {
  let sum = 0;
  for (const p of [pid, ...descendantsOf(pid)]) {
    try {
      const fields = fs.readFileSync(`/proc/${p}/stat`, 'utf8').split(') ')[1].split(' ');
      sum += Number(fields[11]) + Number(fields[12]);
    } catch {
      // ended meanwhile
    }
  }
  return sum;
}

// Pixels of the button's glyph in any of its looks (lavender, accent red,
// brass), in raw RGB.
function glyphPixels(raw) {
  let count = 0;
  for (let i = 0; i + 2 < raw.length; i += 3) {
    const [r, g, b] = [raw[i], raw[i + 1], raw[i + 2]];
    if ((b - g > 15 && r - g > 5 && r < 200) || (r - g > 40 && r - b > 40) || (r - b > 60 && g - b > 40)) count += 1;
  }
  return count;
}

const dark = ([r, g, b]) => r < 30 && g < 30 && b < 30;

const steadyDisplays = [
  { name: 'the session display (GLX, compositor)', own: null },
  { name: 'a display without GLX or compositor', own: { glx: false } },
];

for (const where of steadyDisplays) {
  describe(`the overlay button steady under the pointer and through dictations, on ${where.name}`, { skip, timeout: SUITE_LIMIT_MS }, () => {
    let program;
    let service;
    let speech;
    let work;
    let overlay;
    let server;
    let sessionDisplay;

    before(async () => {
      if (where.own) {
        server = await startXServer(where.own);
        sessionDisplay = process.env.DISPLAY;
        process.env.DISPLAY = server.display;
      }
      ({ work, speech, service, program, overlay } = await startPlainOverlay('quorvel-overlay-steady-'));
    });

    after(async () => {
      await program?.close();
      await service?.close();
      if (work) fs.rmSync(work, { recursive: true, force: true });
      if (sessionDisplay !== undefined) process.env.DISPLAY = sessionDisplay;
      await server?.close();
    });

    const shot = (name) => `overlay-steady-${where.own ? 'no-compositor' : 'session'}-${name}.png`;
    const away = () => xdo('mousemove', String(overlay.x + 200), String(Math.max(0, overlay.y - 300)));
    const moveTo = ([dx, dy]) => xdo('mousemove', String(overlay.x + dx), String(overlay.y + dy));

    // The edge loop of a resize under the pointer does not depend on the
    // display: checked once, where it is cheapest to tell.
    it('costs as little with the pointer resting anywhere on the button as with the pointer away', { skip: !where.own }, async () => {
      const ticks = {};
      for (const [name, place] of Object.entries(PLACES)) {
        // Onto the place from outside the window, as a hand comes.
        away();
        await steadyPixels(overlay, `${name}: the button at rest with the pointer away`);
        if (place) moveTo(place);
        await steadyPixels(overlay, `${name}: the button steady with the pointer there`);
        const before = cpuTicks(program.pid);
        await new Promise((resolve) => setTimeout(resolve, 10000));
        ticks[name] = cpuTicks(program.pid) - before;
      }
      away();
      process.stderr.write(`overlay, CPU ticks per 10 s, ${where.name}: ${JSON.stringify(ticks)}\n`);
      // At rest nothing is drawn or asked of the page: a few ticks (a
      // repaint that fed itself would cost a core, ~1000).
      assert.ok(ticks.away <= AT_REST_TICKS, `the pointer away: ${ticks.away} ticks in 10 s`);
      for (const [name, used] of Object.entries(ticks)) {
        assert.ok(used <= ticks.away + TICKS_ROOM, `the pointer on the ${name}: ${used} ticks in 10 s, away: ${ticks.away}`);
      }
    });

    it('shows every look in place, never blank, at start, stop, hover and leave', async () => {
      const rect = { x: overlay.x, y: overlay.y, width: SIZE, height: SIZE };
      const results = {};
      // Screenshots from before `act` until the button is steady again.
      const burst = async (name, act, settled) => {
        const frames = await startBurst(rect, 20);
        await eventually(() => frames.count() >= 5, `${name}: the first screenshots`);
        await act();
        await eventually(async () => (settled ? settled() : true), `${name}: the new look`).catch((error) => {
          throw new Error(`${error.message}\n--- program output ---\n${[...program.stdout, ...program.stderr].slice(-30).join('\n')}`);
        });
        await steadyPixels(overlay, `${name}: the button steady`);
        const taken = await frames.stop();
        const judged = judgeFrames(taken, glyphPixels);
        results[name] = judged;
        if (judged.moved > 0 || judged.longestBlank > 1) saveStrip(taken, path.join(shotsDir, shot(`${name.replaceAll(' ', '-')}-frames`)), { scale: 2 });
      };
      const toggled = async (pattern, what) => {
        const mark = program.mark();
        xdo('key', '--delay', '60', 'ctrl+shift+space');
        await program.lineSince(mark, pattern, what);
      };
      const recordingLook = () => reddish(overlayPixels(overlay)) > 20;

      away();
      await steadyPixels(overlay, 'the button at rest');
      await burst('hover', () => moveTo(PLACES.middle));
      await burst('leave', () => away());
      await burst('start by shortcut', () => toggled(/^\[quorvel\] Toggle result: recording$/, 'the recording started'), recordingLook);
      speak(speech);
      await burst('stop by shortcut', () => toggled(/^\[quorvel\] Toggle result: (?!recording$)/, 'the toggle result'));
      moveTo(PLACES.middle);
      await steadyPixels(overlay, 'the button under the pointer');
      // The button takes no click while the last dictation is still being
      // transcribed (nothing in the log tells when it is over): a click
      // that started nothing is made again.
      await burst('start by click', async () => {
        await eventually(async () => {
          xdo('click', '1');
          return eventually(recordingLook, 'the recording look', clickBoundNow()).catch(() => false);
        }, 'the recording look after a click');
      });
      speak(speech);
      const answered = service.answeredAt.length;
      await burst('stop by click', () => xdo('click', '1'), () => service.answeredAt.length > answered);
      away();

      const counts = Object.fromEntries(
        Object.entries(results).map(([name, r]) => [name, { frames: r.frames, blank: r.blank, moved: r.moved, longestBlank: r.longestBlank }]),
      );
      process.stderr.write(`overlay, 20 ms screenshots, ${where.name}: ${JSON.stringify(counts)}\n`);
      for (const [name, r] of Object.entries(results)) {
        assert.equal(r.moved, 0, `${name}: ${r.moved} of ${r.frames} frames showed the button moved by a pixel (${r.kinds})`);
        assert.ok(r.longestBlank <= 1, `${name}: the button vanished for ${r.longestBlank} frames in a row (${r.kinds})`);
      }
    });

    if (where.own) {
      it('shows no black square or bar: shaped to what it shows, and unshaped while a compositor runs', async () => {
        away();
        // The window's corners lie outside the button's disc: there the
        // page behind shows, not black.
        const corners = () => {
          const pixels = overlayPixels(overlay);
          return [0, SIZE - 1, SIZE * (SIZE - 1), SIZE * SIZE - 1].map((i) => pixels[i]);
        };
        await steadyPixels(overlay, 'the button at rest');
        saveCrop(overlay, shot('button'));
        assert.ok(!corners().some(dark), `the overlay's corners are black: ${JSON.stringify(corners())}`);
        assert.ok(windowShaped(overlay.id), 'the overlay window is shaped without a compositor');

        // A dictation's end: the captions card with its text, and never a
        // black bar (the card is at most 92 % of the window's width: its
        // side margins stay clear) nor a card or box without its text (the
        // shape of a picture other than the one drawn).
        const screen = screenSize();
        const card = { x: Math.trunc((screen.width - 720) / 2), y: screen.height - 220, width: 720, height: 110 };
        // Against `before`, a frame of the same place without the card: its
        // dark pixels (the main window's text behind) are not counted.
        const measure = (frame, before) => {
          let margin = 0;
          let blackTotal = 0;
          let light = 0;
          const box = { left: frame.width, right: -1, top: frame.height, bottom: -1 };
          const at = (f, x, y) => {
            const i = (y * f.width + x) * 3;
            return [f.pixels[i], f.pixels[i + 1], f.pixels[i + 2]];
          };
          for (let y = 0; y < frame.height; y += 1) {
            for (let x = 0; x < frame.width; x += 1) {
              if (dark(at(frame, x, y)) && !dark(at(before, x, y))) {
                blackTotal += 1;
                if (x < 20 || x >= frame.width - 20) margin += 1;
                box.left = Math.min(box.left, x);
                box.right = Math.max(box.right, x);
                box.top = Math.min(box.top, y);
                box.bottom = Math.max(box.bottom, y);
              }
            }
          }
          // The text's cream inside the dark area, away from its rounded
          // corners (the main window's light page may lie behind).
          for (let y = box.top + 14; y <= box.bottom - 14; y += 1) {
            for (let x = box.left + 14; x <= box.right - 14; x += 1) {
              if (at(frame, x, y).every((c) => c > 200)) light += 1;
            }
          }
          return { margin, blackTotal, light };
        };
        // The shortest card ("Short.") has about 5000 dark pixels, and its
        // text well over 20 of cream; a card without its text has none.
        const withCard = (m) => m.blackTotal > 3000;
        const captionsWindow = () => windowsOfProcess(program.pid).find((w) => w.width === 720 && w.height === 110);
        const dictationEnd = async (name, transcript) => {
          service.transcript = transcript;
          const mark = program.mark();
          xdo('key', '--delay', '60', 'ctrl+shift+space');
          await program.lineSince(mark, /^\[quorvel\] Toggle result: recording$/, `${name}: the recording started`);
          speak(speech);
          const frames = await startBurst(card, 20);
          const before = frames.read()[0];
          const onCard = (f) => withCard(measure(f, before));
          xdo('key', '--delay', '60', 'ctrl+shift+space');
          await program.lineSince(mark, /^\[quorvel\] Toggle result: (?!recording$)/, `${name}: the toggle result`);
          // Until the card has come and the window is hidden again.
          let looked = 0;
          await eventually(() => {
            const so = frames.read();
            const seen = so.slice(looked).some(onCard);
            looked = so.length;
            return seen;
          }, `${name}: the captions card on screen`);
          await eventually(() => captionsWindow() && !captionsWindow().mapped, `${name}: the captions window hidden again`);
          await eventually(() => !withCard(measure(frames.read().at(-1), before)), `${name}: the captions card gone again`);
          const taken = await frames.stop();
          const measured = taken.map((f) => measure(f, before));
          const withText = measured.map((m, i) => [m, i]).filter(([m]) => withCard(m) && m.light > 20);
          const bars = measured.map((m, i) => [m, i]).filter(([m]) => m.margin > 50);
          const withoutText = measured.map((m, i) => [m, i]).filter(([m]) => withCard(m) && m.light <= 20);
          // Where they were: before the card shows its text (a box of an
          // earlier card, a shape ahead of its picture), and the longest run
          // of them after it (a card emptied before its shape).
          const firstText = withText.length ? withText[0][1] : taken.length;
          const early = withoutText.filter(([, i]) => i < firstText).length;
          let longestLate = 0;
          for (let i = firstText, run = 0; i < measured.length; i += 1) {
            run = withCard(measured[i]) && measured[i].light <= 20 ? run + 1 : 0;
            longestLate = Math.max(longestLate, run);
          }
          process.stderr.write(
            `captions without a compositor, ${name}: ${taken.length} frames, ${withText.length} with the card and its text, ` +
              `${withoutText.length} with a card without text (${early} before its text; after it at most ${longestLate} in a row), ` +
              `${bars.length} with a black bar\n`,
          );
          const strip = (what, at) => saveStrip(taken, path.join(shotsDir, shot(`${name}-${what}`)), { from: Math.max(0, at - 1), to: at + 2, scale: 1, columns: 3 });
          if (withText.length) strip('card', withText[0][1] + 1);
          if (bars.length) strip('bar', bars[0][1]);
          if (withoutText.length) strip('no-text', withoutText[0][1]);
          assert.ok(withText.length > 0, `${name}: the captions card showed its text`);
          assert.equal(bars.length, 0, `${name}: ${bars.length} frames showed a black bar`);
          assert.equal(
            withoutText.length,
            0,
            `${name}: ${withoutText.length} frames showed the card black without its text ` +
              `(${early} before its text; after it at most ${longestLate} in a row)`,
          );
        };
        // Nothing of the program's own lies behind the card: when the card
        // goes, a window behind it shows black where it lay until that
        // window has painted there again, which the main window's page on a
        // busy machine takes a frame or more for (a window of another
        // program shows the same).
        const main = await eventually(
          () => windowsOfProcess(program.pid).find((w) => w.mapped && w.title === 'quorvel'),
          'the main window on screen',
        );
        // It starts maximized: minimized, the root window lies behind, in a
        // plain colour (the X server's own weave has black in it).
        execFileSync('xsetroot', ['-solid', '#4878a8'], { timeout: EVENT_LIMIT_MS });
        xdo('windowminimize', '--sync', String(Number(main.id)));
        await eventually(() => !windowsOfProcess(program.pid).find((w) => w.id === main.id)?.mapped, 'the main window minimized');
        await dictationEnd('long-card', SPOKEN);
        // A shorter card after a longer one: nothing of the longer one shows.
        await dictationEnd('short-card', 'Short.');
        const hiddenShape = () => shapeExtents(captionsWindow().id);

        // A compositor starts: the shape goes; it stops: the shape is back.
        const compositor = spawn('xcompmgr', [], { env: { ...process.env, DISPLAY: server.display }, stdio: 'ignore' });
        try {
          await eventually(() => !windowShaped(overlay.id), 'the overlay unshaped once a compositor runs');
          await steadyPixels(overlay, 'the button composited');
          saveCrop(overlay, shot('button-composited'));
          assert.ok(!corners().some(dark), `the overlay's corners are black with a compositor: ${JSON.stringify(corners())}`);
        } finally {
          await endProcess(compositor.pid);
        }
        await eventually(() => windowShaped(overlay.id), 'the overlay shaped again once the compositor stopped');
        await steadyPixels(overlay, 'the button without the compositor again');
        assert.ok(!corners().some(dark), `the overlay's corners are black after the compositor stopped: ${JSON.stringify(corners())}`);
        // The hidden captions window is shaped again too: shown next, it
        // is never the whole black window.
        await eventually(() => {
          const extents = hiddenShape();
          return extents && extents.width === 0 && extents.height === 0;
        }, `the hidden captions window emptied once the compositor stopped (its shape: ${JSON.stringify(hiddenShape())})`);
        await dictationEnd('after-compositor', 'A caption of middling length, after the compositor stopped.');
      });
    }
  });
}
