// One binding of a kind per host: binding again destroys the previous one; listeners added
// through `on` are removed on destroy and handlers run only while the binding is alive.
const bindings = new WeakMap();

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
