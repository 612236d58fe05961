// The main style sheet, read as text: the design tokens on :root, every var()
// resolvable, balanced braces, and nothing loaded from outside the program.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';

const SHEET = readFileSync(new URL('../../../ui/assets/style.css', import.meta.url), 'utf8');

const TOKENS = {
  '--bg': '#fbf6e9',
  '--bg-soft': '#fefcf5',
  '--sidebar-bg': '#f2ead3',
  '--surface': '#fefcf5',
  '--surface-strong': '#f5efd8',
  '--surface-hover': '#f2ead3',
  '--surface-active': 'rgba(196, 91, 77, .1)',
  '--text': '#1a1614',
  '--text-secondary': '#4d4540',
  '--text-tertiary': '#8a7e76',
  '--accent': '#c45b4d',
  '--accent-hover': '#ad4a3d',
  '--accent-subtle': 'rgba(196, 91, 77, .12)',
  '--lavender': '#7a6a8c',
  '--mint': '#8fa386',
  '--red': '#c45b4d',
  '--yellow': '#c9a86b',
  '--border': 'rgba(26, 22, 20, .08)',
  '--border-strong': 'rgba(26, 22, 20, .16)',
  '--radius': '6px',
  '--radius-lg': '10px',
  '--font': '"DM Sans", sans-serif',
  '--font-display': '"Space Grotesk", "DM Sans", sans-serif',
  '--font-mono': '"JetBrains Mono", "Courier Prime", "IBM Plex Mono", "Cascadia Code", "Fira Code", monospace',
  '--transition': '.18s ease',
};

