// The overlay button on screen through whole dictations of the real program:
// push-to-talk held through XTest while speech plays into the virtual
// microphone "fakemic", a transcription service of the test's own on
// 127.0.0.1, the pointer away from the button and the main window hidden by
// a login start (so that only the desktop lies behind the button). The
// screen's pixels under the overlay window show the recording look while the
// key is held and the idle look again once the dictation is over, each time,
// without the pointer passing over the button.
//
// Crops of the screen go to webdriver-shots/ next to the program
// (QUORVEL_SHOTS_DIR), four times enlarged.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, it } from 'node:test';

import { EVENT_LIMIT_MS, eventually, findOnPath, launchProgram, skipReason, SUITE_LIMIT_MS } from './harness.mjs';
import { windowsOfProcess } from './x11.mjs';

function missingTool() {
  if (!process.env.PULSE_SERVER) return 'no virtual microphone (PULSE_SERVER is not set)';
  for (const tool of ['xdotool', 'espeak-ng', 'paplay', 'import', 'convert']) {
    if (!findOnPath(tool)) return `${tool} is not installed`;
  }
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

const SIZE = 48;
const SPOKEN = 'the overlay goes back to rest';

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
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    app = await launchProgram({
      args: ['--automation', '--startup'],
      env: { QUORVEL_RELAY_URL: `http://127.0.0.1:${server.address().port}/transcribe` },
      prepare(dir) {
        const dataDir = path.join(dir, 'com.quorvel.app');
        fs.mkdirSync(dataDir, { recursive: true });
        fs.writeFileSync(
          path.join(dataDir, 'config.json'),
          JSON.stringify({ microphone: 'fakemic', pushToTalkHotkey: 'CmdOrCtrl+Alt+KeyP', startHiddenOnLogin: true }),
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
    assert.equal(
      windowsOfProcess(app.pid).some((w) => w.mapped && w.title === 'quorvel'),
      false,
      'the main window stays hidden after a login start',
    );
    xdotool('mousemove', String(overlay.x + 200), String(Math.max(0, overlay.y - 300)));
    // The idle look: the lavender typewriter drawn, and it stays put.
    const idle = await eventually(() => {
      const first = overlayPixels(overlay);
      const drawn = first.some(([r, g, b]) => b - g > 15 && r - g > 5 && r < 200);
      return drawn && largestDifference(first, overlayPixels(overlay)) === 0 ? first : null;
    }, 'the overlay button drawn at rest');
    assert.equal(reddish(idle), 0);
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
      // Ready again before the transcription is logged.
      await eventually(
        () => since().some((l) => l.startsWith('[quorvel] Transcription: ')),
        `round ${round}: the dictation ended`,
      );
      let last = null;
      await eventually(() => {
        last = overlayPixels(overlay);
        return largestDifference(last, idle) <= 8;
      }, `round ${round}: the idle look back on screen`).catch((error) => {
        saveCrop(overlay, `overlay-screen-after-${round}-stuck.png`);
        throw new Error(`${error.message}; ${reddish(last)} red pixels left`);
      });
      saveCrop(overlay, `overlay-screen-after-${round}.png`);
    }
  });
});
