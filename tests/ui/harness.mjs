// Opens the pages of ui/ in headless Chromium (Debian's, driven by
// playwright-core) with a stub transport in place of the shell's: every
// command and shell operation the page sends is recorded and answered from
// a table, and the test delivers events.
//
//   const p = await openPage('/index.html', { replies, ops, timezone, clock, viewport });
//
// replies / ops: { [name]: value | (args, n) => value | Promise<value> }; a
// function may return or throw fail('text') to reject the page's promise
// with that text. A command without a reply rejects with "no reply for
// NAME". "event:listen" and "event:unlisten" are handled here, and
// "dialog:message" answers "Ok" unless given.
//
// QUORVEL_CHROMIUM names another browser binary (default /usr/bin/chromium).
import { after } from 'node:test';
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../ui');
const ORIGIN = 'http://quorvel.test';
// The privacy policy address the pages get here.
export const PRIVACY_URL = 'https://privacy.test/policy';

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.json': 'application/json',
};

let browserPromise = null;

// Registered when this module is first imported, at the top level of the
// test file: the browser is shared by every test of the file.
after(async () => {
  if (browserPromise) await (await browserPromise).close();
});

function browser() {
  if (!browserPromise) {
    browserPromise = chromium.launch({
      executablePath: process.env.QUORVEL_CHROMIUM || '/usr/bin/chromium',
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage'],
    });
  }
  return browserPromise;
}

const FAIL = Symbol('fail');

// A rejection of the page's promise with `text`.
export function fail(text) {
  return { [FAIL]: String(text) };
}

const failure = (value) => (value && typeof value === 'object' && FAIL in value ? value[FAIL] : null);

// The page side: the transport the shell would add, talking to the test
// through one exposed binding.
function stubTransport() {
  const listeners = new Map();
  const call = async (kind, name, args) => {
    const answer = await window.__quorvelStubCall(kind, name, args ?? {});
    if (!answer.ok) throw answer.error;
    return answer.value;
  };
  Object.defineProperty(window, '__QUORVEL_TRANSPORT__', {
    value: Object.freeze({
      invoke: (cmd, args) => call('cmd', String(cmd), args),
      op: (op, args) => call('op', String(op), args),
      addListener(event, fn) {
        if (!listeners.has(event)) listeners.set(event, new Set());
        listeners.get(event).add(fn);
      },
      removeListener(event, fn) {
        const set = listeners.get(event);
        if (set) set.delete(fn);
      },
      dispatch(event, payload) {
        for (const fn of [...(listeners.get(event) ?? [])]) {
          try {
            fn({ event, payload });
          } catch (error) {
            console.error(`listener of ${event} failed:`, error);
          }
        }
      },
    }),
    writable: false,
    configurable: false,
  });
}

async function serve(route) {
  const url = new URL(route.request().url());
  let rel = decodeURIComponent(url.pathname);
  if (rel === '/' || rel === '') rel = '/index.html';
  const file = path.resolve(root, '.' + rel);
  if (!file.startsWith(root + path.sep)) {
    await route.fulfill({ status: 404, body: 'not found' });
    return;
  }
  try {
    const body = await readFile(file);
    await route.fulfill({ status: 200, body, contentType: TYPES[path.extname(file)] ?? 'application/octet-stream' });
  } catch {
    // The program generates these from its build settings.
    if (rel === '/assets/fonts.css') {
      await route.fulfill({ status: 200, body: '', contentType: TYPES['.css'] });
    } else if (rel === '/assets/links.js') {
      await route.fulfill({ status: 200, body: `export const PRIVACY_POLICY_URL = ${JSON.stringify(PRIVACY_URL)};\n`, contentType: TYPES['.js'] });
    } else {
      await route.fulfill({ status: 404, body: 'not found' });
    }
  }
}

export async function openPage(pagePath, { replies = {}, ops = {}, timezone, clock = false, viewport } = {}) {
  const context = await (await browser()).newContext({
    timezoneId: timezone,
    viewport: viewport ?? { width: 1200, height: 800 },
  });
  const calls = [];
  const table = { cmd: { ...replies }, op: { ...ops } };
  const counts = new Map();
  const subscribed = new Map(); // id -> event
  let nextId = 1;
  let pending = 0;

  async function answer(kind, name, args) {
    if (kind === 'op' && name === 'event:listen') {
      const id = nextId++;
      subscribed.set(id, args.event);
      return id;
    }
    if (kind === 'op' && name === 'event:unlisten') {
      subscribed.delete(args.id);
      return null;
    }
    const entry = table[kind][name];
    if (entry === undefined) {
      if (kind === 'op' && name === 'dialog:message') return 'Ok';
      if (kind === 'op') return null;
      throw fail(`no reply for ${name}`);
    }
    const key = `${kind}:${name}`;
    const n = counts.get(key) ?? 0;
    counts.set(key, n + 1);
    if (typeof entry === 'function') return await entry(args, n);
    return failure(entry) === null ? structuredClone(entry) : entry;
  }

  await context.exposeBinding('__quorvelStubCall', async (_source, kind, name, args) => {
    calls.push({ kind, name, args });
    pending++;
    try {
      const value = await answer(kind, name, args);
      const text = failure(value);
      return text === null ? { ok: true, value: value === undefined ? null : value } : { ok: false, error: text };
    } catch (error) {
      const text = failure(error);
      return { ok: false, error: text ?? String(error?.message ?? error) };
    } finally {
      pending--;
    }
  });
  await context.addInitScript(stubTransport);
  await context.route('**/*', async (route) => {
    if (route.request().url().startsWith(ORIGIN + '/')) await serve(route);
    else await route.abort();
  });

  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  if (clock) await page.clock.install();
  await page.goto(ORIGIN + pagePath);

  const p = {
    page,
    // Uncaught errors of the page so far.
    errors: () => [...errors],
    calls: () => calls.map((c) => ({ ...c })),
    commands: (name) => calls.filter((c) => c.kind === 'cmd' && c.name === name).map((c) => c.args),
    ops: (name) => calls.filter((c) => c.kind === 'op' && c.name === name).map((c) => c.args),
    reply(name, value) {
      table.cmd[name] = value;
    },
    op(name, value) {
      table.op[name] = value;
    },
    // Pauses the page's clock a second ahead of the page's time now: from
    // then on the page's time moves only when the test moves it. On a busy
    // machine more than that second can pass between reading the time and
    // pausing, which the clock refuses; then the time is read again.
    async pauseClock() {
      for (let attempt = 1; ; attempt++) {
        const now = await page.evaluate(() => Date.now());
        try {
          await page.clock.pauseAt(now + 1000);
          return;
        } catch (error) {
          if (attempt >= 20 || !/to the past/.test(String(error))) throw error;
        }
      }
    },
    // Delivers `event` to the page when it listens to it, as the shell does.
    async emit(event, payload = null) {
      if (![...subscribed.values()].includes(event)) return false;
      await page.evaluate(([e, v]) => window.__QUORVEL_TRANSPORT__.dispatch(e, v), [event, payload]);
      return true;
    },
    // Waits until no stub call is pending and the page has run what those
    // replies started.
    async settle() {
      for (let quiet = 0; quiet < 3; ) {
        const before = calls.length;
        while (pending > 0) await new Promise((r) => setTimeout(r, 5));
        await page.evaluate(() => new Promise((r) => queueMicrotask(r)));
        await new Promise((r) => setTimeout(r, 5));
        quiet = calls.length === before && pending === 0 ? quiet + 1 : 0;
      }
    },
    async close() {
      await context.close();
    },
  };
  return p;
}
