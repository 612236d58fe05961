// Texts of the fix-up page: the subtitle for each kind of fix-up request,
// the status after a save, and the rule that enables Save. Pure functions
// (no DOM), so that they run under node as well as in the page.

// How much of an unmatched selection the subtitle quotes, in UTF-16 code units.
export const EXCERPT_UNITS = 60;

export const CAPTURING_SUBTITLE = 'Capturing your selection…';
export const NO_SELECTION_SUBTITLE = 'Select the pasted text in your app first, then press the fix-up shortcut again.';
export const SAVING_STATUS = 'Saving…';

const isHighSurrogate = (unit) => unit >= 0xd800 && unit <= 0xdbff;
const isLowSurrogate = (unit) => unit >= 0xdc00 && unit <= 0xdfff;

// The first EXCERPT_UNITS code units of `text`, followed by "…" when the
// text is longer. A character written as a surrogate pair is never cut in
// two: when the limit falls inside a pair, the excerpt stops before it.
export function selectionExcerpt(text) {
  const s = String(text ?? '');
  if (s.length <= EXCERPT_UNITS) return s;
  let end = EXCERPT_UNITS;
  if (isHighSurrogate(s.charCodeAt(end - 1)) && isLowSurrogate(s.charCodeAt(end))) end -= 1;
  return `${s.slice(0, end)}…`;
}

export function noMatchSubtitle(selection) {
  return `No transcription within the last 30 minutes matched "${selectionExcerpt(selection)}".`;
}

// `app` is the dictation's application identifier, or null when unknown.
export function matchSubtitle(app) {
  const name = app === null || app === undefined ? 'unknown app' : String(app);
  return `Matched a transcription from ${name}. Edit the right side and save.`;
}

// The subtitle for a fix-up request, or null for a payload that is not one.
export function subtitleFor(start) {
  switch (start?.kind) {
    case 'no-selection':
      // The core says why when nothing could be copied (a key still held).
      return typeof start.reason === 'string' && start.reason !== '' ? start.reason : NO_SELECTION_SUBTITLE;
    case 'no-match':
      return noMatchSubtitle(start.selection);
    case 'match':
      return start.transcription && typeof start.transcription === 'object'
        ? matchSubtitle(start.transcription.app_bundle_id)
        : null;
    default:
      return null;
  }
}

// The status after a save that recorded `n` corrections.
export function savedStatus(n) {
  return `Saved. Recorded ${n} correction${n === 1 ? '' : 's'}.`;
}

export function failedStatus(error) {
  return `Failed: ${error}`;
}

// Whether the typed `text` may be saved over the stored `cleaned` text:
// not blank, and not the stored text itself.
export function canSave(text, cleaned) {
  const typed = String(text ?? '');
  return typed.trim() !== '' && typed !== String(cleaned ?? '');
}
