// Helpers for the WebDriver checks, loaded by bridge.html. Everything the
// page does through the bridge is also written into the page, so that a
// screenshot shows it.
(() => {
  'use strict';
  const transport = window.__QUORVEL_TRANSPORT__;
  const state = document.getElementById('state');
  state.textContent = transport ? 'transport ready' : 'no transport';
  state.className = transport ? 'ready' : 'missing';

  function show(listId, text, cls) {
    const item = document.createElement('li');
    item.textContent = text; // never markup: the texts come from outside
    if (cls) item.className = cls;
    document.getElementById(listId).appendChild(item);
  }

  const received = []; // {event, payload}

  // One bridge call; answers {ok, value} or {ok: false, error}.
  async function call(kind, name, args) {
    if (!transport) return { ok: false, error: 'no transport' };
    try {
      const value = await transport[kind](name, args);
      show('calls', `${kind} ${name} -> ${JSON.stringify(value)}`, 'ok');
      return { ok: true, value: value === undefined ? null : value };
    } catch (error) {
      show('calls', `${kind} ${name} failed: ${error}`, 'err');
      return { ok: false, error: String(error) };
    }
  }

  // Subscribes to `event` and records every delivery.
  async function listen(event) {
    if (!transport) return { ok: false, error: 'no transport' };
    transport.addListener(event, (message) => {
      received.push({ event: message.event, payload: message.payload });
      show('events', `${message.event}: ${JSON.stringify(message.payload)}`);
    });
    return call('op', 'event:listen', { event });
  }

  function emit(event, payload) {
    return call('op', 'event:emit', { event, payload });
  }

  // Waits until `count` deliveries of `event` arrived (or `ms` passed).
  async function waitForEvent(event, count = 1, ms = 5000) {
    const deadline = Date.now() + ms;
    for (;;) {
      const hits = received.filter((r) => r.event === event);
      if (hits.length >= count || Date.now() > deadline) return hits;
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
  }

  // Adds an iframe whose document has an opaque origin: sandboxed (scripts
  // allowed) and without a source, so that no navigation is involved.
  function addForeignFrame(id) {
    const frame = document.createElement('iframe');
    frame.id = id;
    frame.setAttribute('sandbox', 'allow-scripts');
    frame.width = '300';
    frame.height = '40';
    document.body.appendChild(frame);
    return id;
  }

  window.quorvelTest = Object.freeze({ call, listen, emit, waitForEvent, addForeignFrame, received });
})();
