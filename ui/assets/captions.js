// The captions card: the text of the dictation in progress (partial
// captions, when the engine streams them) and each final text, shown for a
// moment in a window of its own that the page shows and hides.
import { getCurrentWindow, listen } from './window.js';

const HIDE_AFTER_FINAL_MS = 500;
const HIDE_AFTER_READY_MS = 120;
// How long the card's fade lasts before the window goes.
const FADE_MS = 200;

const card = document.getElementById('caption-card');
const text = document.getElementById('caption-text');
const win = getCurrentWindow();

// The one pending hide: waiting for its delay, or fading out.
let hideTimer = null;

const ignore = () => {};

function cancelHide() {
  if (hideTimer !== null) {
    clearTimeout(hideTimer);
    hideTimer = null;
  }
}

export function showCaption(caption, kind) {
  text.textContent = caption;
  card.classList.remove('partial', 'final');
  card.classList.add(kind, 'visible');
  win.show().catch(ignore);
  // A caption that arrives while the card fades out also stops that hide:
  // the window never disappears over a text just shown.
  cancelHide();
}

export function hideCaptionAfter(delayMs) {
  cancelHide();
  hideTimer = setTimeout(() => {
    card.classList.remove('visible');
    hideTimer = setTimeout(() => {
      hideTimer = null;
      win.hide().catch(ignore);
    }, FADE_MS);
  }, delayMs);
}

const isText = (value) => typeof value === 'string';

await Promise.all([
  listen('transcription://partial', ({ payload }) => {
    const partial = payload && isText(payload.text) ? payload.text : '';
    showCaption(partial, 'partial');
  }),
  listen('transcription://final', ({ payload }) => {
    if (isText(payload) && payload.trim() !== '') showCaption(payload, 'final');
    hideCaptionAfter(HIDE_AFTER_FINAL_MS);
  }),
  listen('recording-state', ({ payload }) => {
    if (payload === 'Ready') hideCaptionAfter(HIDE_AFTER_READY_MS);
  }),
]).catch(ignore);
