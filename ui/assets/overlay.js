// The overlay button: a click starts or stops a dictation. The core sets
// the button's state classes itself.
import { invoke } from './core.js';

const mic = document.getElementById('mic');

mic.addEventListener('click', () => {
  if (mic.classList.contains('transcribing')) return;
  invoke('toggle_recording').catch((error) => console.error('toggle_recording failed:', error));
});
