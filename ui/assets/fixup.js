// The fix-up window: what was pasted beside an editable copy. The user types
// the right version and saves it; the core stores it as that dictation's
// final text and learns corrections from the difference.
//
// The page is loaded once, when the hidden window is created, and is only
// shown (by the core) and hidden afterwards. A request reaches it twice: as
// the "fixup://event" payload and through take_pending_fixup when the window
// gains the focus; each delivery renders it anew.
import { invoke } from './core.js';
import { getCurrentWindow, listen } from './window.js';
import { errorText } from './main/util.js';
import { SAVING_STATUS, canSave, failedStatus, savedStatus, subtitleFor } from './fixup-text.js';

const HIDE_AFTER_SAVE_MS = 600;

const $ = (id) => document.getElementById(id);
const subtitle = $('fixup-subtitle');
const panes = $('fixup-main');
const original = $('fixup-original');
const corrected = $('fixup-corrected');
const status = $('fixup-status');
const cancelButton = $('fixup-cancel');
const saveButton = $('fixup-save');
const win = getCurrentWindow();

// The "match" request shown in the panes, or null.
let current = null;
// Bumped by every render, so that a save answered after a new request came
// in leaves the new request alone.
let generation = 0;
// True from a click on Save until it failed; typing does not enable Save
// while a save is on its way or done.
let saving = false;
let hideTimer = null;

function hideWindow() {
  win.hide().catch((error) => console.error('window hide failed:', error));
}

function cancelPendingHide() {
  if (hideTimer !== null) {
    clearTimeout(hideTimer);
    hideTimer = null;
  }
}

// Shows a fix-up request (a FixupStart). Payloads that are not one are
// ignored.
export function renderFixup(start) {
  const text = subtitleFor(start);
  if (text === null) return;
  generation += 1;
  saving = false;
  cancelPendingHide();
  current = null;
  saveButton.disabled = true;
  status.textContent = '';
  subtitle.textContent = text;
  if (start.kind !== 'match') {
    panes.classList.add('hidden');
    return;
  }
  current = start;
  const stored = String(start.transcription.cleaned_text ?? '');
  panes.classList.remove('hidden');
  original.value = stored;
  corrected.value = stored;
  original.scrollTop = 0;
  corrected.scrollTop = 0;
  corrected.focus();
  corrected.setSelectionRange(0, stored.length);
  saveButton.disabled = false;
}

// Takes the pending request from the core and shows it, if there is one.
export async function loadPendingFixup() {
  let start;
  try {
    start = await invoke('take_pending_fixup');
  } catch (error) {
    console.error('take_pending_fixup failed:', error);
    return;
  }
  if (start !== null && start !== undefined) renderFixup(start);
}

function updateSaveButton() {
  if (current === null || saving) {
    saveButton.disabled = true;
    return;
  }
  saveButton.disabled = !canSave(corrected.value, current.transcription.cleaned_text);
}

async function saveCorrection() {
  if (current === null || saving) return;
  const { transcription } = current;
  const mine = generation;
  saving = true;
  saveButton.disabled = true;
  status.textContent = SAVING_STATUS;
  let recorded;
  try {
    recorded = await invoke('save_correction', {
      transcriptionId: transcription.id,
      finalText: corrected.value,
      cleanedText: transcription.cleaned_text,
      appBundleId: transcription.app_bundle_id ?? null,
    });
  } catch (error) {
    console.error('save_correction failed:', error);
    if (mine !== generation) return;
    saving = false;
    status.textContent = failedStatus(errorText(error));
    saveButton.disabled = false;
    return;
  }
  if (mine !== generation) return;
  status.textContent = savedStatus(recorded);
  hideTimer = setTimeout(() => {
    hideTimer = null;
    hideWindow();
  }, HIDE_AFTER_SAVE_MS);
}

corrected.addEventListener('input', updateSaveButton);
saveButton.addEventListener('click', saveCorrection);
cancelButton.addEventListener('click', hideWindow);
document.addEventListener('keydown', (event) => {
  // An Escape that ends an input method's composition belongs to it.
  if (event.key === 'Escape' && !event.isComposing) {
    event.preventDefault();
    hideWindow();
  }
});

try {
  await listen('fixup://event', ({ payload }) => renderFixup(payload));
} catch (error) {
  console.error('listening to fixup://event failed:', error);
}
try {
  await win.onFocusChanged(({ payload: focused }) => {
    if (focused) loadPendingFixup();
  });
} catch (error) {
  console.error('listening to focus changes failed:', error);
}
await loadPendingFixup();
