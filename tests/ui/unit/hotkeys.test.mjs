import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';

import {
  formatHotkeyLabel,
  heldElsewhereText,
  hotkeyFromKeyEvent,
  hotkeysAreDistinct,
  unexpressibleModifierText,
  usedByOtherAction,
} from '../../../ui/assets/main/hotkeys.js';

// The shortcut texts the core's parser takes from a capture.
const accelerators = JSON.parse(readFileSync(new URL('../../data/accelerators.json', import.meta.url), 'utf8'));
const pageCodes = new Set(accelerators.page_codes);
const pageTexts = new Set(accelerators.page_prefixes.flatMap((prefix) => accelerators.page_codes.map((code) => prefix + code)));

const range = (prefix, from, to) => Array.from({ length: to - from + 1 }, (_, i) => `${prefix}${from + i}`);
const letters = Array.from({ length: 26 }, (_, i) => `Key${String.fromCharCode(65 + i)}`);

// Every physical key code a browser reports (the UI Events code values).
const ALL_CODES = [
  ...letters, ...range('Digit', 0, 9), ...range('Numpad', 0, 9), ...range('F', 1, 24),
  'Backquote', 'Backslash', 'BracketLeft', 'BracketRight', 'Comma', 'Equal', 'IntlBackslash', 'IntlRo', 'IntlYen',
  'Minus', 'Period', 'Quote', 'Semicolon', 'Slash',
  'AltLeft', 'AltRight', 'Backspace', 'CapsLock', 'ContextMenu', 'ControlLeft', 'ControlRight', 'Enter', 'MetaLeft',
  'MetaRight', 'ShiftLeft', 'ShiftRight', 'Space', 'Tab', 'Convert', 'KanaMode', 'Lang1', 'Lang2', 'Lang3', 'Lang4',
  'Lang5', 'NonConvert',
  'Delete', 'End', 'Help', 'Home', 'Insert', 'PageDown', 'PageUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'ArrowUp',
  'NumLock', 'NumpadAdd', 'NumpadBackspace', 'NumpadClear', 'NumpadClearEntry', 'NumpadComma', 'NumpadDecimal',
  'NumpadDivide', 'NumpadEnter', 'NumpadEqual', 'NumpadHash', 'NumpadMemoryAdd', 'NumpadMemoryClear',
  'NumpadMemoryRecall', 'NumpadMemoryStore', 'NumpadMemorySubtract', 'NumpadMultiply', 'NumpadParenLeft',
  'NumpadParenRight', 'NumpadStar', 'NumpadSubtract',
  'Escape', 'Fn', 'FnLock', 'PrintScreen', 'ScrollLock', 'Pause',
  'BrowserBack', 'BrowserFavorites', 'BrowserForward', 'BrowserHome', 'BrowserRefresh', 'BrowserSearch', 'BrowserStop',
  'Eject', 'LaunchApp1', 'LaunchApp2', 'LaunchMail', 'MediaPlayPause', 'MediaSelect', 'MediaStop', 'MediaTrackNext',
  'MediaTrackPrevious', 'Power', 'Sleep', 'AudioVolumeDown', 'AudioVolumeMute', 'AudioVolumeUp', 'WakeUp',
  'Hyper', 'Super', 'Turbo', 'Abort', 'Resume', 'Suspend', 'Again', 'Copy', 'Cut', 'Find', 'Open', 'Paste', 'Props',
  'Select', 'Undo', 'Hiragana', 'Katakana', 'Unidentified', '',
];

// Every combination of the four modifier flags, with the prefix it writes.
const COMBOS = Array.from({ length: 16 }, (_, bits) => {
  const mods = { ctrlKey: !!(bits & 1), metaKey: !!(bits & 2), shiftKey: !!(bits & 4), altKey: !!(bits & 8) };
  const prefix = [mods.ctrlKey || mods.metaKey ? 'CmdOrCtrl+' : '', mods.shiftKey ? 'Shift+' : '', mods.altKey ? 'Alt+' : ''].join('');
  return { mods, prefix };
});

const press = (code, mods = {}, key = 'x') => hotkeyFromKeyEvent({ code, key, ctrlKey: false, metaKey: false, shiftKey: false, altKey: false, ...mods });

test('every shortcut a key press gives is one the core parses, and other keys give none', () => {
  for (const code of ALL_CODES) {
    if (code === 'CapsLock') continue;
    for (const { mods, prefix } of COMBOS) {
      const got = press(code, mods);
      if (pageCodes.has(code)) {
        assert.equal(got, prefix + code, `${code} with ${JSON.stringify(mods)}`);
        assert.ok(pageTexts.has(got), `${got} is not among the parser's texts`);
      } else {
        assert.equal(got, null, `${code} with ${JSON.stringify(mods)} should give nothing`);
      }
    }
  }
  // Every code the parser list names is one a keyboard can report.
  for (const code of pageCodes) assert.ok(ALL_CODES.includes(code), `${code} is not a key code`);
});

