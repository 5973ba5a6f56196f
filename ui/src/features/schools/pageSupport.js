// Small page helpers of the area: a style sheet added once, and the session storage read
// and written without ever throwing (a window without it keeps no request).
export function ensureStyleSheet(doc, id, css) {
  if (doc.getElementById(id)) return;
  const style = doc.createElement('style');
  style.id = id;
  style.textContent = css;
  doc.head.append(style);
}

/** Session-storage access through `storage()`, each failure answered as nothing stored. */
export function safeSession(storage) {
  const store = () => {
    try {
      return storage() ?? null;
    } catch {
      return null;
    }
  };
  return {
    get(key) {
      try {
        return store()?.getItem(key) ?? null;
      } catch {
        return null;
      }
    },
    set(key, value) {
      try {
        store()?.setItem(key, value);
        return true;
      } catch {
        return false;
      }
    },
    remove(key) {
      try {
        store()?.removeItem(key);
      } catch {
        // nothing to remove
      }
    },
  };
}
