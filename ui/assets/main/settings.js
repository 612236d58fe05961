// The settings controls of the main page: the Recording section (microphone,
// the three shortcuts and their capture, cloud language, writing style), the
// Settings section's switches, the two privacy switches of the Learning
// section and the hidden model panel.
//
// The page keeps the settings record it received and sends it back whole on
// every change; keys without a control go back as they came.
import { invoke } from '../core.js';
import { getCurrentWindow, keyLabels, listen } from '../window.js';
import {
  CAPS_LOCK,
  HOTKEY_KEYS,
  formatHotkeyLabel,
  heldElsewhereText,
  hotkeyFromKeyEvent,
  hotkeysAreDistinct,
  unexpressibleModifierText,
  usedByOtherAction,
} from './hotkeys.js';

// The model entries of the (hidden) model list, also offered by the
// app-profile editor.
export const MODEL_CHOICES = Object.freeze([
  Object.freeze({ value: 'cloud-indic-v1', label: 'quorvel Cloud — Indic & code-mix (Recommended)' }),
  Object.freeze({ value: 'moonshine-base-en', label: 'Moonshine V2 — bundled offline fallback' }),
]);
const FALLBACK_MODEL = 'moonshine-base-en';

// The microphone name the core takes as the system's default input.
const DEFAULT_MICROPHONE = 'default';

const HOTKEYS_MUST_DIFFER = 'Hotkeys must be different. Update one of them before saving.';
const DISTINCT_REFUSAL = 'Hotkeys must be different';
const SAVE_FAILED = 'Save failed. Try again.';
// How the core ends a refusal that trying again cannot mend (the system
// refused the shortcut): its sentence already says what to do.
const CHOOSE_ANOTHER = 'Choose another combination.';
const CAPTURE_IDLE_TEXT = 'Click a shortcut button, then press the new key combo.';
const CAPTURE_PROMPTS = Object.freeze({
  toggle: 'Recording toggle hotkey. Press the new combo or Esc to cancel.',
  ptt: 'Recording push-to-talk hotkey. Press the new combo or Esc to cancel.',
  fixup: 'Recording fix-up hotkey. Press the new combo or Esc to cancel.',
});
const CAPTURE_TARGETS = Object.keys(HOTKEY_KEYS);
// The core's action names of the capture targets.
const CORE_ACTIONS = Object.freeze({ toggle: 'toggle', ptt: 'push-to-talk', fixup: 'fix-up' });

// The switches of the Settings section and the two privacy switches, with
// the value a missing key stands for.
const SETTINGS_SWITCHES = Object.freeze([
  { id: 'login-startup', key: 'loginStartup', missing: false },
  { id: 'start-hidden-on-login', key: 'startHiddenOnLogin', missing: true },
  { id: 'prewarm-microphone', key: 'prewarmMicrophone', missing: true },
  { id: 'form-aware-dictation', key: 'formAwareDictation', missing: true },
]);
const PRIVACY_SWITCHES = Object.freeze([
  { id: 'save-transcriptions', key: 'saveTranscriptions', missing: false },
  { id: 'keep-audio-clips', key: 'keepAudioClips', missing: false },
]);
const SELECTS = Object.freeze([
  { id: 'cloud-language', key: 'cloudLanguage', missing: 'unknown' },
  { id: 'cloud-mode', key: 'cloudMode', missing: 'transcribe' },
]);
const HOTKEY_STATUS = 'hotkey-capture-status';
// Where a control's refused save is explained: the status line of its own
// section.
const STATUS_LINES = Object.freeze({
  'mic-select': HOTKEY_STATUS,
  'cloud-language': HOTKEY_STATUS,
  'cloud-mode': HOTKEY_STATUS,
  'login-startup': 'settings-save-status',
  'start-hidden-on-login': 'settings-save-status',
  'prewarm-microphone': 'settings-save-status',
  'form-aware-dictation': 'settings-save-status',
  'save-transcriptions': 'privacy-save-status',
  'keep-audio-clips': 'privacy-save-status',
});

