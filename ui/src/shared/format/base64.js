// Base64 of the bytes that cross the native boundary (files, images).

const SLICE = 32768;

export function bytesToBase64(bytes) {
  const view = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  let binary = '';
  for (let i = 0; i < view.length; i += SLICE) {
    binary += String.fromCharCode.apply(null, view.subarray(i, i + SLICE));
  }
  return btoa(binary);
}

export const arrayBufferToBase64 = (buffer) => bytesToBase64(buffer);

export function base64ToBytes(text) {
  const binary = atob(text);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) out[i] = binary.charCodeAt(i);
  return out;
}

export function imageDataUrl(mime, base64) {
  return `data:${mime};base64,${base64}`;
}
