// The captions card on a display without GLX, under openbox: screenshots of
// the card's part of the screen every ~20 ms (tests/tools/screen_frames,
// read from the X server's root window) through dictations whose cards
// differ in length, first without a compositor, then with xcompmgr running,
// then after it stopped. Behind the card lies the main window's page, as
// after a start, or with QUORVEL_MEASURE_NOTHING_BEHIND=1 the root window
// (a mid blue; the main window is minimized): when the
// card goes, what was behind it is shown again, and a window that takes a
// while to paint (the main window's page on a busy machine) shows black
// there until it has painted.
//
// For every dictation it counts the frames showing
//   dark without text   a dark area (darker than what lay there before the
//                       card) of a card's size or more with none of the
//                       text's cream in it: an empty card, a box, a bar;
//   wrong size          the card's text shown, but the dark area wider or
//                       taller than the card the dictation settles on;
//   bar                 dark pixels in the window's side margins or around
//                       the window, which the card never reaches (the
//                       whole window black);
// and the captions window's shape once hidden again. It prints one line per
// dictation and a summary per phase; frames with dark areas without text
// are written as PNG strips to QUORVEL_SHOTS_DIR (default: a temporary
// folder, printed).
//
// Run as scripts/measure-captions.sh does (a private D-Bus session and the
// virtual microphone of scripts/test-env.sh):
//   node scripts/measure-captions.mjs /path/to/quorvel [DICTATIONS_PER_PHASE]
// with QUORVEL_TEST_TOOLS_DIR naming the folder of screen_frames.
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';

import { endProcess, eventually } from '../tests/webdriver/harness.mjs';
import {
  makeSpeech,
  speak,
  startPlainProgram,
  startTranscriptionService,
  withSettings,
  xdotool as xdo,
} from '../tests/webdriver/desktop.mjs';
import { saveStrip, startBurst } from '../tests/webdriver/frames.mjs';
import { screenSize, startXServer, windowShaped, windowsOfProcess } from '../tests/webdriver/x11.mjs';

const binary = path.resolve(process.argv[2] || 'build/release/quorvel');
const perPhase = Number(process.argv[3] || 4);
const shotsDir = process.env.QUORVEL_SHOTS_DIR || fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-captions-shots-'));

const TEXTS = [
  'This caption is a long one, long enough to wrap onto a second line of the card, so that the card is as wide as it gets and twice as tall.',
  'Short.',
  'A sentence of middling length for the card.',
  'Ok.',
  'Another long caption, written out at length so that it fills the whole width of the card and goes on to a second line below the first one.',
  'Two words.',
];

// Dark: the card (its colour blended over the root's blue, or unblended),
// or black.
const dark = (r, g, b) => r + g + b < 260;
// The least of the text's cream a card with its text shows ("Ok." has
// about 60 such pixels; a card without its text none).
const TEXT_PIXELS = 20;
// Around the window, the frames take in this many pixels of the screen.
const AROUND = 10;

// `reference`: a frame of the same place without the window; its dark
// pixels (the main window's text behind) are not counted.
function measure(frame, reference) {
  let darkTotal = 0;
  let margin = 0;
  let light = 0;
  let left = frame.width;
  let right = -1;
  let top = frame.height;
  let bottom = -1;
  const p = frame.pixels;
  for (let y = 0; y < frame.height; y += 1) {
    for (let x = 0; x < frame.width; x += 1) {
      const i = (y * frame.width + x) * 3;
      const q = reference.pixels;
      if (dark(p[i], p[i + 1], p[i + 2]) && !dark(q[i], q[i + 1], q[i + 2])) {
        darkTotal += 1;
        // The window's side margins and the screen around it, which the
        // card never reaches.
        if (x < AROUND + 10 || x >= frame.width - AROUND - 10 || y < AROUND || y >= frame.height - AROUND) margin += 1;
        left = Math.min(left, x);
        right = Math.max(right, x);
        top = Math.min(top, y);
        bottom = Math.max(bottom, y);
      }
    }
  }
  // The text's cream inside the dark area, away from its rounded corners
  // (the main window's light page may lie behind the card).
  for (let y = top + 14; y <= bottom - 14; y += 1) {
    for (let x = left + 14; x <= right - 14; x += 1) {
      const i = (y * frame.width + x) * 3;
      if (p[i] > 200 && p[i + 1] > 200 && p[i + 2] > 190) light += 1;
    }
  }
  return { darkTotal, margin, light, width: right - left + 1, height: bottom - top + 1 };
}

