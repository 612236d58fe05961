// The main window's page.
import { invoke } from './core.js';
import { listen } from './window.js';

const stateText = document.getElementById('recording-state');

try {
  stateText.textContent = String(await invoke('get_recording_state'));
} catch (error) {
  stateText.textContent = 'unknown';
  console.error('get_recording_state failed:', error);
}

try {
  await listen('recording-state', ({ payload }) => {
    stateText.textContent = String(payload);
  });
} catch (error) {
  console.error('listening to recording-state failed:', error);
}