test('key presses give shortcut texts', async (t) => {
  const cases = [
    ['Command and Shift with K', 'KeyK', { metaKey: true, shiftKey: true }, 'k', 'CmdOrCtrl+Shift+KeyK'],
    ['Control instead of Command', 'KeyK', { ctrlKey: true, shiftKey: true }, 'k', 'CmdOrCtrl+Shift+KeyK'],
    ['a letter alone', 'KeyJ', {}, 'j', 'KeyJ'],
    ['a digit with Alt', 'Digit5', { altKey: true }, '5', 'Alt+Digit5'],
    ['the semicolon of the default fix-up key', 'Semicolon', { ctrlKey: true, shiftKey: true }, ':', 'CmdOrCtrl+Shift+Semicolon'],
    ['Caps Lock alone', 'CapsLock', {}, 'CapsLock', 'CapsLock'],
    ['Caps Lock whatever the modifiers', 'CapsLock', { ctrlKey: true, shiftKey: true, altKey: true }, 'CapsLock', 'CapsLock'],
    ['a function key', 'F5', { ctrlKey: true }, 'F5', null],
    ['a modifier alone', 'ShiftLeft', { shiftKey: true }, 'Shift', null],
    ['an accepted code whose key is a modifier', 'KeyA', { ctrlKey: true }, 'Control', null],
    ['an accepted code whose key is Meta', 'Space', {}, 'Meta', null],
    ['a media key', 'AudioVolumeUp', {}, 'AudioVolumeUp', null],
    ['no code at all', undefined, {}, 'a', null],
  ];
  for (const [name, code, mods, key, expected] of cases) {
    await t.test(name, () => assert.equal(press(code, mods, key), expected));
  }
});

test('shortcut labels', async (t) => {
  const mac = 'MacIntel';
  const linux = 'Linux x86_64';
  const cases = [
    ['CmdOrCtrl+Shift+Space', mac, 'Cmd+Shift+Space'],
    ['CapsLock', mac, 'Caps Lock'],
    ['CmdOrCtrl+Shift+Semicolon', mac, 'Cmd+Shift+;'],
    ['CmdOrCtrl+Alt+ArrowUp', mac, 'Cmd+Alt+Up'],
    ['CmdOrCtrl+KeyK', 'iPad', 'Cmd+K'],
    ['CmdOrCtrl+Shift+Space', linux, 'Ctrl+Shift+Space'],
    ['CapsLock', linux, 'Caps Lock'],
    ['CmdOrCtrl+Shift+Semicolon', linux, 'Ctrl+Shift+;'],
    ['CmdOrCtrl+Digit5', '', 'Ctrl+5'],
    ['Meta+Control+KeyK', linux, 'Cmd+Ctrl+K'],
    ['Shift+Backquote', linux, 'Shift+`'],
    ['Alt+Backslash', linux, 'Alt+\\'],
    ['Quote', linux, "'"],
    ['Minus+Equal+BracketLeft+BracketRight+Comma+Period+Slash', linux, '-+=+[+]+,+.+/'],
    ['ArrowLeft', linux, 'Left'],
    ['', linux, ''],
  ];
  for (const [accelerator, platform, expected] of cases) {
    await t.test(`${accelerator || '(empty)'} on ${platform || '(none)'}`, () =>
      assert.equal(formatHotkeyLabel(accelerator, platform), expected));
  }
});

// What the keys of some layouts type, as the shell reports them: the
// shortcut keeps its key position and reads as the user's key.
const US = {
  KeyA: 'A', KeyJ: 'J', KeyK: 'K', KeyM: 'M', Digit7: '7', Semicolon: ';', Quote: "'", Backquote: '`', Slash: '/',
  BracketLeft: '[', Comma: ',', Period: '.', Minus: '-', Equal: '=', Backslash: '\\', BracketRight: ']',
};
const GERMAN = { ...US, Semicolon: 'Ö', Quote: 'Ä', Backquote: '^', BracketLeft: 'Ü', KeyY: 'Z', KeyZ: 'Y', Slash: '-', Minus: 'ß' };
const FRENCH = { ...US, Semicolon: 'M', KeyQ: 'A', KeyA: 'Q', KeyM: ',', Digit7: 'È' };

