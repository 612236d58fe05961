// The fix-up window's page: shows the pending fix-up.
import { invoke } from './core.js';
import { getCurrentWindow, listen } from './window.js';

const stateText = document.getElementById('fixup-state');

function render(start) {
  if (!start || typeof start !== 'object') return;
  if (start.kind === 'match') {
    stateText.textContent = `Dictated: ${start.transcription?.cleaned_text ?? ''}`;
  } else if (start.kind === 'no-match') {
    stateText.textContent = `No dictation matches: ${start.selection ?? ''}`;
  } else {
    stateText.textContent = 'Nothing was selected.';
  }
}

async function takePending() {
  try {
    render(await invoke('take_pending_fixup'));
  } catch (error) {
    console.error('take_pending_fixup failed:', error);
  }
}

document.addEventListener('keydown', (event) => {
  if (event.key === 'Escape') {
    getCurrentWindow().hide().catch((error) => console.error('hide failed:', error));
  }
});

await takePending();
try {
  await listen('fixup://event', ({ payload }) => render(payload));
  await getCurrentWindow().onFocusChanged(({ payload: focused }) => {
    if (focused) takePending();
  });
} catch (error) {
  console.error('listening failed:', error);
}
