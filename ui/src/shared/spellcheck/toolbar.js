// The toolbar's spell-check toggle: "ab" over a red wavy line, pressed while checking is on.
import { spellcheckPreferred, storeSpellcheckPreference } from './index.js';

export const SPELLCHECK_COMMAND = 'spellcheck';
const TITLE = 'Correction orthographique';

const GLYPH = '<svg class="spell-toggle__glyph" viewBox="0 0 24 24" width="18" height="18" aria-hidden="true">'
  + '<text x="12" y="13" text-anchor="middle" font-size="11" font-weight="600" fill="currentColor">ab</text>'
  + '<path class="spell-toggle__wave" d="M3 19q1.5-2 3 0t3 0 3 0 3 0 3 0 3 0" fill="none" stroke-width="1.6" stroke-linecap="round"/>'
  + '</svg>';

/** The toggle's markup, pressed or not. */
export function spellcheckToggleMarkup(on = spellcheckPreferred()) {
  return `<button type="button" class="spell-toggle${on ? ' active' : ''}" data-command="${SPELLCHECK_COMMAND}" title="${TITLE}" aria-label="${TITLE}" aria-pressed="${on ? 'true' : 'false'}">${GLYPH}</button>`;
}

function show(button, on) {
  button.classList.toggle('active', on);
  button.setAttribute('aria-pressed', on ? 'true' : 'false');
}

/**
 * Binds the toggle to one editor: a click inverts the stored preference, stores it and
 * turns that editor's checking on or off. Answers the unbinding.
 */
export function bindSpellcheckToggle(button, editor) {
  show(button, spellcheckPreferred());
  const onClick = (event) => {
    event.preventDefault();
    const on = !spellcheckPreferred();
    storeSpellcheckPreference(on);
    editor.commands.setSpellcheckEnabled(on);
    show(button, on);
  };
  button.addEventListener('click', onClick);
  return () => button.removeEventListener('click', onClick);
}