test('shortcut labels follow the keyboard layout', async (t) => {
  const cases = [
    // A US layout (or none known) reads as the plain labels.
    ['CmdOrCtrl+Shift+Semicolon', US, 'Ctrl+Shift+;'],
    ['CmdOrCtrl+Shift+Semicolon', null, 'Ctrl+Shift+;'],
    ['CmdOrCtrl+Shift+Semicolon', {}, 'Ctrl+Shift+;'],
    ['CmdOrCtrl+Alt+ArrowUp', US, 'Ctrl+Alt+Up'],
    ['CmdOrCtrl+Shift+Space', GERMAN, 'Ctrl+Shift+Space'],
    ['CapsLock', GERMAN, 'Caps Lock'],
    ['Alt+Digit7', US, 'Alt+7'],
    ['Backquote', US, '`'],
    // Other layouts name the key the user presses.
    ['CmdOrCtrl+Shift+Semicolon', GERMAN, 'Ctrl+Shift+Ö'],
    ['CmdOrCtrl+Shift+Semicolon', FRENCH, 'Ctrl+Shift+M'],
    ['CmdOrCtrl+KeyZ', GERMAN, 'Ctrl+Y'],
    ['Alt+Digit7', FRENCH, 'Alt+È'],
    ['CmdOrCtrl+Shift+Backquote', GERMAN, 'Ctrl+Shift+^'],
    // A position the layout does not type falls back to the US character.
    ['CmdOrCtrl+Numpad1', GERMAN, 'Ctrl+Numpad1'],
    ['CmdOrCtrl+Shift+Semicolon', { Semicolon: '' }, 'Ctrl+Shift+;'],
  ];
  for (const [accelerator, labels, expected] of cases) {
    await t.test(`${accelerator} with ${labels === GERMAN ? 'German' : labels === FRENCH ? 'French' : JSON.stringify(labels)?.slice(0, 20)}`, () =>
      assert.equal(formatHotkeyLabel(accelerator, 'Linux x86_64', labels), expected));
  }
  await t.test('on a Mac CmdOrCtrl still reads Cmd', () =>
    assert.equal(formatHotkeyLabel('CmdOrCtrl+Shift+Semicolon', 'MacIntel', GERMAN), 'Cmd+Shift+Ö'));
});

test('status lines of a capture the shell refused', () => {
  assert.equal(
    heldElsewhereText('CmdOrCtrl+Alt+KeyJ', 'Linux x86_64', US),
    'Ctrl+Alt+J is already taken by another application. Press another combination or Esc to cancel.',
  );
  assert.equal(
    heldElsewhereText('CmdOrCtrl+Shift+Semicolon', 'Linux x86_64', GERMAN),
    'Ctrl+Shift+Ö is already taken by another application. Press another combination or Esc to cancel.',
  );
  assert.equal(heldElsewhereText(null), 'That combination is already taken by another application. Press another combination or Esc to cancel.');
  for (const modifier of ['Super', 'Hyper', 'AltGr']) {
    assert.equal(
      unexpressibleModifierText(modifier),
      `${modifier} cannot be part of a shortcut. Use Ctrl, Shift or Alt with a key, or press Esc to cancel.`,
    );
  }
});

test('distinct shortcuts and shortcuts of other actions', async (t) => {
  const record = (toggleHotkey, pushToTalkHotkey, fixupHotkey) => ({ toggleHotkey, pushToTalkHotkey, fixupHotkey });
  const distinct = [
    [record('CmdOrCtrl+Shift+Space', 'CapsLock', 'CmdOrCtrl+Shift+Semicolon'), true],
    [record('CmdOrCtrl+Shift+Space', 'CapsLock', ''), true],
    [record('KeyA', 'keya', 'KeyB'), true],
    [record('KeyA', 'CapsLock', 'KeyA'), false],
    [record('KeyA', 'KeyA', 'KeyB'), false],
    [record('KeyB', 'KeyA', 'KeyA'), false],
    [record('', 'CapsLock', ''), false],
  ];
  for (const [r, expected] of distinct) {
    await t.test(`distinct ${JSON.stringify(r)}`, () => assert.equal(hotkeysAreDistinct(r), expected));
  }
  const r = record('CmdOrCtrl+Shift+Space', 'CapsLock', '');
  const used = [
    ['toggle', 'CmdOrCtrl+Shift+Space', false],
    ['toggle', 'CapsLock', true],
    ['ptt', 'CmdOrCtrl+Shift+Space', true],
    ['fixup', 'CapsLock', true],
    ['toggle', '', false],
    ['ptt', 'KeyK', false],
  ];
  for (const [target, accelerator, expected] of used) {
    await t.test(`${target} ${accelerator || '(empty)'}`, () => assert.equal(usedByOtherAction(r, target, accelerator), expected));
  }
});