function shapeOf(id) {
  const info = execFileSync('xwininfo', ['-shape', '-id', String(id)], { encoding: 'utf8' });
  if (/No window shape defined/.test(info)) return 'none (whole window)';
  const w = /Window shape extents:\s+(\d+)x(\d+)/.exec(info);
  return w ? `${w[1]}x${w[2]}` : 'shaped';
}

async function main() {
  const server = await startXServer({ glx: false });
  const sessionDisplay = process.env.DISPLAY;
  process.env.DISPLAY = server.display;
  execFileSync('xsetroot', ['-solid', '#4878a8']);
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-captions-'));
  const speech = makeSpeech(work, 'testing the captions card once more');
  const service = await startTranscriptionService(TEXTS[0]);
  const program = await startPlainProgram({
    binary,
    env: { QUORVEL_RELAY_URL: service.url, DISPLAY: server.display },
    prepare: withSettings({ microphone: 'fakemic' }),
  });
  let compositor = null;
  const summary = {};
  try {
    const start = { out: 0, err: 0 };
    await program.lineSince(start, /^\[quorvel\] Global shortcuts registered successfully/, 'the shortcuts registered');
    await program.lineSince(start, /^\[quorvel\] Audio prewarmed/, 'the microphone opened');
    // Out of the way of the card.
    xdo('mousemove', '10', '10');
    if (process.env.QUORVEL_MEASURE_NOTHING_BEHIND === '1') {
      const main = await eventually(
        () => windowsOfProcess(program.pid).find((w) => w.mapped && w.title === 'quorvel'),
        'the main window on screen',
      );
      // It starts maximized.
      xdo('windowminimize', '--sync', String(Number(main.id)));
    }
    // Where the program puts the window (it is made on its first show).
    const screen = screenSize();
    const rect = {
      x: Math.trunc((screen.width - 720) / 2) - AROUND,
      y: screen.height - 220 - AROUND,
      width: 720 + 2 * AROUND,
      height: 110 + 2 * AROUND,
    };
    const captionsWindow = () => windowsOfProcess(program.pid).find((w) => w.width === 720 && w.height === 110);
    const overlay = await eventually(
      () => windowsOfProcess(program.pid).find((w) => w.mapped && w.width === 48 && w.height === 48),
      'the overlay window on screen',
    );
    let n = 0;
    for (const phase of ['without a compositor', 'with xcompmgr', 'after xcompmgr stopped']) {
      // The program has taken note of a compositor that started or stopped
      // once its overlay button loses or regains its shape.
      if (phase === 'with xcompmgr') {
        compositor = spawn('xcompmgr', [], { env: { ...process.env }, stdio: 'ignore' });
        await eventually(() => !windowShaped(overlay.id), 'the overlay unshaped once xcompmgr runs');
      } else if (phase === 'after xcompmgr stopped') {
        await endProcess(compositor.pid);
        compositor = null;
        await eventually(() => windowShaped(overlay.id), 'the overlay shaped again once xcompmgr stopped');
        const hidden = captionsWindow();
        process.stdout.write(`hidden captions window's shape after xcompmgr stopped: ${hidden ? shapeOf(hidden.id) : '?'}\n`);
      }
      summary[phase] = [];
      for (let k = 0; k < perPhase; k += 1, n += 1) {
        const text = TEXTS[n % TEXTS.length];
        service.transcript = text;
        const mark = program.mark();
        xdo('key', '--delay', '60', 'ctrl+shift+space');
        await program.lineSince(mark, /^\[quorvel\] Toggle result: recording$/, 'the recording started');
        speak(speech);
        const frames = await startBurst(rect, 20);
        await eventually(() => frames.count() >= 3, 'the first screenshots');
        xdo('key', '--delay', '60', 'ctrl+shift+space');
        await program.lineSince(mark, /^\[quorvel\] Toggle result: (?!recording$)/, 'the toggle result');
        // Until the card came with its text and the window is hidden again.
        let looked = 0;
        await eventually(() => {
          const so = frames.read();
          const seen = so.slice(looked).some((f) => measure(f, so[0]).light > TEXT_PIXELS);
          looked = so.length;
          return seen;
        }, 'the card with its text', 20000).catch(() => process.stdout.write(`dictation ${n + 1}: no card with its text within 20 s\n`));
        await eventually(
          () => captionsWindow() && !captionsWindow().mapped,
          'the captions window hidden',
          20000,
        ).catch(() => process.stdout.write(`dictation ${n + 1}: the captions window not hidden within 20 s\n`));
        await sleep(400);
        const taken = await frames.stop();
        // The frames before the stop show no card (it was hidden before).
        const measured = taken.map((f) => measure(f, taken[0]));
        // The card the dictation settles on: the widest look with its text.
        const withText = measured.filter((m) => m.darkTotal > 500 && m.light > TEXT_PIXELS);
        const held = withText.reduce((a, m) => (m.width > (a?.width ?? 0) ? m : a), null);
        const darkNoText = measured.map((m, i) => [m, i]).filter(([m]) => m.darkTotal > 500 && m.light <= TEXT_PIXELS);
        const wrongSize = held
          ? withText.filter((m) => m.width > held.width + 4 || m.height > held.height + 4).length
          : 0;
        const bars = measured.filter((m) => m.margin > 50).length;
        const hidden = captionsWindow();
        const line = {
          dictation: n + 1,
          text: text.length > 20 ? `${text.slice(0, 17)}...` : text,
          frames: taken.length,
          withText: withText.length,
          card: held ? `${held.width}x${held.height}` : 'none',
          darkWithoutText: darkNoText.length,
          wrongSize,
          bars,
          hiddenShape: hidden ? shapeOf(hidden.id) : '?',
        };
        summary[phase].push(line);
        process.stdout.write(`${phase}: ${JSON.stringify(line)}\n`);
        if (darkNoText.length) {
          const from = Math.max(0, darkNoText[0][1] - 2);
          saveStrip(taken, path.join(shotsDir, `dictation-${n + 1}-dark.png`), { from, to: Math.min(taken.length, darkNoText.at(-1)[1] + 3), scale: 1, columns: 4 });
        }
        const barAt = measured.findIndex((m) => m.margin > 50);
        if (barAt >= 0) saveStrip(taken, path.join(shotsDir, `dictation-${n + 1}-bar.png`), { from: barAt, to: barAt + 1, scale: 1 });
        if (held && n % 4 === 0) {
          const i = measured.indexOf(held);
          saveStrip(taken, path.join(shotsDir, `dictation-${n + 1}-card.png`), { from: i, to: i + 1, scale: 1 });
        }
        await sleep(300);
      }
    }
    process.stdout.write('\nframes per dictation (dark without text / wrong size / bar):\n');
    for (const [phase, lines] of Object.entries(summary)) {
      process.stdout.write(
        `  ${phase}: ${lines.map((l) => `${l.darkWithoutText}/${l.wrongSize}/${l.bars}`).join(', ')}` +
          `; dictations with any: ${lines.filter((l) => l.darkWithoutText + l.wrongSize + l.bars > 0).length} of ${lines.length}\n`,
      );
    }
    process.stdout.write(`screenshots in ${shotsDir}\n`);
  } finally {
    if (compositor) await endProcess(compositor.pid);
    fs.mkdirSync(shotsDir, { recursive: true });
    fs.writeFileSync(path.join(shotsDir, 'program-output.txt'), [...program.stdout, ...program.stderr].join('\n'));
    await program.close();
    await service.close();
    fs.rmSync(work, { recursive: true, force: true });
    process.env.DISPLAY = sessionDisplay;
    await server.close();
  }
}

await main();
