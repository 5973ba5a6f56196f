// A mark that follows the active tab of a strip (internal to the kit): the sliding indicator
// of workspace tabs and the highlight block of rails and switches. The mark is placed from the active tab's box
// (relative to the strip, scroll included); the moving mark is only set when the active tab
// changed, so a first placement or a re-measure does not animate. Placement is recomputed on
// mutations of the strip, on resize and when the fonts have loaded.

// The box of `el` in the coordinates of the strip's content (what an absolutely positioned
// child of the strip uses).
export function boxInStrip(strip, el) {
  const outer = strip.getBoundingClientRect();
  const inner = el.getBoundingClientRect();
  return {
    x: inner.left - outer.left - strip.clientLeft + strip.scrollLeft,
    y: inner.top - outer.top - strip.clientTop + strip.scrollTop,
    width: inner.width,
    height: inner.height,
  };
}

/** @typedef {{x: number, y: number, width: number, height: number}} StripBox */
/**
 * @typedef {object} FollowActiveTabOptions
 * @property {() => HTMLElement|null|undefined} strip finds the strip at each placement; nothing is placed without one
 * @property {(strip: HTMLElement) => HTMLElement|null|undefined} active the active tab
 * @property {(tab: HTMLElement) => unknown} keyOf tells tabs apart, so that only a change of active tab marks a move
 * @property {(strip: HTMLElement) => Element|null|undefined} mark the mark, whose transition end clears the moving mark
 * @property {(strip: HTMLElement, tab: HTMLElement|null|undefined, box: StripBox|null, moving: boolean|null) => void} render writes the mark (box null: nothing to mark; moving null: leave the moving mark as it is)
 * @property {string[]} [attributeFilter] the attributes whose mutations re-place the mark; all when absent
 * @property {(record: MutationRecord) => boolean} [ignore] mutations all ignored cause no placement; none by default
 */
// followActiveTab(root, {strip, active, keyOf, mark, render, attributeFilter, ignore}):
// `strip()`, `active(strip)` and `mark(strip)` find the elements at each placement;
// `render(strip, tab, box, moving)` writes the mark (box null: nothing to mark; moving null:
// leave the moving mark as it is); the end of the mark's slide clears the moving mark.
// Returns {update, seed, destroy}: update() re-places and marks a move when the active key
// changed.
/**
 * @param {HTMLElement} root watched for mutations and the mark's transition end
 * @param {FollowActiveTabOptions} options
 */
export function followActiveTab(root, { strip, active, keyOf, mark, render, attributeFilter, ignore = () => false }) {
  const view = root.ownerDocument.defaultView;
  let lastKey;
  let placed = false;
  let alive = true;
  let observedStrip = null;

  const measure = () => {
    const el = strip();
    if (!el) return null;
    const tab = active(el);
    const box = tab ? boxInStrip(el, tab) : null;
    return { el, tab, box: box && box.width > 0 && box.height > 0 ? box : null };
  };

  // A resize re-places the mark without ending a slide under way; the first notice of an
  // observation (the size it starts with) is not a resize.
  const sizes = new WeakMap();
  const resize = view.ResizeObserver
    ? new view.ResizeObserver((entries) => {
      let changed = false;
      for (const { target, contentRect } of entries) {
        const size = `${contentRect.width}x${contentRect.height}`;
        if (sizes.has(target) && sizes.get(target) !== size) changed = true;
        sizes.set(target, size);
      }
      if (changed && alive) update({ animate: false, keepMark: true });
    })
    : null;

  function watch(el) {
    if (!resize || el === observedStrip) return;
    if (observedStrip) resize.unobserve(observedStrip);
    observedStrip = el;
    if (el) resize.observe(el);
  }

  // animate: true marks a move when the key changed, false never does; keepMark leaves the
  // moving mark as it is (render gets null) unless a move is marked.
  function update({ animate = true, keepMark = false } = {}) {
    if (!alive) return;
    const found = measure();
    if (!found) return;
    watch(found.el);
    const key = found.tab ? keyOf(found.tab) : null;
    const moves = animate && placed && key !== lastKey && found.box !== null;
    const moving = moves ? true : keepMark ? null : false;
    render(found.el, found.tab, found.box, moving);
    if (found.box) {
      placed = true;
      lastKey = key;
    }
  }

  const mutations = new view.MutationObserver((records) => {
    if (records.every(ignore)) return;
    update({ keepMark: true });
  });
  mutations.observe(root, { subtree: true, childList: true, attributes: true, ...(attributeFilter ? { attributeFilter } : {}) });

  const settle = (event) => {
    const el = strip();
    if (el && event.target === mark(el)) update({ animate: false });
  };
  root.addEventListener('transitionend', settle);
  root.ownerDocument.fonts?.ready?.then(() => alive && update({ animate: false, keepMark: true }));

  return {
    update,
    // Places the mark as the key `key` had it before (a re-render), without moving mark.
    seed(key) {
      lastKey = key;
      placed = true;
    },
    destroy() {
      alive = false;
      mutations.disconnect();
      resize?.disconnect();
      root.removeEventListener('transitionend', settle);
    },
  };
}

// A length token written by the marks: pixels rounded to the hundredth.
export const pxToken = (n) => `${Math.round(n * 100) / 100}px`;
