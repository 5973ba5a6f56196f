// The French checker proper: Hunspell compiled to WebAssembly, built from the affix text and
// the word-list text of the bundle. It runs in the spell-check worker of the page, and in
// the same thread under Node. It knows nothing of the word rules of the editors.
import { loadModule } from 'hunspell-asm';

const INIT_TIMEOUT_MS = 30000;
const KNOWN_WORD = 'école';

/**
 * A checker over the affix file and the word list, each as text or as its UTF-8 bytes:
 * {spell(word), suggest(word), add(word), dispose()}; rejects when they do not load.
 */
export async function createHunspell(aff, dic) {
  const encoder = new TextEncoder();
  const bytesOf = (value) => (typeof value === 'string' ? encoder.encode(value) : new Uint8Array(value ?? 0));
  const affBytes = bytesOf(aff);
  const dicBytes = bytesOf(dic);
  if (!affBytes.length || !dicBytes.length) throw new Error('fichiers du dictionnaire vides');
  const factory = await loadModule({ timeout: INIT_TIMEOUT_MS });
  const affPath = factory.mountBuffer(affBytes, 'fr.aff');
  const dicPath = factory.mountBuffer(dicBytes, 'fr.dic');
  let hunspell;
  try {
    hunspell = factory.create(affPath, dicPath);
  } finally {
    // Hunspell has read both files into its own tables: the mounted copies can go.
    factory.unmount(affPath);
    factory.unmount(dicPath);
  }
  // Hunspell builds an empty checker from files it cannot read, and would refuse every word.
  if (!hunspell.spell(KNOWN_WORD)) {
    hunspell.dispose();
    throw new Error('dictionnaire illisible');
  }
  return {
    spell: (word) => hunspell.spell(word),
    suggest: (word) => hunspell.suggest(word),
    // Hunspell answers 0 once the word is in its run-time list.
    add: (word) => hunspell.addWord(word) === 0,
    dispose: () => hunspell.dispose(),
  };
}

/**
 * One checker behind a message protocol: {op, ...} in, the value out. "load" builds it from
 * {aff, dic} (texts or bytes); "check" answers one verdict per word of {words}; "suggest" the list for {word};
 * "add" adds {words} and answers how many were taken.
 */
export function createHunspellService(create = createHunspell) {
  let checker = null;
  const loaded = () => {
    if (!checker) throw new Error('correcteur non chargé');
    return checker;
  };
  return async function handle(message) {
    switch (message?.op) {
      case 'load':
        checker?.dispose();
        checker = null;
        checker = await create(message.aff, message.dic);
        return true;
      case 'check':
        return (message.words ?? []).map((word) => loaded().spell(String(word)));
      case 'suggest':
        return loaded().suggest(String(message.word ?? ''));
      case 'add':
        return (message.words ?? []).filter((word) => loaded().add(String(word))).length;
      default:
        throw new Error(`opération inconnue : ${message?.op}`);
    }
  };
}
