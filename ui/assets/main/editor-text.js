// Texts of the Apps and Snippets editors: pure, no DOM, so that they run
// under node as well as in the page.

// The postprocess modes a profile offers, in the order of its list.
export const POSTPROCESS_MODES = Object.freeze(['default', 'markdown', 'plain', 'code']);

// The identifier cases of the "code" mode: value and label.
export const CODE_CASES = Object.freeze([
  Object.freeze({ value: 'snake', label: 'snake_case' }),
  Object.freeze({ value: 'camel', label: 'camelCase' }),
  Object.freeze({ value: 'kebab', label: 'kebab-case' }),
]);

const MODE_HINTS = Object.freeze({
  default: 'Sentences, light punctuation cleanup',
  markdown: 'Preserves headings, bullets, code blocks',
  plain: 'Strip formatting · pure text',
  code: 'snake/camel/kebab tokens, no prose',
});

const PREVIEW_LENGTH = 60;

// The current Unix time in whole seconds.
export function nowSeconds() {
  return Math.floor(Date.now() / 1000);
}

// How long ago the Unix time `seconds` was, seen from `now` (Unix seconds):
// "never used yet" for a missing time or 0, then "just now", minutes, hours
// and days, each rounded down. A time in the future counts as just now.
export function relativeTime(seconds, now = nowSeconds()) {
  const then = Number(seconds);
  if (seconds === null || seconds === undefined || !Number.isFinite(then) || then === 0) return 'never used yet';
  const ago = Math.max(0, Math.floor(Number(now)) - then);
  if (ago < 60) return 'just now';
  if (ago < 3600) return `${Math.floor(ago / 60)}m ago`;
  if (ago < 86400) return `${Math.floor(ago / 3600)}h ago`;
  return `${Math.floor(ago / 86400)}d ago`;
}

// How often an application was dictated into.
export function usageText(useCount) {
  const n = Math.floor(Number(useCount));
  if (!Number.isFinite(n) || n <= 0) return 'Not used yet';
  return n === 1 ? '1 dictation' : `${n} dictations`;
}

// The meta line of a profile card: its usage and when it was last used.
export function profileMetaLine(row, now = nowSeconds()) {
  return `${usageText(row?.use_count)} · ${relativeTime(row?.last_used_at ?? null, now)}`;
}

// The avatar letter of a display name: its first character in upper case,
// "?" when there is none.
export function initialOf(name) {
  const first = Array.from(String(name || '?').trim())[0];
  return first ? first.toUpperCase() : '?';
}

// A snippet's expansion on one line: every run of white space made one
// space, trimmed, cut to its first 60 characters; "(empty expansion)" when
// nothing is left.
export function snippetPreview(expansion) {
  const flat = String(expansion ?? '').replace(/\s+/g, ' ').trim();
  if (flat === '') return '(empty expansion)';
  return Array.from(flat).slice(0, PREVIEW_LENGTH).join('');
}

// The hint under a profile's postprocess mode; empty for a mode not listed.
export function modeHint(mode) {
  return Object.hasOwn(MODE_HINTS, mode) ? MODE_HINTS[mode] : '';
}

// The avatar glyph and the tag of a snippet.
export function snippetGlyph(isDynamic) {
  return isDynamic ? '❯' : '▤';
}

export function snippetTag(isDynamic) {
  return isDynamic ? 'DYNAMIC' : 'STATIC';
}

// Whether `query` (already trimmed and in lower case) selects a card whose
// filter keys are `name` (lower case) and `key` (any case). An empty query
// selects every card.
export function matchesFilter(query, name, key) {
  if (query === '') return true;
  return String(name ?? '').includes(query) || String(key ?? '').toLowerCase().includes(query);
}

// The question before a profile's reset, and before a snippet's delete. The
// values go in as plain text: the native dialog shows no markup.
export function resetProfileQuestion(displayName) {
  return `Reset the profile for "${displayName ?? ''}"? Saved customisations will be removed; transcription history is kept.`;
}

export function deleteSnippetQuestion(trigger) {
  return `Delete snippet "${trigger ?? ''}"?`;
}
