import test from 'node:test';
import assert from 'node:assert/strict';
import {
  initialOf,
  matchesFilter,
  modeHint,
  profileMetaLine,
  relativeTime,
  snippetPreview,
  usageText,
} from '../../../ui/assets/main/editor-text.js';

const NOW = 1_700_000_000;

test('relativeTime', async (t) => {
  const cases = [
    ['no time', null, 'never used yet'],
    ['missing', undefined, 'never used yet'],
    ['zero', 0, 'never used yet'],
    ['this second', NOW, 'just now'],
    ['59 s', NOW - 59, 'just now'],
    ['in the future counts as now', NOW + 500, 'just now'],
    ['60 s', NOW - 60, '1m ago'],
    ['minutes round down', NOW - 119, '1m ago'],
    ['last minute of the hour', NOW - 3599, '59m ago'],
    ['one hour', NOW - 3600, '1h ago'],
    ['hours round down', NOW - (2 * 3600 + 3599), '2h ago'],
    ['last second of the day', NOW - 86399, '23h ago'],
    ['one day', NOW - 86400, '1d ago'],
    ['many days', NOW - 400 * 86400 - 1, '400d ago'],
  ];
  for (const [name, seconds, expected] of cases) {
    await t.test(name, () => assert.equal(relativeTime(seconds, NOW), expected));
  }
  await t.test('now defaults to the clock', () => {
    assert.equal(relativeTime(Math.floor(Date.now() / 1000) - 7200), '2h ago');
  });
});

test('usage and the profile meta line', () => {
  const cases = [
    [{ use_count: 0, last_used_at: null }, 'Not used yet · never used yet'],
    [{ use_count: 1, last_used_at: NOW - 10 }, '1 dictation · just now'],
    [{ use_count: 2, last_used_at: NOW - 3 * 86400 }, '2 dictations · 3d ago'],
    [{ use_count: 1234, last_used_at: NOW - 600 }, '1234 dictations · 10m ago'],
  ];
  for (const [row, expected] of cases) assert.equal(profileMetaLine(row, NOW), expected, JSON.stringify(row));
  assert.equal(usageText(undefined), 'Not used yet');
});

test('initialOf', () => {
  const cases = [
    ['Slack', 'S'],
    ['  visual studio code', 'V'],
    ['', '?'],
    [null, '?'],
    ['   ', '?'],
    ['élan', 'É'],
    ['😀 Emoji app', '😀'],
    ['<b>', '<'],
  ];
  for (const [name, expected] of cases) assert.equal(initialOf(name), expected, String(name));
});

test('snippetPreview', () => {
  const sixty = 'x'.repeat(60);
  const cases = [
    ['Best,\n\n  Asha', 'Best, Asha'],
    ['\t lead and trail \n', 'lead and trail'],
    ['', '(empty expansion)'],
    ['   \n\t ', '(empty expansion)'],
    [null, '(empty expansion)'],
    [sixty, sixty],
    [sixty + 'y', sixty],
    ['a  ' + 'b'.repeat(70), 'a ' + 'b'.repeat(58)],
    // Characters, not UTF-16 units: an emoji is never cut in half.
    ['😀'.repeat(61), '😀'.repeat(60)],
  ];
  for (const [expansion, expected] of cases) assert.equal(snippetPreview(expansion), expected, JSON.stringify(expansion));
});

test('modeHint', () => {
  const cases = [
    ['default', 'Sentences, light punctuation cleanup'],
    ['markdown', 'Preserves headings, bullets, code blocks'],
    ['plain', 'Strip formatting · pure text'],
    ['code', 'snake/camel/kebab tokens, no prose'],
    ['Code', ''],
    ['toString', ''],
    ['', ''],
  ];
  for (const [mode, expected] of cases) assert.equal(modeHint(mode), expected, mode);
});

test('matchesFilter', () => {
  const cases = [
    ['', 'slack', 'com.tinyspeck.slackmacgap', true],
    ['sla', 'slack', 'com.tinyspeck.slackmacgap', true],
    ['tinyspeck', 'slack', 'com.tinyspeck.slackmacgap', true],
    // The key is compared in lower case; the query arrives lower-cased.
    ['vscode', 'visual studio', 'com.microsoft.VSCode', true],
    ['zoom', 'slack', 'com.tinyspeck.slackmacgap', false],
    ['x', undefined, undefined, false],
  ];
  for (const [query, name, key, expected] of cases) assert.equal(matchesFilter(query, name, key), expected, `${query} in ${name}/${key}`);
});
