// The fix-up page's texts and its Save rule.
import test from 'node:test';
import assert from 'node:assert/strict';
import {
  selectionExcerpt,
  subtitleFor,
  savedStatus,
  failedStatus,
  canSave,
} from '../../../ui/assets/fixup-text.js';

const units = (n, unit = 'a') => unit.repeat(n);
const PAIR = '😀'; // one character, two UTF-16 code units

test('selectionExcerpt quotes at most 60 code units and never splits a character', () => {
  const cases = [
    ['empty', '', ''],
    ['59 units, whole', units(59), units(59)],
    ['60 units, whole and without an ellipsis', units(60), units(60)],
    ['61 units, cut to 60 with an ellipsis', units(61), `${units(60)}…`],
    ['far longer', units(500), `${units(60)}…`],
    ['pair ending at unit 60 stays whole', units(58) + PAIR + 'b', `${units(58)}${PAIR}…`],
    ['pair across the limit is left out', units(59) + PAIR, `${units(59)}…`],
    ['pair across the limit, more after it', units(59) + PAIR + 'more', `${units(59)}…`],
    ['pair starting right after the limit', units(60) + PAIR, `${units(60)}…`],
    ['60 units ending in a pair, whole', units(58) + PAIR, units(58) + PAIR],
    ['a lone high surrogate at the limit is kept', units(59) + '\ud83dxyz', `${units(59)}\ud83d…`],
    ['non-ASCII counted in code units', 'é'.repeat(61), `${'é'.repeat(60)}…`],
    ['null as empty', null, ''],
  ];
  for (const [name, input, expected] of cases) {
    assert.equal(selectionExcerpt(input), expected, name);
  }
});

test('subtitleFor each kind of fix-up request', () => {
  const match = (app) => ({ kind: 'match', selection: 'ignored', transcription: { id: 1, cleaned_text: 'x', app_bundle_id: app } });
  const cases = [
    [{ kind: 'no-selection' }, 'Select the pasted text in your app first, then press the fix-up shortcut again.'],
    [{ kind: 'no-selection', reason: 'A key was still held down.' }, 'A key was still held down.'],
    [{ kind: 'no-selection', reason: '' }, 'Select the pasted text in your app first, then press the fix-up shortcut again.'],
    [{ kind: 'no-selection', reason: 7 }, 'Select the pasted text in your app first, then press the fix-up shortcut again.'],
    [{ kind: 'no-match', selection: 'hello there' }, 'No transcription within the last 30 minutes matched "hello there".'],
    [{ kind: 'no-match', selection: units(61) }, `No transcription within the last 30 minutes matched "${units(60)}…".`],
    [{ kind: 'no-match', selection: '' }, 'No transcription within the last 30 minutes matched "".'],
    [match('com.example.notes'), 'Matched a transcription from com.example.notes. Edit the right side and save.'],
    [match(null), 'Matched a transcription from unknown app. Edit the right side and save.'],
    [match(''), 'Matched a transcription from . Edit the right side and save.'],
    // Not fix-up requests.
    [null, null],
    [{}, null],
    [{ kind: 'other' }, null],
    [{ kind: 'match' }, null],
    ['match', null],
  ];
  for (const [start, expected] of cases) {
    assert.equal(subtitleFor(start), expected, JSON.stringify(start));
  }
});

test('savedStatus: "correction" only for exactly one', () => {
  const cases = [
    [0, 'Saved. Recorded 0 corrections.'],
    [1, 'Saved. Recorded 1 correction.'],
    [2, 'Saved. Recorded 2 corrections.'],
    [11, 'Saved. Recorded 11 corrections.'],
  ];
  for (const [n, expected] of cases) assert.equal(savedStatus(n), expected);
  assert.equal(failedStatus('database is locked'), 'Failed: database is locked');
});

test('canSave: not blank and not the stored text', () => {
  const stored = 'their going home';
  const cases = [
    ['', false],
    ['   ', false],
    ['\n\t ', false],
    [stored, false],
    [`${stored} `, true],
    [` ${stored}`, true],
    ["they're going home", true],
    ['x', true],
  ];
  for (const [typed, expected] of cases) {
    assert.equal(canSave(typed, stored), expected, JSON.stringify(typed));
  }
});
