// The shell's script interface, second module: events, the current window
// and the native dialogs. Every call here is a shell operation, checked
// against the permissions of the calling window.
import { transport } from './core.js';

const op = (name, args = {}) => transport().op(name, args);

// Listens to `event`; `handler` receives { event, payload }. Resolves with
// an async function that stops listening. The handler is registered only
// once the shell has accepted the subscription.
export async function listen(event, handler) {
  const name = String(event);
  const t = transport();
  const id = await op('event:listen', { event: name });
  const fn = (message) => handler(message);
  t.addListener(name, fn);
  let active = true;
  return async () => {
    if (!active) return;
    active = false;
    t.removeListener(name, fn);
    await op('event:unlisten', { event: name, id });
  };
}

// Sends `event` with `payload` to every page that listens to it.
export async function emit(event, payload = null) {
  await op('event:emit', { event: String(event), payload: payload ?? null });
}

// The window of this page.
export function getCurrentWindow() {
  return Object.freeze({
    startDragging: () => op('window:start_dragging'),
    toggleMaximize: () => op('window:toggle_maximize'),
    show: () => op('window:show'),
    hide: () => op('window:hide'),
    setFocus: () => op('window:set_focus'),
    // handler({ payload: true }) when the window gains the keyboard focus,
    // handler({ payload: false }) when it loses it. Resolves with a function
    // that stops listening.
    async onFocusChanged(handler) {
      const stopFocus = await listen('window://focus', () => handler({ payload: true }));
      let stopBlur;
      try {
        stopBlur = await listen('window://blur', () => handler({ payload: false }));
      } catch (error) {
        await stopFocus();
        throw error;
      }
      return async () => {
        await stopFocus();
        await stopBlur();
      };
    },
  });
}

// What each key position types in the user's keyboard layout, by position
// name ({"KeyA": "A", "Semicolon": "Ö"}); main window only.
export async function keyLabels() {
  return op('keyboard:key_labels');
}

// A message box. options: { title, kind: 'info'|'warning'|'error',
// buttons: 'Ok'|'OkCancel'|'YesNo'|'YesNoCancel' }. Resolves with the
// button chosen ("Ok", "Cancel", "Yes" or "No").
export async function message(text, options = {}) {
  const { title, kind, buttons } = typeof options === 'string' ? { title: options } : (options ?? {});
  const args = { message: String(text) };
  if (title !== undefined) args.title = String(title);
  if (kind !== undefined) args.kind = kind;
  if (buttons !== undefined) args.buttons = buttons;
  return op('dialog:message', args);
}

// A yes/no question; resolves true for yes.
export async function ask(text, options = {}) {
  const { title, kind } = typeof options === 'string' ? { title: options } : (options ?? {});
  return (await message(text, { title, kind, buttons: 'YesNo' })) === 'Yes';
}

// A file or folder chooser. options: { title, defaultPath, directory,
// multiple, filters: [{ name, extensions }] }. Resolves with the chosen
// path (a list with `multiple`), or null when cancelled.
export async function open(options = {}) {
  return op('dialog:open', { ...(options ?? {}) });
}

// The drag region: a left-button press on an element marked with
// data-quorvel-drag-region (on the element itself, not on its children)
// moves the window; a double click there without moving the pointer toggles
// it maximised. The move starts once the pointer has moved a few pixels with
// the button held: once the window manager moves the window it takes the
// pointer, and a second click would never reach the page.
const DRAG_THRESHOLD = 4;
let pendingDrag = null;

const inDragRegion = (event) =>
  event.button === 0 && event.target instanceof Element && event.target.hasAttribute('data-quorvel-drag-region');

function onDragRegionPress(event) {
  pendingDrag = null;
  if (!inDragRegion(event)) return;
  event.preventDefault();
  if (event.detail === 1) pendingDrag = { x: event.screenX, y: event.screenY };
}

function onDragRegionMove(event) {
  if (!pendingDrag) return;
  if ((event.buttons & 1) === 0) {
    pendingDrag = null;
    return;
  }
  if (Math.abs(event.screenX - pendingDrag.x) < DRAG_THRESHOLD && Math.abs(event.screenY - pendingDrag.y) < DRAG_THRESHOLD) {
    return;
  }
  pendingDrag = null;
  getCurrentWindow().startDragging().catch((error) => console.error('window drag failed:', error));
}

function onDragRegionDoubleClick(event) {
  pendingDrag = null;
  if (!inDragRegion(event)) return;
  event.preventDefault();
  getCurrentWindow().toggleMaximize().catch((error) => console.error('window maximize failed:', error));
}

if (!window.__QUORVEL_DRAG_REGION__) {
  window.__QUORVEL_DRAG_REGION__ = true;
  document.addEventListener('mousedown', onDragRegionPress);
  document.addEventListener('mousemove', onDragRegionMove);
  document.addEventListener('mouseup', () => {
    pendingDrag = null;
  });
  document.addEventListener('dblclick', onDragRegionDoubleClick);
}
