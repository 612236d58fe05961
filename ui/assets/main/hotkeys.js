// Shortcut texts of the main page: what a key press turns into, how a
// shortcut is shown, and the checks that keep the three actions apart.
// Pure functions only: no DOM, so the tests import this module directly.

// The settings key of each shortcut a capture can replace.
export const HOTKEY_KEYS = Object.freeze({
  toggle: 'toggleHotkey',
  ptt: 'pushToTalkHotkey',
  fixup: 'fixupHotkey',
});

export const CAPS_LOCK = 'CapsLock';

// Key codes a shortcut may end with, besides the "Key…", "Digit…" and
// "Numpad…" families.
const NAMED_CODES = new Set([
  'Space', 'Enter', 'Tab', 'Escape', 'Backspace', 'Delete', 'Insert', 'Home', 'End', 'PageUp', 'PageDown',
  'ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'Backquote', 'Minus', 'Equal', 'BracketLeft',
  'BracketRight', 'Backslash', 'Semicolon', 'Quote', 'Comma', 'Period', 'Slash',
]);

const CODE_FAMILIES = ['Key', 'Digit', 'Numpad'];

// Key values of the modifier keys themselves: never a shortcut's key.
const MODIFIER_KEYS = new Set(['Control', 'Shift', 'Alt', 'Meta']);

export function isAcceptedCode(code) {
  if (typeof code !== 'string' || code === '') return false;
  return NAMED_CODES.has(code) || CODE_FAMILIES.some((family) => code.startsWith(family) && code.length > family.length);
}

// The shortcut text of a key-down, or null when the key cannot end one.
// `event` needs only the KeyboardEvent fields read here: code, key,
// ctrlKey, metaKey, shiftKey, altKey.
export function hotkeyFromKeyEvent(event) {
  const code = event?.code;
  if (code === CAPS_LOCK) return CAPS_LOCK;
  if (!isAcceptedCode(code)) return null;
  if (MODIFIER_KEYS.has(event.key)) return null;
  const parts = [];
  if (event.metaKey || event.ctrlKey) parts.push('CmdOrCtrl');
  if (event.shiftKey) parts.push('Shift');
  if (event.altKey) parts.push('Alt');
  parts.push(code);
  return parts.join('+');
}

export function isApplePlatform(platform) {
  return /Mac|iPhone|iPad|iPod/.test(String(platform ?? ''));
}

// Key-code words and what a label shows for them, applied in this order.
const LABEL_WORDS = [
  ['Key', ''],
  ['Digit', ''],
  ['Arrow', ''],
  ['Meta', 'Cmd'],
  ['Control', 'Ctrl'],
  ['Backquote', '`'],
  ['Minus', '-'],
  ['Equal', '='],
  ['BracketLeft', '['],
  ['BracketRight', ']'],
  ['Backslash', '\\'],
  ['Semicolon', ';'],
  ['Quote', "'"],
  ['Comma', ','],
  ['Period', '.'],
  ['Slash', '/'],
];

function replaceWords(text) {
  let label = text;
  for (const [word, shown] of LABEL_WORDS) label = label.replaceAll(word, shown);
  return label;
}

// The text shown for a shortcut; `platform` is the web view's platform
// string (navigator.platform), which decides how CmdOrCtrl reads.
// Shortcuts are key positions: `keyLabels` ({"Semicolon": "Ö"}, what each
// position types in the user's keyboard layout) names the key as the user
// sees it; a position it leaves out reads by its US character.
export function formatHotkeyLabel(accelerator, platform = '', keyLabels = null) {
  const text = String(accelerator ?? '');
  if (text === CAPS_LOCK) return 'Caps Lock';
  const label = text.replace('CmdOrCtrl', isApplePlatform(platform) ? 'Cmd' : 'Ctrl');
  const cut = label.lastIndexOf('+');
  const key = label.slice(cut + 1);
  const shown = keyLabels && Object.hasOwn(keyLabels, key) ? String(keyLabels[key] ?? '') : '';
  if (shown === '') return replaceWords(label);
  return `${replaceWords(label.slice(0, cut + 1))}${shown}`;
}

// The capture's status line when the combination pressed is held by another
// program (its keys never reached the page), worded as a save and the
// start-up notice word it: `accelerator` is the combination the shell saw
// held, or null when it could not tell.
export function heldElsewhereText(accelerator, platform = '', keyLabels = null) {
  const which = accelerator ? formatHotkeyLabel(accelerator, platform, keyLabels) : 'That combination';
  return `${which} is already taken by another application. Press another combination or Esc to cancel.`;
}

// The capture's status line for a key pressed with a modifier shortcuts
// cannot hold ("Super", "Hyper", "AltGr").
export function unexpressibleModifierText(modifier) {
  const name = String(modifier ?? '').trim() || 'That modifier';
  return `${name} cannot be part of a shortcut. Use Ctrl, Shift or Alt with a key, or press Esc to cancel.`;
}

const hotkeyText = (record, target) => String(record?.[HOTKEY_KEYS[target]] ?? '');

// True when the three shortcuts of the record are pairwise different texts.
export function hotkeysAreDistinct(record) {
  const [toggle, ptt, fixup] = Object.keys(HOTKEY_KEYS).map((target) => hotkeyText(record, target));
  return toggle !== ptt && toggle !== fixup && ptt !== fixup;
}

// True when `accelerator` is the shortcut of an action other than `target`
// (an empty shortcut belongs to no action).
export function usedByOtherAction(record, target, accelerator) {
  return Object.keys(HOTKEY_KEYS).some((other) => {
    if (other === target) return false;
    const text = hotkeyText(record, other);
    return text !== '' && text === accelerator;
  });
}
