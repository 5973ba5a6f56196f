// Celebration moments and the synthesised chimes, gated by the settings `delights_enabled`
// (on unless "0") and `delights_sound_enabled` (on only when "1" and delights are on).
// Audio failures are ignored: a machine without a sound device simply stays silent.
import { setMomentGate } from './toast.js';
import { prefersReducedMotion } from './motion.js';

const deps = { readSetting: null };
let delightsOn = true;

/**
 * @typedef {object} ConfigureDelightsOptions
 * @property {((key: string) => string|null|undefined|Promise<string|null|undefined>)|null} [readSetting] reads a setting; left as it was when undefined, and without a function every setting reads as absent
 */
/** @param {ConfigureDelightsOptions} [options] */
export function configureDelights({ readSetting } = {}) {
  if (readSetting !== undefined) deps.readSetting = readSetting;
}

async function read(key) {
  if (typeof deps.readSetting !== 'function') return null;
  try {
    return await deps.readSetting(key);
  } catch {
    return null;
  }
}

const reducedMotion = () => prefersReducedMotion();

export async function loadDelightsSetting() {
  delightsOn = (await read('delights_enabled')) !== '0';
  setMomentGate(delightsEnabled);
  return delightsOn;
}

export const delightsEnabled = () => delightsOn;
export const visualDelightsAllowed = () => delightsOn && !reducedMotion();

export async function canCelebrate() {
  if (reducedMotion()) return false;
  delightsOn = (await read('delights_enabled')) !== '0';
  return delightsOn;
}

async function soundAllowed() {
  if ((await read('delights_enabled')) === '0') return false;
  return (await read('delights_sound_enabled')) === '1';
}

// Audio graph: one shared context, a master gain connected on each play and disconnected
// five seconds after the last one, a noise-impulse reverberation and a feedback echo.
const TRANSPOSE = 2 ** (-3 / 12);
const NOTES = [523.25, 659.25, 783.99, 1046.5].map((f) => f * TRANSPOSE);
const STARTS = [0, 0.075, 0.15, 0.225];
let audio = null;
let disconnectTimer = null;

function impulse(ctx) {
  const length = Math.floor(ctx.sampleRate * 2.2);
  const buffer = ctx.createBuffer(2, length, ctx.sampleRate);
  for (let c = 0; c < 2; c += 1) {
    const data = buffer.getChannelData(c);
    for (let i = 0; i < length; i += 1) data[i] = (Math.random() * 2 - 1) * (1 - i / length) ** 2.8;
  }
  return buffer;
}

function graph() {
  if (audio) return audio;
  const Ctor = globalThis.AudioContext ?? globalThis.webkitAudioContext;
  if (!Ctor) return null;
  const ctx = new Ctor();
  const master = ctx.createGain();
  master.gain.value = 0.7;
  const reverb = ctx.createConvolver();
  reverb.buffer = impulse(ctx);
  const reverbReturn = ctx.createGain();
  reverbReturn.gain.value = 0.85;
  reverb.connect(reverbReturn).connect(master);
  const echo = ctx.createDelay(1);
  echo.delayTime.value = 0.17;
  const feedback = ctx.createGain();
  feedback.gain.value = 0.26;
  echo.connect(feedback).connect(echo);
  const echoToMaster = ctx.createGain();
  echoToMaster.gain.value = 0.55;
  const echoToReverb = ctx.createGain();
  echoToReverb.gain.value = 0.72;
  echo.connect(echoToMaster).connect(master);
  echo.connect(echoToReverb).connect(reverb);
  audio = { ctx, master, reverb, echo };
  return audio;
}

function connectMaster(a) {
  clearTimeout(disconnectTimer);
  try { a.master.disconnect(); } catch { /* not connected yet */ }
  a.master.connect(a.ctx.destination);
  disconnectTimer = setTimeout(() => {
    try { a.master.disconnect(); } catch { /* already gone */ }
  }, 5000);
}

function envelope(ctx, gain, at, peak, length, attack) {
  gain.gain.setValueAtTime(0.0001, at);
  gain.gain.exponentialRampToValueAtTime(peak, at + attack);
  gain.gain.exponentialRampToValueAtTime(0.0001, at + length);
}

function sends(a, node, { reverb, echo }) {
  node.connect(a.master);
  const r = a.ctx.createGain();
  r.gain.value = reverb;
  node.connect(r).connect(a.reverb);
  if (echo) {
    const e = a.ctx.createGain();
    e.gain.value = echo;
    node.connect(e).connect(a.echo);
  }
}

function note(a, freq, at, peak, length) {
  const { ctx } = a;
  const out = ctx.createGain();
  envelope(ctx, out, at, peak, length, 0.004);
  const tri = ctx.createOscillator();
  tri.type = 'triangle';
  tri.frequency.value = freq;
  tri.connect(out);
  const up = ctx.createOscillator();
  up.type = 'sine';
  up.frequency.value = freq * 2;
  const upGain = ctx.createGain();
  envelope(ctx, upGain, at, peak * 0.32, length * 0.55, 0.004);
  up.connect(upGain).connect(out);
  sends(a, out, { reverb: 0.3, echo: 0.3 });
  tri.start(at);
  up.start(at);
  tri.stop(at + length + 0.05);
  up.stop(at + length * 0.55 + 0.05);
}

function pad(a, freq, at, peak) {
  const { ctx } = a;
  const length = 1.05;
  const osc = ctx.createOscillator();
  osc.type = 'sawtooth';
  osc.frequency.value = freq;
  const filter = ctx.createBiquadFilter();
  filter.type = 'lowpass';
  filter.frequency.setValueAtTime(360 * TRANSPOSE, at);
  filter.frequency.linearRampToValueAtTime(880 * TRANSPOSE, at + 0.55);
  const out = ctx.createGain();
  envelope(ctx, out, at, peak, length, 0.13);
  osc.connect(filter).connect(out);
  sends(a, out, { reverb: 0.4 });
  osc.start(at);
  osc.stop(at + length + 0.05);
}

async function play({ notes, peak, length, pads }) {
  try {
    const a = graph();
    if (!a) return;
    if (a.ctx.state === 'suspended') await a.ctx.resume();
    connectMaster(a);
    const t0 = a.ctx.currentTime + 0.02;
    for (let i = 0; i < notes; i += 1) note(a, NOTES[i], t0 + STARTS[i], peak, length);
    if (pads) {
      pad(a, 130.81 * TRANSPOSE, t0, 0.032);
      pad(a, 196 * TRANSPOSE, t0, 0.028);
    }
  } catch {
    // no sound device, or audio refused: stay silent
  }
}

export async function playCelebrationChime() {
  if (!(await soundAllowed())) return;
  await play({ notes: 4, peak: 0.12, length: 0.3, pads: true });
}

export async function playSmallChime() {
  if (!(await soundAllowed())) return;
  await play({ notes: 2, peak: 0.07, length: 0.26, pads: false });
}
