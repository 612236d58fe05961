// Pure helpers of the main page: no DOM, no side effects, so that they run
// under node as well as in the page.

// `text` made safe for markup and attribute values. Anything that is not a
// string is turned into one first; null and undefined give the empty text.
export function escapeHtml(text) {
  return String(text ?? '')
    .replace(/&/g, '&amp;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;');
}

// True when `text` is missing or only white space.
export function isBlank(text) {
  return String(text ?? '').trim() === '';
}

// The text a failed command handed the page, unchanged. Commands reject with
// the core's error text; anything else (a thrown Error) gives its message.
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

// The sidebar status for a "recording-state" payload: the class of the
// identity block and the text of the status line.
export function recordingStatus(payload) {
  if (payload === 'Recording') return { className: 'recording', text: 'Recording...' };
  if (payload === 'Transcribing') return { className: 'transcribing', text: 'Transcribing...' };
  return { className: 'ready', text: 'Ready' };
}

// The toast markup for a "toast" event payload, or null when there is
// nothing to show (no text, or only white space). The text shows at most a
// few lines (class "toast-text"); the whole of it is the element's title.
export function toastEventMarkup(payload) {
  if (typeof payload !== 'string' || isBlank(payload)) return null;
  const text = escapeHtml(payload);
  return `<div class="toast-text" title="${text}">${text}</div>`;
}

// How long the toast of a "toast" event stays, in milliseconds: long enough
// to read after the keys of the dictation it tells about are let go (it often
// arrives while they are still held). 80 ms a character, at least 2,500 ms
// (a short message) and at most 12,000 ms (a service's error page, which
// shows a few lines only): "It is on the clipboard: paste it with Ctrl+V."
// and its opening sentence stay 8 s.
export const TOAST_EVENT_MIN_MS = 2500;
export const TOAST_EVENT_MAX_MS = 12000;
const TOAST_READING_MS_PER_CHARACTER = 80;
export function toastEventDuration(payload) {
  const characters = [...String(payload ?? '').trim()].length;
  return Math.min(TOAST_EVENT_MAX_MS, Math.max(TOAST_EVENT_MIN_MS, characters * TOAST_READING_MS_PER_CHARACTER));
}

// The toast markup for a notice left for the page, or null when it is
// blank: the whole text, never cut short (it names a file the user may
// need to find).
export function noticeMarkup(text) {
  if (typeof text !== 'string' || isBlank(text)) return null;
  return `<div class="notice-text">${escapeHtml(text)}</div>`;
}

// The toast markup for an "auto-learn://applied" payload
// ({ count, app, sample_wrong, sample_right }).
export function autoLearnToastMarkup(payload) {
  const { count, app, sample_wrong: wrong, sample_right: right } = payload ?? {};
  const noun = count === 1 ? 'correction' : 'corrections';
  let markup = `<strong>Learned ${escapeHtml(count ?? 0)} ${noun} from ${escapeHtml(app)}</strong>`;
  if (!isEmptyText(wrong) && !isEmptyText(right)) {
    markup += `<div class="sample">${escapeHtml(wrong)} → ${escapeHtml(right)}</div>`;
  }
  return markup;
}

const isEmptyText = (value) => value === undefined || value === null || String(value) === '';
