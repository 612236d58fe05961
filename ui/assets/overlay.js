// The overlay button: a click starts or stops a dictation and plays a short
// pop. The core sets the button's state classes itself (it replaces the whole
// class attribute after every recorder state change, and adds or removes
// "is-arming" while Caps Lock is held); this page only adds "is-clicking".
import { invoke } from './core.js';

// How long "is-clicking" stays on (the pop itself lasts 380 ms).
const POP_MS = 420;
// How long after a command settled the button takes clicks again.
const REARM_MS = 180;

const mic = document.getElementById('mic');

// Set from an accepted click until REARM_MS after its command settled.
let clickInFlight = false;
let popTimer = null;

function pop() {
  clearTimeout(popTimer);
  // A pop still showing from the previous click starts over.
  if (mic.classList.contains('is-clicking')) {
    mic.classList.remove('is-clicking');
    void mic.offsetWidth;
  }
  mic.classList.add('is-clicking');
  popTimer = setTimeout(() => {
    popTimer = null;
    // The core may have replaced the class attribute meanwhile; removing an
    // absent class changes nothing.
    mic.classList.remove('is-clicking');
  }, POP_MS);
}

mic.addEventListener('click', async () => {
  if (clickInFlight || mic.classList.contains('transcribing')) return;
  clickInFlight = true;
  pop();
  try {
    await invoke('toggle_recording');
  } catch (error) {
    console.error('[quorvel] Overlay toggle failed:', error);
  }
  setTimeout(() => {
    clickInFlight = false;
  }, REARM_MS);
});
