// The frame of the main page: navigation, window dragging, the sidebar's
// recording status, toasts, the sign-in gate and the page-wide dialogs.
import { invoke } from '../core.js';
import { listen, getCurrentWindow, message, ask } from '../window.js';
import { errorText, noticeMarkup, recordingStatus, toastEventDuration, toastEventMarkup } from './util.js';
import { PRIVACY_POLICY_URL } from '../links.js';

const TOAST_DURATION_MS = 2500;
const TOAST_FADE_MS = 220;
// A notice is a sentence or two that the user has not seen anywhere else.
const NOTICE_DURATION_MS = 12000;
const SIGNIN_LABEL = 'Continue with Google';
const SIGNIN_BUSY_LABEL = 'Opening Google…';

// Presses on these (or inside them) never drag the window.
const NO_DRAG_SELECTOR = 'button, select, input, textarea, a, .nav-item';

const byId = (id) => document.getElementById(id);

let hooks = {
  captureActive: () => false,
  endCapture: async () => {},
  refreshers: {},
  renderAccountCard: () => {},
};

let lastStatus = null;

// Starts `fn` without waiting; a failure goes to the console under `label`.
export function start(fn, label) {
  try {
    Promise.resolve(fn()).catch((error) => console.error(label, error));
  } catch (error) {
    console.error(label, error);
  }
}

// ---- toasts ----

// Shows one toast holding `markup` (every outside text in it escaped by the
// caller) for `durationMs`, then fades it out and removes it.
export function showToast(markup, durationMs = TOAST_DURATION_MS) {
  const stack = byId('toast-stack');
  if (!stack) return;
  const toast = document.createElement('div');
  toast.className = 'toast';
  toast.innerHTML = markup;
  stack.append(toast);
  requestAnimationFrame(() => toast.classList.add('visible'));
  const duration = Number.isFinite(durationMs) && durationMs >= 0 ? durationMs : TOAST_DURATION_MS;
  setTimeout(() => {
    toast.classList.remove('visible');
    setTimeout(() => toast.remove(), TOAST_FADE_MS);
  }, duration);
}

// ---- notices ----

// Runs `fn` once the page is on screen (now, or when it comes back from
// being hidden).
function whenOnScreen(fn) {
  if (!document.hidden) {
    fn();
    return;
  }
  const onChange = () => {
    if (document.hidden) return;
    document.removeEventListener('visibilitychange', onChange);
    fn();
  };
  document.addEventListener('visibilitychange', onChange);
}

// Shows the messages for the user that no desktop notification showed (a
// settings file that could not be read, a store that could not be opened):
// each is taken once from the core and shown as a long toast while the page
// is on screen.
export async function showPageNotices() {
  let notices;
  try {
    notices = await invoke('take_page_notices');
  } catch (error) {
    console.error('take_page_notices failed:', error);
    return;
  }
  for (const notice of Array.isArray(notices) ? notices : []) {
    const markup = noticeMarkup(notice);
    if (markup !== null) whenOnScreen(() => showToast(markup, NOTICE_DURATION_MS));
  }
}

// ---- dialogs ----

// Asks a native yes/no question; resolves true for yes. A dialog that
// cannot be shown counts as no.
export async function confirmAction(question) {
  try {
    return await ask(String(question));
  } catch (error) {
    console.error('confirmation dialog failed:', error);
    return false;
  }
}

// Shows a native message box; the page does not wait for it to be closed.
export function showMessage(text) {
  message(String(text)).catch((error) => console.error('message box failed:', error));
}

// ---- navigation ----

// Switches to the section of the navigation item `item`, ending a running
// shortcut capture first.
export function showSection(item) {
  if (hooks.captureActive()) {
    start(() => hooks.endCapture(), 'Failed to end hotkey capture:');
  }
  for (const el of document.querySelectorAll('.nav-item, .content-section')) {
    el.classList.remove('active');
  }
  item.classList.add('active');
  byId(`section-${item.dataset.section}`)?.classList.add('active');
}

function refreshSection(section) {
  const refreshers = hooks.refreshers?.[section] ?? [];
  for (const refresh of refreshers) {
    start(refresh, `${section} refresh failed:`);
  }
}

function wireNavigation() {
  for (const item of document.querySelectorAll('.nav-item')) {
    item.addEventListener('click', () => {
      showSection(item);
      refreshSection(item.dataset.section);
    });
    item.addEventListener('keydown', (event) => {
      if (event.key !== 'Enter' && event.key !== ' ') return;
      event.preventDefault();
      showSection(item);
    });
  }
}

