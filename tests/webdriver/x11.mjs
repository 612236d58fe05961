// What the X server knows about a program's top-level windows, read with
// xdotool, xwininfo and xprop.
import { execFileSync, spawn } from 'node:child_process';
import { setTimeout as sleep } from 'node:timers/promises';

import { EVENT_LIMIT_MS } from './harness.mjs';

function run(command, args) {
  try {
    return execFileSync(command, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'], timeout: EVENT_LIMIT_MS });
  } catch (error) {
    // xdotool search answers 1 when nothing matches.
    return error.stdout || '';
  }
}

// Every top-level window of process `pid` (by _NET_WM_PID), without GDK's
// client-leader window: [{id, title, x, y, width, height, mapped, states}].
// x and y are the absolute position of the window's content.
export function windowsOfProcess(pid) {
  const ids = run('xdotool', ['search', '--pid', String(pid)])
    .split('\n')
    .map((s) => s.trim())
    .filter(Boolean);
  const windows = [];
  for (const decimal of ids) {
    const id = `0x${Number(decimal).toString(16)}`;
    const props = run('xprop', ['-id', id, 'WM_CLIENT_LEADER', '_NET_WM_STATE', '_NET_WM_NAME', 'WM_NAME']);
    const leader = /WM_CLIENT_LEADER\(WINDOW\): window id # (0x[0-9a-f]+)/.exec(props);
    if (leader && Number(leader[1]) === Number(id)) continue;
    const info = run('xwininfo', ['-id', id]);
    const num = (label) => {
      const m = new RegExp(`${label}:\\s+(-?\\d+)`).exec(info);
      return m ? Number(m[1]) : null;
    };
    const netName = /_NET_WM_NAME\(UTF8_STRING\) = "(.*)"/.exec(props);
    const plainName = /WM_NAME\((?:STRING|COMPOUND_TEXT|UTF8_STRING)\) = "(.*)"/.exec(props);
    const stateLine = /_NET_WM_STATE\(ATOM\) = (.*)/.exec(props);
    windows.push({
      id,
      title: netName ? netName[1] : plainName ? plainName[1] : '',
      x: num('Absolute upper-left X'),
      y: num('Absolute upper-left Y'),
      width: num('Width'),
      height: num('Height'),
      mapped: /Map State:\s+IsViewable/.test(info),
      states: stateLine
        ? stateLine[1]
            .split(',')
            .map((s) => s.trim())
            .filter(Boolean)
        : [],
    });
  }
  return windows;
}

// The size of the root window (the screen).
export function screenSize() {
  const info = run('xwininfo', ['-root']);
  const width = /Width:\s+(\d+)/.exec(info);
  const height = /Height:\s+(\d+)/.exec(info);
  return { width: width ? Number(width[1]) : 0, height: height ? Number(height[1]) : 0 };
}

// The colours of `width` screen pixels from (x, y) rightwards, as "#rrggbb"
// (ImageMagick's import reads them off the root window, composited).
export function screenPixels(x, y, width) {
  const text = run('import', ['-window', 'root', '-crop', `${width}x1+${x}+${y}`, '+repage', '-depth', '8', 'txt:-']);
  return [...text.matchAll(/^\d+,\d+: \([^)]*\)\s+(#[0-9A-Fa-f]{6})/gm)].map((m) => m[1].toLowerCase());
}

// An X server of the check's own (Xvfb, 1920×1080, with the openbox window
// manager), for a display unlike the test session's: `glx: false` leaves out
// the GLX extension, as remote X and many remote-desktop servers do. Answers
// { display, hasGlx, close() }; close() ends both programs.
export async function startXServer({ glx = true } = {}) {
  const args = ['-displayfd', '3', '-screen', '0', '1920x1080x24', '-nolisten', 'tcp'];
  if (!glx) args.push('-extension', 'GLX');
  const server = spawn('Xvfb', args, { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  const started = [server];
  const close = async () => {
    for (const child of started.reverse()) {
      if (child.exitCode === null && child.signalCode === null) {
        const gone = new Promise((resolve) => child.once('exit', resolve));
        child.kill('SIGTERM');
        await Promise.race([gone, sleep(5000)]);
      }
    }
  };
  try {
    // Xvfb writes its display number once it takes connections.
    const number = await new Promise((resolve, reject) => {
      let text = '';
      const timer = setTimeout(() => reject(new Error(`Xvfb gave no display number within ${EVENT_LIMIT_MS} ms`)), EVENT_LIMIT_MS);
      server.stdio[3].on('data', (chunk) => {
        text += chunk;
        if (/^\d+\n/.test(text)) {
          clearTimeout(timer);
          resolve(text.trim());
        }
      });
      server.once('exit', (code) => {
        clearTimeout(timer);
        reject(new Error(`Xvfb ended (${code}) before it took connections`));
      });
    });
    const display = `:${number}`;
    const env = { ...process.env, DISPLAY: display };
    started.push(spawn('openbox', ['--sm-disable'], { env, stdio: 'ignore' }));
    const deadline = Date.now() + EVENT_LIMIT_MS;
    while (!/window id/.test(runIn(env, 'xprop', ['-root', '_NET_SUPPORTING_WM_CHECK']))) {
      if (Date.now() > deadline) throw new Error(`openbox did not start on ${display} within ${EVENT_LIMIT_MS} ms`);
      await sleep(50);
    }
    const hasGlx = /GLX/.test(runIn(env, 'xdpyinfo', ['-queryExtensions']));
    return { display, hasGlx, close };
  } catch (error) {
    await close();
    throw error;
  }
}

function runIn(env, command, args) {
  try {
    return execFileSync(command, args, { encoding: 'utf8', env, stdio: ['ignore', 'pipe', 'ignore'], timeout: EVENT_LIMIT_MS });
  } catch (error) {
    return error.stdout || '';
  }
}

// Whether the X window `id` has a bounding shape of its own (a window
// without one is its whole rectangle).
export function windowShaped(id) {
  const info = run('xwininfo', ['-shape', '-id', String(id)]);
  if (/No window shape defined/.test(info)) return false;
  if (/Window shape extents:/.test(info)) return true;
  throw new Error(`xwininfo tells nothing of the shape of ${id}: ${info}`);
}

// The extents of the bounding shape of the X window `id`, { width, height }
// (0 × 0: an empty shape), or null for a window without a shape of its own.
export function shapeExtents(id) {
  const info = run('xwininfo', ['-shape', '-id', String(id)]);
  if (/No window shape defined/.test(info)) return null;
  const m = /Window shape extents:\s+(\d+)x(\d+)/.exec(info);
  if (m) return { width: Number(m[1]), height: Number(m[2]) };
  throw new Error(`xwininfo tells nothing of the shape of ${id}: ${info}`);
}