let record = null; // the kept settings record, once loaded
let formLoaded = false; // every control shows the record: saves may run
let target = null; // the shortcut a running capture replaces
let captureRun = 0; // counts capture starts and ends, so late replies know
let capturedKeySaving = false; // an accepted key's save is under way
let refreshViews = () => {};
let microphones = []; // the devices listed at load
let layoutLabels = null; // what the keys of the user's layout type, once known
let unavailableShortcuts = []; // the held shortcuts the system refused, as the core last said

const $ = (id) => document.getElementById(id);
const keyOr = (key, missing) => (record && record[key] !== undefined && record[key] !== null ? record[key] : missing);

export function captureTarget() {
  return target;
}

function setStatusLine(id, text) {
  const line = $(id);
  if (!line) return;
  const value = String(text ?? '');
  line.textContent = value;
  line.classList.toggle('hidden', value.trim() === '');
}

function setCaptureStatus(text) {
  setStatusLine(HOTKEY_STATUS, text);
}

function setCaptureButtons(active) {
  for (const name of CAPTURE_TARGETS) {
    const button = $(`${name}-hotkey-set`);
    if (button) button.textContent = name === active ? 'Press keys...' : 'Set shortcut';
  }
}

export function refreshHotkeyLabels() {
  const platform = navigator.platform ?? '';
  for (const name of CAPTURE_TARGETS) {
    const label = $(`${name}-hotkey-text`);
    if (label) label.textContent = formatHotkeyLabel(record?.[HOTKEY_KEYS[name]] ?? '', platform, layoutLabels);
  }
  showUnavailableShortcuts();
}

// Under each shortcut the system refused, and for as long as it is not
// registered, a line says which key it is and why; its key looks unlike a
// working one. Only the shortcut the label shows is described.
function showUnavailableShortcuts() {
  for (const name of CAPTURE_TARGETS) {
    const entry = unavailableShortcuts.find(
      (item) => item?.action === CORE_ACTIONS[name] && item?.accelerator === record?.[HOTKEY_KEYS[name]],
    );
    const message = entry ? String(entry.message ?? '').trim() : '';
    setStatusLine(`${name}-hotkey-unavailable`, message);
    $(`${name}-hotkey-text`)?.classList.toggle('is-unavailable', message !== '');
  }
}

// Asks the core which held shortcuts do not work now, then shows them. A
// failure is logged and keeps what was shown.
async function refreshShortcutStatus() {
  try {
    const answer = await invoke('get_shortcut_status');
    unavailableShortcuts = Array.isArray(answer) ? answer : [];
  } catch (error) {
    console.error('get_shortcut_status failed:', error);
  }
  showUnavailableShortcuts();
}

// Asks the shell what the keys of the user's layout type now, then shows
// the shortcuts with them. Without an answer the labels keep the US
// characters.
async function refreshLayoutLabels() {
  try {
    const labels = await keyLabels();
    layoutLabels = labels && typeof labels === 'object' ? labels : null;
  } catch (error) {
    console.error('reading the keyboard layout failed:', error);
  }
  refreshHotkeyLabels();
}

// The user switched layouts: the shortcut labels and the lines that name
// a refused key follow.
async function onLayoutChanged() {
  await refreshLayoutLabels();
  await refreshShortcutStatus();
}

function fillSelect(select, choices) {
  select.replaceChildren(
    ...choices.map(({ value, label }) => {
      const option = document.createElement('option');
      option.value = value;
      option.textContent = label;
      return option;
    }),
  );
}

// The microphone list, in the order the core gives it. A stored name that
// is not listed (the system default, or a device that is gone) comes first,
// so a save sends back a name the core took before rather than an empty one.
function fillMicrophones(devices) {
  const select = $('mic-select');
  const stored = typeof record.microphone === 'string' && record.microphone !== '' ? record.microphone : DEFAULT_MICROPHONE;
  const choices = devices.map((device) => ({
    value: String(device?.name ?? ''),
    label: `${device?.name ?? ''}${device?.is_default ? ' (default)' : ''}`,
  }));
  if (!choices.some((choice) => choice.value === stored)) {
    choices.unshift({ value: stored, label: stored === DEFAULT_MICROPHONE ? 'System default' : `${stored} (not connected)` });
  }
  fillSelect(select, choices);
  select.value = stored;
}

