// "Direction": the director's name and function, and the handwritten signature placed on the
// documents the direction signs. The image's size is checked before the file is read, so a
// huge file chosen by mistake never reaches the page.
import { invokeCommand } from '../../../core/commands.js';
import { esc, toastError } from '../../../shared/kit/index.js';
import { base64ToBytes, imageDataUrl } from '../../../shared/format/index.js';
import { blockHtml, selectHtml, textFieldHtml } from './fields.js';

export const SIGNATURE_MAX_BYTES = 1048576;
export const SIGNATURE_TOO_LARGE = 'Cette image est trop lourde (plus de 1 Mo). Choisissez une signature plus légère.';
const IMPORT_FAILED = "Impossible d'importer cette signature.";
const SEX_OPTIONS = [['', 'Non précisé'], ['M', 'Directeur'], ['F', 'Directrice']];

function parseSignature(text) {
  try {
    const value = JSON.parse(String(text ?? ''));
    return value && typeof value.data === 'string' && value.data.startsWith('data:image/') ? value : null;
  } catch {
    return null;
  }
}

const previewHtml = (signature) => (signature
  ? `<img class="settings-signature__img" src="${esc(signature.data)}" alt="Aperçu de la signature"><button type="button" class="btn ghost" id="setDirectorSignatureRemove">Retirer</button>`
  : '');

export function directionHtml(loaded) {
  const sex = ['M', 'F'].includes(loaded.director_sex) ? loaded.director_sex : '';
  return blockHtml({
    title: 'Directeur / Directrice',
    bodyHtml: `<div class="settings-grid">${textFieldHtml({ id: 'setDirectorName', label: 'Nom', value: loaded.director_name ?? '' })}${selectHtml({ id: 'setDirectorSex', label: 'Fonction', value: sex, options: SEX_OPTIONS })}</div>`,
    help: "Le nom est imprimé sur les certificats, avis et courriers signés par la direction ; vide, il se déduit de l'adresse académique. La fonction choisit entre « le directeur » et « la directrice » sur les documents officiels.",
  }) + blockHtml({
    title: 'Signature manuscrite',
    bodyHtml: `<button type="button" class="btn" id="setDirectorSignatureImport">Importer une image…</button><div class="settings-signature" id="setDirectorSignaturePreview">${previewHtml(parseSignature(loaded.director_signature))}</div>`,
    help: "L'image est placée sur les documents signés par la direction : certificats, courriers aux familles, avis, comptes rendus, documents de suivi.",
  });
}

const extensionOf = (path) => (/\.([^./\\]+)$/.exec(String(path)) ?? [])[1]?.toLowerCase() ?? '';

function naturalSize(dataUrl) {
  return new Promise((resolve, reject) => {
    const img = new globalThis.Image();
    img.onload = () => (img.naturalWidth > 0 ? resolve({ w: img.naturalWidth, h: img.naturalHeight }) : reject(new Error('Image illisible')));
    img.onerror = () => reject(new Error('Image illisible'));
    img.src = dataUrl;
  });
}

/** Reads the chosen image as a held signature {data, w, h}; null when it was refused. */
export async function readSignatureFile(path, { invoke = invokeCommand, measure = naturalSize } = {}) {
  const info = await invoke('plugin:fs|stat', { path });
  if (!info?.isFile || Number(info.size) > SIGNATURE_MAX_BYTES) {
    if (info?.isFile) toastError(SIGNATURE_TOO_LARGE, undefined, { scope: 'settings.direction', variant: 'warn' });
    else throw new Error('Ce choix n’est pas un fichier.');
    return null;
  }
  const base64 = await invoke('plugin:fs|read_file', { path });
  if (base64ToBytes(base64).length > SIGNATURE_MAX_BYTES) {
    toastError(SIGNATURE_TOO_LARGE, undefined, { scope: 'settings.direction', variant: 'warn' });
    return null;
  }
  const ext = extensionOf(path);
  const data = imageDataUrl(ext === 'jpg' || ext === 'jpeg' ? 'image/jpeg' : 'image/png', base64);
  const { w, h } = await measure(data);
  return { data, w, h };
}

/** Binds the section: answers {collect, destroy}. */
export function bindDirection(panel, { loaded } = {}) {
  let held = String(loaded.director_signature ?? '');
  const preview = panel.querySelector('#setDirectorSignaturePreview');
  const show = () => {
    if (preview) preview.innerHTML = previewHtml(parseSignature(held));
  };
  const changed = () => panel.dispatchEvent(new globalThis.Event('change', { bubbles: true }));

  async function importSignature() {
    try {
      const path = await invokeCommand('plugin:dialog|open', { multiple: false, filters: [{ name: 'Image', extensions: ['png', 'jpg', 'jpeg'] }] });
      if (!path || typeof path !== 'string') return;
      const signature = await readSignatureFile(path);
      if (!signature) return;
      held = JSON.stringify(signature);
      show();
      changed();
    } catch (err) {
      toastError(IMPORT_FAILED, err, { scope: 'settings.direction' });
    }
  }
  const onClick = (event) => {
    if (event.target.closest?.('#setDirectorSignatureImport')) importSignature();
    else if (event.target.closest?.('#setDirectorSignatureRemove')) {
      held = '';
      show();
      changed();
    }
  };
  panel.addEventListener('click', onClick);

  return {
    collect: () => ({
      director_name: String(panel.querySelector('#setDirectorName')?.value ?? loaded.director_name ?? '').trim(),
      director_sex: panel.querySelector('#setDirectorSex')?.value ?? loaded.director_sex ?? '',
      director_signature: held,
    }),
    importSignature,
    destroy: () => panel.removeEventListener('click', onClick),
  };
}
