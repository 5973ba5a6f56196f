// The tab highlight of rails and switches: a block whose position, size, padding and font
// size copy the active tab, moved (animated) only when the active tab changed.
import { bindOnce } from '../bind.js';
import { followActiveTab, pxToken } from './activeTabMark.js';

function listOf(strip, tabs) {
  if (typeof tabs === 'function') return [...tabs(strip)];
  if (Array.isArray(tabs)) return tabs;
  return [...strip.querySelectorAll(tabs)];
}

/**
 * @typedef {object} BindTabsHighlightOptions
 * @property {string|HTMLElement[]|((strip: HTMLElement) => Iterable<HTMLElement>)} [tabs='[role="tab"]'] the strip's tabs: a selector inside it, a list, or a function of the strip
 * @property {(tab: HTMLElement) => boolean} [isActive] by default, aria-selected="true"
 * @property {(tab: HTMLElement) => string} [keyOf] tells tabs apart, so that only a change of active tab animates; by default the id, else data-key, else the text
 */
// The highlight block of rails and switches: position, size, padding and font size copy the
// active tab, as tokens on the block (--qz-tabs-highlight-*); `is-moving` marks a change of
// active tab. One highlight binding per strip.
/**
 * @param {HTMLElement} strip
 * @param {BindTabsHighlightOptions} [options]
 */
export function bindTabsHighlight(strip, { tabs = '[role="tab"]', isActive = (t) => t.getAttribute('aria-selected') === 'true', keyOf = (t) => t.id || t.dataset.key || t.textContent } = {}) {
  let follower = null;
  const binding = bindOnce(strip, 'tabs-highlight', () => {
    const doc = strip.ownerDocument;
    const view = doc.defaultView;
    const found = [...strip.children].find((c) => c.classList.contains('qz-tabs-highlight'));
    const block = found ?? doc.createElement('span');
    if (!found) {
      block.className = 'qz-tabs-highlight';
      block.setAttribute('aria-hidden', 'true');
      strip.append(block);
    }
    follower = followActiveTab(strip, {
      strip: () => strip,
      active: (el) => listOf(el, tabs).find((t) => t !== block && isActive(t)) ?? null,
      keyOf,
      mark: () => block,
      ignore: (r) => r.target === block || (r.type === 'childList' && [...r.addedNodes, ...r.removedNodes].every((n) => n === block)),
      render: (_el, tab, box, moving) => {
        block.classList.toggle('is-placed', Boolean(box));
        if (moving !== null) block.classList.toggle('is-moving', moving);
        if (!box) return;
        const style = view.getComputedStyle(tab);
        const tokens = {
          x: pxToken(box.x),
          y: pxToken(box.y),
          width: pxToken(box.width),
          height: pxToken(box.height),
          padding: [style.paddingTop, style.paddingRight, style.paddingBottom, style.paddingLeft].map((v) => v || '0px').join(' '),
          'font-size': style.fontSize || 'inherit',
        };
        for (const [name, value] of Object.entries(tokens)) block.style.setProperty(`--qz-tabs-highlight-${name}`, value);
      },
    });
    follower.update({ animate: false });
    return () => {
      follower.destroy();
      if (!found) block.remove();
    };
  });
  return { update: () => follower.update(), destroy: () => binding.destroy() };
}
