// The interface's only door to the native side. Nothing else in the interface touches
// window.webkit or the page's event registry.
//
//   invoke(cmd, args)        → Promise of the command's JSON value; rejects with the native
//                              error text (a string, as the native side wrote it)
//   listen(event, handler)   → Promise of an unlisten function; handler receives
//                              { event, payload }
//   emit(event, payload)     → Promise; delivers the event to every listener of the page
//   nativeAvailable()        → whether the page runs inside the application's window
//
// Command names: the program's own commands by name ("spaces_list"), plug-in commands as
// "plugin:NAME|COMMAND" ("plugin:app|version"). Arguments are one JSON object with camelCase
// keys. Each answer arrives as { ok: true, value } or { ok: false, error }. The plug-in
// commands and their argument shapes are listed in PLUGINS.md beside this file.

function channel() {
  const handler = globalThis.window?.webkit?.messageHandlers?.ipc;
  if (!handler) throw new Error('Canal natif indisponible : la page ne tourne pas dans l’application.');
  return handler;
}

// True when the page runs inside the application's window (the native channel is there).
export function nativeAvailable() {
  return Boolean(globalThis.window?.webkit?.messageHandlers?.ipc);
}

export async function invoke(cmd, args = {}) {
  if (typeof cmd !== 'string' || cmd === '') throw new TypeError('invoke : nom de commande attendu');
  const answer = await channel().postMessage({ cmd, args });
  if (answer && answer.ok === true) return answer.value ?? null;
  throw answer && typeof answer.error === 'string' ? answer.error : 'Réponse native illisible';
}

export async function listen(event, handler) {
  const registry = globalThis.window?.__vantrelEvents;
  if (!registry) throw new Error('Registre des événements natifs indisponible.');
  const id = registry.listen(event, handler);
  return () => registry.unlisten(id);
}

export async function emit(event, payload = null) {
  await invoke('plugin:event|emit', { event, payload });
}
