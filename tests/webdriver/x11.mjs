// What the X server knows about a program's top-level windows, read with
// xdotool, xwininfo and xprop.
import { execFileSync } from 'node:child_process';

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
