// Benchmark: from the start of the process to the frame's "first-render" and "user-ready"
// marks, against a bare WebKitGTK 4.1 window loading one static page from its own URI scheme
// (bench/bare_window.cpp), both started the same way by WebKitWebDriver on a fresh home, in
// turn, seven times each. Prints the medians and the ratio to first-render (target: 1.2).
//   VANTREL_APP=build/vantrel VANTREL_BARE_WINDOW=build/bench/bench_bare_window \
//     dbus-run-session -- xvfb-run -a node bench/frame_startup.mjs
import { launch, makeHome } from '../tests/e2e/harness.mjs';

const RUNS = 7;
const TARGET = 1.2;
const BARE = process.env.VANTREL_BARE_WINDOW;
if (!process.env.VANTREL_APP || !BARE) throw new Error('VANTREL_APP et VANTREL_BARE_WINDOW sont requis');

// Milliseconds from the session request (the process start) to each mark, read in the page.
async function once(app, marks) {
  const started = Date.now();
  const session = await launch({ home: makeHome(), app });
  try {
    await session.waitFor(`() => ${JSON.stringify(marks)}.every((n) => performance.getEntriesByName(n, 'mark').length)`, { timeout: 90000 });
    const at = await session.run(`(names) => names.map((n) => performance.timeOrigin + performance.getEntriesByName(n, 'mark')[0].startTime)`, marks);
    return at.map((t) => t - started);
  } finally {
    await session.close();
  }
}

const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
const frame = { first: [], ready: [] };
const bare = [];
for (let i = 0; i < RUNS; i += 1) {
  const [first, ready] = await once(process.env.VANTREL_APP, ['first-render', 'user-ready']);
  frame.first.push(first);
  frame.ready.push(ready);
  bare.push((await once(BARE, ['first-render']))[0]);
}
const ratio = median(frame.first) / median(bare);
console.log(`démarrage du cadre (médiane de ${RUNS}) : first-render ${Math.round(median(frame.first))} ms, user-ready ${Math.round(median(frame.ready))} ms`);
console.log(`fenêtre WebKitGTK nue : first-render ${Math.round(median(bare))} ms`);
console.log(`rapport first-render : ${ratio.toFixed(2)}× (cible ≤ ${TARGET}×)${ratio <= TARGET ? '' : ' — au-delà de la cible'}`);