function setStartHiddenEnabled() {
  $('start-hidden-on-login').disabled = !$('login-startup').checked;
}

// Fills every control from the settings record and starts the first refresh
// of every view. Rejects when the settings, the microphones or the model
// state cannot be read.
export async function loadSettingsForm() {
  formLoaded = false;
  const loaded = await invoke('get_settings');
  record = loaded && typeof loaded === 'object' ? loaded : {};

  const devices = await invoke('list_microphones');
  microphones = Array.isArray(devices) ? devices : [];
  fillMicrophones(microphones);

  const modelSelect = $('model-select');
  fillSelect(modelSelect, MODEL_CHOICES);
  if (!MODEL_CHOICES.some((choice) => choice.value === record.whisperModel)) record.whisperModel = FALLBACK_MODEL;
  modelSelect.value = record.whisperModel;

  await refreshModelStatus();
  await refreshModelDir();

  showSwitchesAndSelects();
  await refreshLayoutLabels();
  await refreshShortcutStatus();
  setCaptureStatus(hotkeysAreDistinct(record) ? '' : HOTKEYS_MUST_DIFFER);
  formLoaded = true;

  try {
    Promise.resolve(refreshViews()).catch((error) => console.error('refreshing the views failed:', error));
  } catch (error) {
    console.error('refreshing the views failed:', error);
  }
}

function showSwitchesAndSelects() {
  for (const { id, key, missing } of SETTINGS_SWITCHES) $(id).checked = keyOr(key, missing) === true;
  for (const { id, key, missing } of SELECTS) $(id).value = String(keyOr(key, missing));
  setStartHiddenEnabled();
  for (const { id, key, missing } of PRIVACY_SWITCHES) $(id).checked = keyOr(key, missing) === true;
}

// After a refused save, `keys` of the kept record and the controls that show
// them return to what the core holds. When the core cannot be asked either,
// each key returns to the value `noted` before the change.
async function showHeldValues(keys, noted) {
  let held = null;
  try {
    held = await invoke('get_settings');
  } catch (error) {
    console.error('get_settings failed:', error);
  }
  for (const key of keys) {
    if (held && typeof held === 'object' && key in held) record[key] = held[key];
    else record[key] = noted[key];
  }
  fillMicrophones(microphones);
  showSwitchesAndSelects();
  refreshHotkeyLabels();
}

// The status line of `id`'s section after its save: why a save failed, and
// nothing once a save went through again.
function showSaveOutcome(id, error) {
  const line = STATUS_LINES[id];
  if (!error) {
    if ($(line)?.textContent.startsWith(SAVE_FAILED)) setStatusLine(line, '');
    return;
  }
  // The shortcut line already says why the page refused the save.
  if (line === HOTKEY_STATUS && errorMessage(error) === DISTINCT_REFUSAL) return;
  setStatusLine(line, saveFailureText(error));
}

// Copies the controls into the kept record and saves it. Rejects when the
// page refuses the record (equal shortcuts) or the core does (its error text).
// Until the form has loaded completely its controls do not hold the record
// (an empty microphone list, say), so nothing is saved.
export async function saveSettings() {
  if (!record || !formLoaded) throw new Error('Settings are not loaded yet');
  record.microphone = $('mic-select').value;
  record.whisperModel = $('model-select').value;
  for (const { id, key } of [...PRIVACY_SWITCHES, ...SETTINGS_SWITCHES]) record[key] = $(id).checked;
  for (const { id, key } of SELECTS) record[key] = $(id).value;
  record.streamingCaptions = false;
  record.vadSilenceMs = 0;

  if (!hotkeysAreDistinct(record)) {
    setCaptureStatus(HOTKEYS_MUST_DIFFER);
    throw new Error(DISTINCT_REFUSAL);
  }
  try {
    await invoke('save_settings', { settings: record });
  } finally {
    // Each save registers the shortcuts again, whether it went through or not.
    await refreshShortcutStatus();
  }
  refreshHotkeyLabels();
  refreshModelDir();
}

