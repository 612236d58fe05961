// Bursts of screenshots of one part of the screen (tests/tools/screen_frames,
// a frame every ~20 ms) and what they show: the looks a window held still,
// frames where its drawing is missing, and frames where it sits a pixel
// away from where it rests.
//
//   const burst = await startBurst({ x, y, width, height }, 20);
//   ... act ...   (burst.count(), burst.read(): the frames so far)
//   const frames = await burst.stop();   // [{ t, pixels }], t in ms
//   const counts = judgeFrames(frames, drawn);
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';

import { endProcess, EVENT_LIMIT_MS, eventually } from './harness.mjs';
import { TOOLS_DIR } from './desktop.mjs';

// Starts reading the rectangle every `intervalMs`; answers once the first
// frame is read. stop() ends the reading and answers every frame read.
export async function startBurst({ x, y, width, height }, intervalMs = 20) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-frames-'));
  const file = path.join(dir, 'frames.rgb');
  const child = spawn(path.join(TOOLS_DIR, 'screen_frames'), [x, y, width, height, intervalMs, file].map(String), {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const times = [];
  let ready = false;
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    if (line === 'ready') ready = true;
    const m = /^frame (\d+) (\d+)$/.exec(line);
    if (m) times[Number(m[1])] = Number(m[2]);
  });
  await eventually(() => ready || child.exitCode !== null, 'the first screenshot of the burst');
  if (!ready) throw new Error('screen_frames did not start');
  const size = width * height * 3;
  const read = () => {
    const raw = fs.readFileSync(file);
    const frames = [];
    for (let n = 0; (n + 1) * size <= raw.length && times[n] !== undefined; n += 1) {
      frames.push({ t: times[n], pixels: raw.subarray(n * size, (n + 1) * size), width, height });
    }
    return frames;
  };
  return {
    // How many frames are read so far, and those frames.
    count: () => times.length,
    read,
    async stop() {
      const gone = new Promise((resolve) => child.once('exit', resolve));
      child.stdin.end();
      await Promise.race([gone, new Promise((resolve) => setTimeout(resolve, EVENT_LIMIT_MS))]);
      await endProcess(child.pid, 1000);
      const frames = read();
      fs.rmSync(dir, { recursive: true, force: true });
      return frames;
    },
  };
}

// How many pixels of two frames differ by more than `step` in a channel,
// with `b` taken `dx`, `dy` pixels away (a pixel of `a` at (x, y) against
// one of `b` at (x - dx, y - dy)); the frames' outer pixel ring is left out.
export function differingPixels(a, b, dx = 0, dy = 0, step = 40) {
  const { width, height } = a;
  let count = 0;
  for (let y = 1; y < height - 1; y += 1) {
    for (let x = 1; x < width - 1; x += 1) {
      const i = (y * width + x) * 3;
      const j = ((y - dy) * width + (x - dx)) * 3;
      if (
        Math.abs(a.pixels[i] - b.pixels[j]) > step ||
        Math.abs(a.pixels[i + 1] - b.pixels[j + 1]) > step ||
        Math.abs(a.pixels[i + 2] - b.pixels[j + 2]) > step
      ) {
        count += 1;
      }
    }
  }
  return count;
}

const SHIFTS = [
  [1, 0],
  [-1, 0],
  [0, 1],
  [0, -1],
];

// What a burst shows. `drawn(pixels)` counts the pixels of the drawing
// looked at (against whatever lies behind it). A look is a picture held for
// at least `holdFrames` frames in a row; the first and the last look are
// where the drawing rests, and a look that is one of those moved by a pixel
// is no look of its own. Answers the counts of frames:
//   blank   the drawing (nearly) missing: under a third of the pixels the
//           faintest look draws
//   moved   a look moved by one pixel, and none of the looks in place
//   longestBlank, longestMoved   the longest runs of such frames, in frames
// and `looks`, `frames`, `kinds` (one letter per frame: . look, b blank,
// m moved, ~ anything in between).
export function judgeFrames(frames, drawn, { holdFrames = 3 } = {}) {
  const same = (a, b) => differingPixels(a, b) <= 2;
  const runs = [];
  for (let i = 0; i < frames.length; ) {
    let j = i + 1;
    while (j < frames.length && same(frames[i], frames[j])) j += 1;
    if (j - i >= holdFrames) runs.push({ first: i, length: j - i, frame: frames[i] });
    i = j;
  }
  const order = runs.length
    ? [runs[0], runs[runs.length - 1], ...runs.slice(1, -1).sort((a, b) => b.length - a.length)]
    : [];
  const looks = [];
  const movedFrom = (frame, look) => {
    const tolerance = Math.max(2, Math.round(drawn(look.pixels) * 0.05));
    return differingPixels(frame, look) > tolerance && SHIFTS.some(([dx, dy]) => differingPixels(frame, look, dx, dy) <= tolerance);
  };
  for (const run of order) {
    if (looks.includes(run.frame)) continue;
    if (looks.some((look) => movedFrom(run.frame, look))) continue;
    looks.push(run.frame);
  }
  const faintest = Math.min(...looks.map((look) => drawn(look.pixels)));
  const kinds = frames.map((frame) => {
    if (drawn(frame.pixels) < faintest / 3) return 'b';
    if (looks.some((look) => same(frame, look))) return '.';
    const close = looks.some((look) => differingPixels(frame, look) <= Math.max(2, Math.round(drawn(look.pixels) * 0.05)));
    if (!close && looks.some((look) => movedFrom(frame, look))) return 'm';
    return close ? '.' : '~';
  });
  const longest = (letter) => {
    let most = 0;
    let run = 0;
    for (const k of kinds) {
      run = k === letter ? run + 1 : 0;
      most = Math.max(most, run);
    }
    return most;
  };
  return {
    frames: frames.length,
    looks: looks.length,
    blank: kinds.filter((k) => k === 'b').length,
    moved: kinds.filter((k) => k === 'm').length,
    longestBlank: longest('b'),
    longestMoved: longest('m'),
    kinds: kinds.join(''),
  };
}

// Writes frames `from`..`to` as one PNG, `columns` frames to a row, in
// reading order, `scale` times enlarged (ImageMagick's convert).
export function saveStrip(frames, file, { from = 0, to = frames.length, scale = 4, columns = 20 } = {}) {
  const picked = frames.slice(from, to);
  if (!picked.length) return;
  const { width, height } = picked[0];
  const across = Math.min(columns, picked.length);
  const down = Math.ceil(picked.length / across);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quorvel-strip-'));
  const raw = path.join(dir, 'strip.rgb');
  const sheetWidth = across * width;
  const out = Buffer.alloc(sheetWidth * down * height * 3);
  picked.forEach((frame, f) => {
    const left = (f % across) * width;
    const top = Math.floor(f / across) * height;
    for (let y = 0; y < height; y += 1) {
      frame.pixels.copy(out, ((top + y) * sheetWidth + left) * 3, y * width * 3, (y + 1) * width * 3);
    }
  });
  fs.writeFileSync(raw, out);
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const args = ['-size', `${sheetWidth}x${down * height}`, '-depth', '8', `rgb:${raw}`, '-scale', `${scale * 100}%`, file];
  const converted = spawnSync('convert', args, { timeout: EVENT_LIMIT_MS, encoding: 'utf8' });
  fs.rmSync(dir, { recursive: true, force: true });
  if (converted.status !== 0) throw new Error(`convert failed: ${converted.stderr}`);
}
