// The shell's script interface, first module: commands of the core.
//
// Every page reaches the core through the transport the shell adds at the
// start of each of its documents (window.__QUORVEL_TRANSPORT__).

// The transport, or a rejection text when the page runs outside the shell.
export function transport() {
  const t = window.__QUORVEL_TRANSPORT__;
  if (!t) throw 'the shell bridge is not available';
  return t;
}

// Calls the command `cmd` with its JSON arguments; resolves with its reply,
// rejects with the core's error text (a string).
export async function invoke(cmd, args = {}) {
  return transport().invoke(String(cmd), args ?? {});
}