// The hidden download button follows what the core says of the selected model.
export async function refreshModelStatus() {
  const downloaded = await invoke('check_model_downloaded', { modelSize: $('model-select').value });
  const button = $('download-btn');
  button.textContent = downloaded === true ? '✓' : 'Download';
  button.disabled = downloaded === true;
}

// The hidden model folder field: the chosen folder, or the one the core uses.
export async function refreshModelDir() {
  const field = $('model-dir');
  const chosen = typeof record?.modelDir === 'string' ? record.modelDir.trim() : '';
  if (chosen !== '') {
    field.value = chosen;
    field.classList.remove('is-default');
  } else {
    try {
      field.value = String(await invoke('resolved_model_dir'));
      field.classList.add('is-default');
    } catch (error) {
      console.error('resolved_model_dir failed:', error);
      field.value = '';
      field.classList.remove('is-default');
    }
  }
  $('reset-model-dir').disabled = chosen === '';
}

async function startHotkeyCapture(name) {
  const run = ++captureRun;
  target = name;
  try {
    await invoke('set_hotkey_capture_active', { active: true });
  } catch (error) {
    if (run === captureRun) {
      target = null;
      setCaptureStatus('Unable to enter shortcut capture mode.');
    }
    throw error;
  }
  // A key taken, Escape, or the focus lost meanwhile has already ended it.
  if (run !== captureRun) return;
  setCaptureStatus(CAPTURE_PROMPTS[name]);
  setCaptureButtons(name);
}

// Ends the running capture (every way out tells the core to listen to its
// shortcuts again) and shows `text` in the shortcut status line.
export async function endHotkeyCapture(text = CAPTURE_IDLE_TEXT) {
  captureRun++;
  target = null;
  capturedKeySaving = false;
  setCaptureButtons(null);
  setCaptureStatus(text);
  try {
    await invoke('set_hotkey_capture_active', { active: false });
  } catch (error) {
    console.error('Failed to disable capture mode:', error);
  }
  // Taking the shortcuts back, the core finds out which another program
  // took meanwhile.
  await refreshShortcutStatus();
}

async function onShortcutButton(name) {
  if (target) {
    await endHotkeyCapture();
    return;
  }
  if (!formLoaded) {
    console.error('Failed to start hotkey capture:', 'Settings are not loaded yet');
    return;
  }
  try {
    await startHotkeyCapture(name);
  } catch (error) {
    console.error('Failed to start hotkey capture:', error);
  }
}

// Every key-down of the page while a capture runs.
async function onCaptureKey(event) {
  if (!target) return;
  event.preventDefault();
  event.stopPropagation();
  // The key taken is being saved: the capture ends with that save.
  if (capturedKeySaving) return;
  if (event.key === 'Escape' || event.code === 'Escape') {
    await endHotkeyCapture();
    return;
  }
  if (event.repeat) return;
  const accelerator = hotkeyFromKeyEvent(event);
  if (!accelerator) return;
  // Caps Lock serves only push-to-talk, through its own key hook; the core
  // cannot register it for the other actions.
  if (accelerator === CAPS_LOCK && target !== 'ptt') {
    setCaptureStatus('Caps Lock can only be the push-to-talk key.');
    return;
  }
  if (usedByOtherAction(record, target, accelerator)) {
    setCaptureStatus('That shortcut is already used by another action.');
    return;
  }

  const run = captureRun;
  const key = HOTKEY_KEYS[target];
  const noted = Object.fromEntries(Object.values(HOTKEY_KEYS).map((k) => [k, record[k]]));
  record[key] = accelerator;
  refreshHotkeyLabels();
  capturedKeySaving = true;
  let text = 'Shortcut saved.';
  try {
    await saveSettings();
  } catch (error) {
    console.error('Failed to save hotkey:', error);
    // The core keeps the shortcuts it has registered: the labels show those,
    // and the status line why the new one was not taken.
    await showHeldValues(Object.values(HOTKEY_KEYS), noted);
    text = saveFailureText(error);
  }
  if (run === captureRun) {
    await endHotkeyCapture(text);
  } else if (!target) {
    // The capture already ended (focus lost, section switch): still say how
    // the save went.
    setCaptureStatus(text);
  }
}