// Reads a sheet once, outside comments and strings, and collects what the
// checks need. Comments and string contents are blanked in `masked` (same
// length as the text), so positions found there index the original text.
function analyse(css) {
  const problems = [];
  const urls = [];
  let masked = '';
  let depth = 0;
  let i = 0;
  while (i < css.length) {
    const c = css[i];
    if (c === '/' && css[i + 1] === '*') {
      const end = css.indexOf('*/', i + 2);
      if (end < 0) {
        problems.push(`comment at ${i} is not closed`);
        masked += ' '.repeat(css.length - i);
        break;
      }
      masked += ' '.repeat(end + 2 - i);
      i = end + 2;
      continue;
    }
    if (c === '"' || c === "'") {
      const end = stringEnd(css, i);
      if (end < 0) {
        problems.push(`string at ${i} is not closed`);
        masked += ' '.repeat(css.length - i);
        break;
      }
      masked += c + ' '.repeat(end - i - 1) + c;
      i = end + 1;
      continue;
    }
    if (/^url\(/i.test(css.slice(i, i + 4)) && !/[\w-]/.test(css[i - 1] ?? '')) {
      let j = i + 4;
      while (/\s/.test(css[j] ?? '')) j += 1;
      if (css[j] === '"' || css[j] === "'") {
        const end = stringEnd(css, j);
        if (end >= 0) urls.push(css.slice(j + 1, end));
      } else {
        const end = css.indexOf(')', j);
        if (end >= 0) urls.push(css.slice(j, end).trim());
      }
    }
    if (c === '{') depth += 1;
    if (c === '}') {
      depth -= 1;
      if (depth < 0) {
        problems.push(`"}" at ${i} closes nothing`);
        depth = 0;
      }
    }
    masked += c;
    i += 1;
  }
  if (depth !== 0) problems.push(`${depth} block(s) not closed at the end`);

  const declared = new Set([...masked.matchAll(/(--[\w-]+)\s*:/g)].map((m) => m[1]));
  const uses = [...masked.matchAll(/var\(\s*(--[\w-]+)\s*(,)?/g)].map((m) => ({ name: m[1], fallback: Boolean(m[2]) }));
  const imports = [...masked.matchAll(/@import\b/gi)].length;

  // Declarations of top-level :root rules, the last one of a name winning.
  const root = new Map();
  for (const m of masked.matchAll(/(?:^|[};])\s*:root\s*\{([^{}]*)\}/g)) {
    const start = m.index + m[0].indexOf('{') + 1;
    let from = start;
    for (const part of m[1].split(';')) {
      const text = css.slice(from, from + part.length);
      from += part.length + 1;
      const colon = part.indexOf(':');
      if (colon < 0) continue;
      root.set(part.slice(0, colon).trim(), text.slice(colon + 1).trim());
    }
  }
  return { problems, urls, declared, uses, imports, root };
}

// Index of the quote that closes the string opened at `start`, or -1.
function stringEnd(css, start) {
  const quote = css[start];
  for (let j = start + 1; j < css.length; j += 1) {
    if (css[j] === '\\') j += 1;
    else if (css[j] === quote) return j;
    else if (css[j] === '\n') return -1;
  }
  return -1;
}

const normalise = (value) => value
  .replace(/\/\*[\s\S]*?\*\//g, '')
  .replace(/'/g, '"')
  .replace(/\s+/g, ' ')
  .replace(/\s*([,()])\s*/g, '$1')
  .replace(/(^|[^\d.])0\./g, '$1.')
  .trim()
  .toLowerCase();

// An address the program does not serve itself: any scheme but data:, or a
// network-path reference.
const isOutside = (address) => /^\/\//.test(address)
  || (/^[a-z][a-z\d+.-]*:/i.test(address) && !/^data:/i.test(address));

test('the checks see through comments, strings and data addresses', () => {
  const cases = [
    { css: 'a { b: c; }', sound: true },
    { css: 'a { b: "}"; } /* { */', sound: true },
    { css: 'a { b: c; ', sound: false },
    { css: 'a { b: c; } }', sound: false },
    { css: 'a { b: "c; }', sound: false },
    { css: 'a { b: c } /* d', sound: false },
    { css: `a { b: url("data:image/svg+xml,%3Csvg xmlns='http://www.w3.org/2000/svg'/%3E"); }`, urls: ['data:image/svg+xml,%3Csvg xmlns=\'http://www.w3.org/2000/svg\'/%3E'], outside: 0 },
    { css: 'a { b: url(https://fonts.example/x.css); c: URL( "//cdn.example/y.png" ); d: url(img/z.png) }', outside: 2 },
    { css: 'a { --x: 1; b: var(--x) var(--y, 2) var(--z); }', undeclared: ['--z'] },
    { css: '/* @import "x.css"; */ a { content: "@import"; }', imports: 0 },
  ];
  for (const c of cases) {
    const r = analyse(c.css);
    if ('sound' in c) assert.equal(r.problems.length === 0, c.sound, c.css);
    if ('urls' in c) assert.deepEqual(r.urls, c.urls, c.css);
    if ('outside' in c) assert.equal(r.urls.filter(isOutside).length, c.outside, c.css);
    if ('undeclared' in c) {
      assert.deepEqual(r.uses.filter((u) => !u.fallback && !r.declared.has(u.name)).map((u) => u.name), c.undeclared, c.css);
    }
    if ('imports' in c) assert.equal(r.imports, c.imports, c.css);
  }
});

const sheet = analyse(SHEET);

test('braces balance and every comment and string is closed', () => {
  assert.deepEqual(sheet.problems, []);
});

test('every design token is declared on :root with its value', () => {
  for (const [name, value] of Object.entries(TOKENS)) {
    assert.ok(sheet.root.has(name), `${name} is not declared on :root`);
    assert.equal(normalise(sheet.root.get(name)), normalise(value), name);
  }
});

test('every custom property used with var() is declared or has a fallback', () => {
  assert.ok(sheet.uses.length > 0);
  const missing = sheet.uses.filter((u) => !u.fallback && !sheet.declared.has(u.name)).map((u) => u.name);
  assert.deepEqual([...new Set(missing)], []);
});

test('the sheet loads nothing from outside the program', () => {
  assert.equal(sheet.imports, 0, 'the sheet has an @import');
  assert.deepEqual(sheet.urls.filter(isOutside), []);
});

test('every file the sheet names is one of the program\'s assets', () => {
  const named = sheet.urls.filter((u) => u.startsWith('/assets/'));
  assert.ok(named.length > 0, 'the sheet names no asset');
  const missing = named.filter((u) => !existsSync(new URL(`../../../ui${u}`, import.meta.url)));
  assert.deepEqual(missing, []);
});
