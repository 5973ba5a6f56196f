// The spell-check worker: parsing the French dictionary takes most of a second, and a
// suggestion can take half of one; here they never hold up typing in the page.
import { createHunspellService } from './hunspell.js';

const handle = createHunspellService();

self.addEventListener('message', async ({ data }) => {
  const { id, ...message } = data ?? {};
  try {
    self.postMessage({ id, ok: true, value: await handle(message) });
  } catch (err) {
    self.postMessage({ id, ok: false, error: String(err?.message ?? err) });
  }
});
