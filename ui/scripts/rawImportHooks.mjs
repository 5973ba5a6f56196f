// Module hooks that give Node the bundler's "?raw" imports: the file's text as
// the default export. Registered by nodeRawImports.mjs.
import { readFile } from 'node:fs/promises';

export async function load(url, context, nextLoad) {
  const u = new URL(url);
  if (u.protocol === 'file:' && u.searchParams.has('raw')) {
    u.search = '';
    const text = await readFile(u, 'utf8');
    return { format: 'module', shortCircuit: true, source: `export default ${JSON.stringify(text)};` };
  }
  return nextLoad(url, context);
}
