// The page side of the shell bridge, added at the start of every document of
// the application's own scheme (and of no other). The pages reach it through
// ui/assets/core.js and ui/assets/window.js.
(() => {
  'use strict';
  if (window.__QUORVEL_TRANSPORT__) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.quorvel;
  const listeners = new Map(); // event name -> Set of handlers

  // Sends one message; resolves with the reply value, rejects with the
  // shell's error text (a string).
  async function post(message) {
    if (!handler) throw 'the shell bridge is not available';
    try {
      return await handler.postMessage(JSON.stringify(message));
    } catch (error) {
      throw error && typeof error.message === 'string' ? error.message : String(error);
    }
  }

  const transport = Object.freeze({
    invoke: (cmd, args) => post({ cmd: String(cmd), args: args ?? {} }),
    op: (op, args) => post({ op: String(op), args: args ?? {} }),
    // Local handlers of an event; the shell delivers only events this page
    // subscribed to with the operation "event:listen".
    addListener(event, fn) {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(fn);
    },
    removeListener(event, fn) {
      const set = listeners.get(event);
      if (set) set.delete(fn);
    },
    // Called by the shell with the event name and its payload as arguments.
    dispatch(event, payload) {
      const set = listeners.get(event);
      if (!set) return;
      for (const fn of [...set]) {
        try {
          fn({ event, payload });
        } catch (error) {
          console.error(`listener of ${event} failed:`, error);
        }
      }
    },
  });
  Object.defineProperty(window, '__QUORVEL_TRANSPORT__', { value: transport, writable: false, configurable: false });
})();
