// The weather of the school's commune: one remembered measure (memory and local storage),
// fresh for an hour and good as a fallback for 18 hours, one request per place at a time,
// and the day or night icon computed from the sun at the measured place.
import { log } from '../../core/log/index.js';
import { requestProductService } from '../../core/productService.js';
import { errorFamily } from '../../core/relayFetch.js';
import { esc } from '../../shared/kit/index.js';

export const WEATHER_STORAGE_KEY = 'vantrel_weather_v1';
const HOUR = 3600000;
const REQUEST_TIMEOUT_MS = 6000;

const fold = (s) => String(s ?? '').normalize('NFD').replace(/\p{Diacritic}/gu, '').toLowerCase().replace(/\s+/g, ' ').trim();

/** "75001|paris", or "" without a commune. */
export function placeKey({ city, postalCode } = {}) {
  const commune = fold(city);
  return commune ? `${String(postalCode ?? '').trim()}|${commune}` : '';
}

// ---- The sun ---------------------------------------------------------------------------

const rad = (d) => (d * Math.PI) / 180;
const deg = (r) => (r * 180) / Math.PI;
const mod = (x, m) => ((x % m) + m) % m;

/** Whether it is night at (latitude, longitude) at `time` (sunrise equation, Julian days). */
export function isNightAt(lat, lon, time) {
  const J = (time instanceof Date ? time.getTime() : Number(time)) / 86400000 + 2440587.5;
  const n = Math.round(J - 2451545 - 0.0009 + lon / 360);
  const jStar = 2451545 + 0.0009 - lon / 360 + n;
  const M = mod(357.5291 + 0.98560028 * (jStar - 2451545), 360);
  const C = 1.9148 * Math.sin(rad(M)) + 0.02 * Math.sin(rad(2 * M)) + 0.0003 * Math.sin(rad(3 * M));
  const lambda = mod(M + C + 180 + 102.9372, 360);
  const transit = jStar + 0.0053 * Math.sin(rad(M)) - 0.0069 * Math.sin(rad(2 * lambda));
  const delta = Math.asin(Math.sin(rad(lambda)) * Math.sin(rad(23.4397)));
  const cosH = (Math.sin(rad(-0.833)) - Math.sin(rad(lat)) * Math.sin(delta)) / (Math.cos(rad(lat)) * Math.cos(delta));
  if (cosH < -1) return false;
  if (cosH > 1) return true;
  const h = deg(Math.acos(cosH)) / 360;
  return J < transit - h || J >= transit + h;
}

const CODE = /^(\d{2})([dn])$/;

/** The data with its code's day/night letter recomputed for `now` at its place. */
export function withSunLetter(data, now) {
  const m = CODE.exec(String(data?.code ?? ''));
  if (!m || !Number.isFinite(data?.lat) || !Number.isFinite(data?.lon)) return data;
  const code = `${m[1]}${isNightAt(data.lat, data.lon, now) ? 'n' : 'd'}`;
  return { ...data, code, icon: iconOf(code) };
}

export function iconOf(code) {
  const m = /^(\d{2})([dn])?$/.exec(String(code ?? ''));
  const num = m?.[1];
  if (num === '01') return m[2] === 'n' ? 'moon' : 'sun';
  if (num === '02') return m[2] === 'n' ? 'cloud-moon' : 'cloud-sun';
  return { '03': 'cloud', '04': 'cloud', '09': 'rain', 10: 'rain', 11: 'storm', 13: 'snow', 50: 'fog' }[num] ?? 'cloud';
}

// ---- Loading ---------------------------------------------------------------------------

const REFUSAL_CODES = {
  commune_introuvable: 'commune-inconnue', commune_invalide: 'commune-inconnue', cp_invalide: 'commune-inconnue',
  quota_resolutions: 'quota', non_configuree: 'non-configuree', service_indisponible: 'service-indisponible',
  fournisseur_muet: 'service-indisponible',
};

function refusalState(status, body) {
  const code = typeof body?.code === 'string' ? body.code : '';
  if (REFUSAL_CODES[code]) return REFUSAL_CODES[code];
  if (status === 400 || status === 404) return 'commune-inconnue';
  if (status === 429) return 'quota';
  return 'service-indisponible';
}

const capitalise = (s) => (s ? s[0].toUpperCase() + s.slice(1) : s);

const defaultTransport = (body, signal) => requestProductService('weather', { body, signal });

