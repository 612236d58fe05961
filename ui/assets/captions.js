// The captions card: shows each dictation's final text for a moment.
import { getCurrentWindow, listen } from './window.js';

const text = document.getElementById('caption-text');
const win = getCurrentWindow();
let hideTimer = null;

try {
  await listen('transcription://final', ({ payload }) => {
    const line = typeof payload === 'string' ? payload.trim() : '';
    if (!line) return;
    text.textContent = line;
    win.show().catch((error) => console.error('show failed:', error));
    clearTimeout(hideTimer);
    hideTimer = setTimeout(() => {
      win.hide().catch((error) => console.error('hide failed:', error));
    }, 2500);
  });
} catch (error) {
  console.error('listening failed:', error);
}