// ---- window dragging ----

// A left-button press on the title bar or the sidebar drags the window,
// except on controls and navigation items. The title bar element itself is
// the shell's drag region, which the shell's window module handles.
function onDragPress(event) {
  if (event.button !== 0) return;
  const target = event.target;
  if (!(target instanceof Element)) return;
  if (target.hasAttribute('data-quorvel-drag-region')) return;
  if (target.closest(NO_DRAG_SELECTOR)) return;
  getCurrentWindow()
    .startDragging()
    .catch((error) => console.error('window drag failed:', error));
}

function wireDragging() {
  byId('titlebar')?.addEventListener('mousedown', onDragPress);
  byId('sidebar')?.addEventListener('mousedown', onDragPress);
}

// ---- recording status ----

function showRecordingState(payload) {
  const identity = byId('app-identity');
  const text = byId('status-text');
  const status = recordingStatus(payload);
  identity?.classList.remove('ready', 'recording', 'transcribing');
  identity?.classList.add(status.className);
  if (text) text.textContent = status.text;
}

// ---- sign-in gate ----

function showSigninGate() {
  document.body.classList.add('is-signed-out');
  byId('signin-screen')?.classList.remove('hidden');
}

function hideSigninGate() {
  document.body.classList.remove('is-signed-out');
  byId('signin-screen')?.classList.add('hidden');
}

function renderAccount() {
  try {
    hooks.renderAccountCard();
  } catch (error) {
    console.error('account card failed:', error);
  }
}

// The last sign-in status received, or null.
export function lastSigninStatus() {
  return lastStatus;
}

// Asks for the sign-in state, shows or hides the gate, redraws the account
// card and answers the status. A failure counts as signed out.
export async function refreshSigninState() {
  let status;
  try {
    status = await invoke('signin_status');
  } catch (error) {
    console.error('signin_status failed:', error);
    lastStatus = null;
    showSigninGate();
    renderAccount();
    return { signed_in: false };
  }
  lastStatus = status;
  if (status?.signed_in === true) hideSigninGate();
  else showSigninGate();
  renderAccount();
  return status;
}

async function signInWithGoogle(button) {
  const errorLine = byId('signin-error');
  const label = button.querySelector('.signin-google-label') ?? button;
  errorLine.classList.add('hidden');
  errorLine.textContent = '';
  button.disabled = true;
  label.textContent = SIGNIN_BUSY_LABEL;
  try {
    await invoke('start_google_signin');
    await refreshSigninState();
  } catch (error) {
    console.error('Google sign-in failed:', error);
    errorLine.textContent = errorText(error);
    errorLine.classList.remove('hidden');
  } finally {
    button.disabled = false;
    label.textContent = SIGNIN_LABEL;
  }
}

function wireSignin() {
  const button = byId('signin-google-btn');
  button?.addEventListener('click', () => {
    if (button.disabled) return;
    signInWithGoogle(button);
  });
}

// ---- wiring ----

// Listens to `event`; a subscription the shell refuses goes to the console.
export async function listenTo(event, handler) {
  try {
    await listen(event, handler);
  } catch (error) {
    console.error(`listening to ${event} failed:`, error);
  }
}

// Wires the frame: navigation, dragging, the sign-in button and the
// "toast", "notices://pending" and "recording-state" listeners; once they
// are registered, the notices left for the page are taken. `frameHooks`:
//   captureActive() -> whether a shortcut capture runs,
//   endCapture() -> ends it with its default status text,
//   refreshers: { [section]: [fn, ...] } started by a click on its item,
//   renderAccountCard() -> redraws the account card.
// Resolves once the listeners are registered (a failed one is logged).
export function wireFrame(frameHooks = {}) {
  hooks = { ...hooks, ...frameHooks };
  const privacy = document.querySelector('.signin-fineprint a');
  if (privacy && PRIVACY_POLICY_URL) privacy.href = PRIVACY_POLICY_URL;
  wireNavigation();
  wireDragging();
  wireSignin();
  return Promise.all([
    listenTo('toast', ({ payload }) => {
      const markup = toastEventMarkup(payload);
      if (markup !== null) showToast(markup, toastEventDuration(payload));
    }),
    listenTo('recording-state', ({ payload }) => showRecordingState(payload)),
    listenTo('notices://pending', () => start(showPageNotices, 'showing notices failed:')),
  ]).then(() => start(showPageNotices, 'showing notices failed:'));
}