const localStore = {
  read() {
    return JSON.parse(globalThis.localStorage?.getItem(WEATHER_STORAGE_KEY) ?? 'null');
  },
  write(entry) {
    globalThis.localStorage?.setItem(WEATHER_STORAGE_KEY, JSON.stringify(entry));
  },
};

/** {load(place, now) → {nom, mesure}}; see the top of this file. */
export function createWeatherLoader({ transport = defaultTransport, store = localStore, ttlMs = HOUR, maxStaleMs = 18 * HOUR, timeoutMs = REQUEST_TIMEOUT_MS } = {}) {
  let memory = null;
  let networkWarned = false;
  const inFlight = new Map();

  function known(key) {
    if (memory?.key === key) return memory;
    try {
      const stored = store.read();
      if (stored?.key === key && Number.isFinite(stored.at) && stored.data) return stored;
    } catch {
      // an unreadable entry is no entry
    }
    return null;
  }

  async function request(place, key, now) {
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), timeoutMs);
    try {
      const response = await transport({ ville: String(place.city ?? '').trim(), cp: String(place.postalCode ?? '').trim() }, controller.signal);
      const ok = response.status >= 200 && response.status <= 299;
      let body = null;
      try {
        body = JSON.parse(await response.text());
      } catch (err) {
        if (ok) throw err;
      }
      if (ok && body?.ok === true && typeof body.temp === 'number' && Number.isFinite(body.temp)) {
        const data = {
          temp: Math.round(body.temp), label: capitalise(String(body.label ?? '')), icon: iconOf(body.icon), code: String(body.icon ?? ''),
          city: String(body.ville ?? place.city ?? ''), stale: body.stale === true,
          lat: Number.isFinite(body.lat) ? body.lat : null, lon: Number.isFinite(body.lon) ? body.lon : null,
        };
        memory = { key, at: now.getTime(), data };
        try {
          store.write(memory);
        } catch (err) {
          log.warn('accueil.weather.cache', 'météo non gardée', { error: String(err?.message ?? err) });
        }
        return { nom: data.stale ? 'mesure-datee' : 'mesure', data };
      }
      return { nom: refusalState(response.status, body), data: null };
    } catch (err) {
      const family = controller.signal.aborted ? 'timeout' : errorFamily(err);
      if (['timeout', 'failed-to-fetch', 'load-failed', 'network-error'].includes(family)) {
        log.info('accueil.weather', 'météo injoignable', { family });
        if (!networkWarned) {
          networkWarned = true;
          log.warn('accueil.weather', 'réseau indisponible pour la météo, les échecs suivants sont tus');
        }
      } else {
        log.warn('accueil.weather', 'météo en échec', { error: String(err?.message ?? err) });
      }
      return { nom: 'hors-ligne', data: null };
    } finally {
      clearTimeout(timer);
    }
  }

  async function load(place, now = new Date()) {
    const key = placeKey(place);
    if (!key) return { nom: 'sans-lieu', mesure: null };
    const entry = known(key);
    const age = entry ? now.getTime() - entry.at : Infinity;
    if (entry && age >= 0 && age < ttlMs) {
      return { nom: entry.data.stale ? 'mesure-datee' : 'mesure', mesure: withSunLetter(entry.data, now) };
    }
    let running = inFlight.get(key);
    if (!running) {
      running = request(place, key, now);
      inFlight.set(key, running);
      running.finally(() => inFlight.delete(key));
    }
    const result = await running;
    if (result.data) return { nom: result.nom, mesure: withSunLetter(result.data, now) };
    if (entry && age >= 0 && age < maxStaleMs) return { nom: 'mesure-datee', mesure: withSunLetter({ ...entry.data, stale: true }, now) };
    return { nom: result.nom, mesure: null };
  }

  return { load, forget: () => { memory = null; networkWarned = false; } };
}

let shared = null;
/** The one loader of the hero. */
export function weatherLoader() {
  shared ??= createWeatherLoader();
  return shared;
}

// ---- Display ---------------------------------------------------------------------------

const FAILURES = {
  'commune-inconnue': ['Commune', 'non reconnue', "Cette commune n'est pas reconnue. Vérifiez la ville et le code postal dans la configuration de l'école."],
  quota: ['Météo', 'en attente', "Trop de communes nouvelles demandées en ce moment. La météo revient d'elle-même d'ici quelques heures."],
  'non-configuree': ['Météo non', 'configurée', "Le service météo n'est pas configuré côté Vantrel. Rien à faire depuis votre poste."],
  'service-indisponible': ['Météo', 'indisponible', 'Le service météo ne répond pas pour le moment. Il revient de lui-même.'],
  'hors-ligne': ['Hors ligne', '', 'Votre poste ne joint pas Vantrel : la météo revient avec la connexion.'],
};

