// One binding of a kind per host: binding again destroys the previous one; listeners added
// through `on` are removed on destroy and handlers run only while the binding is alive.
const bindings = new WeakMap();

/**
 * @typedef {object} BindOnceOptions
 * @property {(error: unknown) => void} [onError] receives the errors thrown (or rejected) by the handlers; without it they bubble from the host as a "workspace-v2-error" event
 */
/**
 * @param {HTMLElement} host the element the binding belongs to
 * @param {string} kind one binding of each kind a host: binding again destroys the previous one
 * @param {(tools: {on: (target: EventTarget, type: string, handler: (event: Event) => unknown, options?: boolean|AddEventListenerOptions) => void, isAlive: () => boolean, report: (error: unknown) => void}) => (void|(() => void))} setup adds the listeners; a returned function runs on destroy
 * @param {BindOnceOptions} [options]
 */
export function bindOnce(host, kind, setup, { onError } = {}) {
  let kinds = bindings.get(host);
  if (!kinds) {
    kinds = new Map();
    bindings.set(host, kinds);
  }
  kinds.get(kind)?.destroy();

  const removers = [];
  let alive = true;
  let cleanup = null;
  const report = (error) => {
    if (onError) onError(error);
    else host.dispatchEvent(new host.ownerDocument.defaultView.CustomEvent('workspace-v2-error', { detail: error, bubbles: true }));
  };
  const on = (target, type, handler, options) => {
    const wrapped = (event) => {
      if (!alive) return undefined;
      try {
        const out = handler(event);
        if (out && typeof out.then === 'function') out.catch((error) => alive && report(error));
        return out;
      } catch (error) {
        report(error);
        return undefined;
      }
    };
    target.addEventListener(type, wrapped, options);
    removers.push(() => target.removeEventListener(type, wrapped, options));
  };
  const binding = {
    destroy() {
      if (!alive) return;
      alive = false;
      for (const remove of removers.splice(0)) remove();
      cleanup?.();
      if (kinds.get(kind) === binding) kinds.delete(kind);
    },
  };
  kinds.set(kind, binding);
  cleanup = setup({ on, isAlive: () => alive, report }) ?? null;
  return binding;
}