function errorMessage(error) {
  return String(typeof error === 'string' ? error : (error?.message ?? '')).trim();
}

// `text` followed by the error's own sentence, when it has one.
function withReason(text, error) {
  const reason = errorMessage(error);
  return reason === '' ? text : `${text} ${reason}`;
}

// What a status line says of a failed save: the core's sentence alone when
// it already says what to do instead (a shortcut the system refuses, which
// trying again only refuses again), else "Save failed. Try again." and why.
function saveFailureText(error) {
  const reason = errorMessage(error);
  return reason.endsWith(CHOOSE_ANOTHER) ? reason : withReason(SAVE_FAILED, error);
}

function endCaptureOnFocusLoss() {
  if (target) endHotkeyCapture();
}

// A settings control changed: the whole record is saved. When the save is
// refused, the control returns to the value the core holds and its section
// says why.
async function onControlChange(id, key, noted) {
  if (key === 'loginStartup') setStartHiddenEnabled();
  try {
    await saveSettings();
  } catch (error) {
    console.error('Failed to save settings:', error);
    if (record && formLoaded) {
      await showHeldValues([key], { [key]: noted });
    } else {
      const input = $(id);
      if (input.type === 'checkbox') input.checked = noted === true;
      else input.value = String(noted);
    }
    showSaveOutcome(id, error);
    return;
  }
  showSaveOutcome(id, null);
}

// Wires every settings control, the capture's page-wide key handler and the
// model panel's progress listener. `refreshAll` starts the first refresh of
// every view; loadSettingsForm runs it at its end.
export function wireSettings({ refreshAll } = {}) {
  if (typeof refreshAll === 'function') refreshViews = refreshAll;

  const controls = [
    { id: 'mic-select', key: 'microphone', missing: DEFAULT_MICROPHONE },
    ...SELECTS,
    ...SETTINGS_SWITCHES,
    ...PRIVACY_SWITCHES,
  ];
  for (const { id, key, missing } of controls) {
    // The value before the change, for a save that is refused.
    const noted = () => (typeof missing === 'boolean' ? keyOr(key, missing) === true : keyOr(key, missing));
    $(id)?.addEventListener('change', () => onControlChange(id, key, noted()));
  }
  for (const name of CAPTURE_TARGETS) {
    $(`${name}-hotkey-set`)?.addEventListener('click', () => onShortcutButton(name));
  }

  // Runs before any other key handler of the page.
  window.addEventListener('keydown', onCaptureKey, true);

  window.addEventListener('blur', endCaptureOnFocusLoss);
  getCurrentWindow()
    .onFocusChanged(({ payload }) => {
      if (payload === false) endCaptureOnFocusLoss();
    })
    .catch((error) => console.error('listening to window focus failed:', error));

  // What the shell sees of a capture that the page cannot: a combination
  // another program holds took the keys (the window keeps its focus and
  // the capture goes on), or a key came with a modifier shortcuts cannot
  // hold (the page never receives it).
  listen('shortcut-capture://held-elsewhere', ({ payload }) => {
    if (target) setCaptureStatus(heldElsewhereText(payload?.accelerator ?? null, navigator.platform ?? '', layoutLabels));
  }).catch((error) => console.error('listening to shortcut-capture://held-elsewhere failed:', error));
  listen('shortcut-capture://unexpressible-modifier', ({ payload }) => {
    if (target) setCaptureStatus(unexpressibleModifierText(payload?.modifier));
  }).catch((error) => console.error('listening to shortcut-capture://unexpressible-modifier failed:', error));
  listen('keyboard://layout-changed', () => onLayoutChanged()).catch((error) =>
    console.error('listening to keyboard://layout-changed failed:', error),
  );

  // No download ever runs, so progress reports change nothing.
  listen('download-progress', () => {}).catch((error) => console.error('listening to download-progress failed:', error));
}