// Small line drawings of the sky, 24 px, in the current colour.
const SKY = {
  sun: '<circle cx="12" cy="12" r="4"/><path d="M12 2v2M12 20v2M4.9 4.9l1.4 1.4M17.7 17.7l1.4 1.4M2 12h2M20 12h2M4.9 19.1l1.4-1.4M17.7 6.3l1.4-1.4"/>',
  moon: '<path d="M20 14.5A8 8 0 0 1 9.5 4a8 8 0 1 0 10.5 10.5z"/>',
  cloud: '<path d="M7 18h10a4 4 0 0 0 0-8 6 6 0 0 0-11.6 1.5A3.3 3.3 0 0 0 7 18z"/>',
  'cloud-sun': '<path d="M8 4v1M3.5 8.5h1M4.8 5.3l.7.7M11.2 5.3l-.7.7"/><path d="M5.5 10.5a3 3 0 0 1 5.2-2.3"/><path d="M9 19h8a3.5 3.5 0 0 0 0-7 5 5 0 0 0-9.6 1.4A2.8 2.8 0 0 0 9 19z"/>',
  'cloud-moon': '<path d="M10 6.5A4 4 0 0 1 5 10a4 4 0 0 0 5-3.5z"/><path d="M9 19h8a3.5 3.5 0 0 0 0-7 5 5 0 0 0-9.6 1.4A2.8 2.8 0 0 0 9 19z"/>',
  rain: '<path d="M7 15h10a4 4 0 0 0 0-8 6 6 0 0 0-11.6 1.5A3.3 3.3 0 0 0 7 15z"/><path d="M8 18l-1 2M12 18l-1 2M16 18l-1 2"/>',
  storm: '<path d="M7 15h10a4 4 0 0 0 0-8 6 6 0 0 0-11.6 1.5A3.3 3.3 0 0 0 7 15z"/><path d="M12 15l-2 3h3l-2 3"/>',
  snow: '<path d="M7 15h10a4 4 0 0 0 0-8 6 6 0 0 0-11.6 1.5A3.3 3.3 0 0 0 7 15z"/><path d="M8 19h.01M12 19h.01M16 19h.01M10 21h.01M14 21h.01"/>',
  fog: '<path d="M4 9h16M3 13h18M5 17h14"/>',
};
export const skySvg = (name) => `<svg class="weather-icon" data-icon="${esc(name)}" viewBox="0 0 24 24" width="24" height="24" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">${SKY[name] ?? SKY.cloud}</svg>`;

/** The weather element's content for one answer of the loader. */
export function weatherHtml({ nom, mesure }) {
  if (mesure) {
    const label = nom === 'mesure-datee' ? 'Dernière mesure connue' : mesure.label;
    return `${skySvg(mesure.icon)}<span class="weather-temp">${esc(`${mesure.temp}°`)}</span><span class="weather-label">${esc(label)}</span>`;
  }
  const [first, second] = FAILURES[nom] ?? FAILURES['service-indisponible'];
  return `${skySvg('fog')}<span class="weather-label">${esc(first)}</span>${second ? `<span class="weather-label weather-label--second">${esc(second)}</span>` : ''}`;
}

export function weatherTooltip({ nom, mesure }) {
  if (mesure) return [mesure.city, 'données OpenWeather'].filter(Boolean).join(' — ');
  return (FAILURES[nom] ?? FAILURES['service-indisponible'])[2];
}

/** Shows the waiting skeleton, then the loaded state, in the hero's weather element. */
export async function fillWeather(el, place, { loader = weatherLoader(), now = new Date() } = {}) {
  if (!el) return;
  el.hidden = false;
  el.dataset.state = 'attente';
  el.innerHTML = '<span class="skeleton skeleton-line" aria-label="Chargement de la météo"></span>';
  const answer = await loader.load(place, now);
  if (!el.isConnected) return;
  el.dataset.state = answer.nom;
  el.hidden = answer.nom === 'sans-lieu';
  el.innerHTML = weatherHtml(answer);
  el.title = weatherTooltip(answer);
}
