// Mails that other screens ask to write: each request is saved as a local draft first (so it
// is never lost), then opens in the compose, or waits its turn when a compose is open.
import { log } from '../../core/log/index.js';
import { registerPendingGuard } from '../../core/db/timeSaved.js';
import { esc } from '../../shared/format/text.js';
import { toast } from '../../shared/kit/index.js';
import { state } from '../../core/state.js';
import { callService, service } from './services.js';

export const KEPT_AS_DRAFT = 'Courrier conservé sur cet ordinateur. Retrouvez-le dans Brouillons.';
export const SAVE_FAILED = 'Le courrier n’a pas pu être enregistré. Gardez Vantrel ouvert et réessayez.';

const queue = [];
let chain = Promise.resolve();
let saving = 0;
let opening = false;
let openedThisTurn = false;

const uuid = () => globalThis.crypto.randomUUID();
const carries = (o, attachments) => Boolean(o.to || o.cc || o.bcc || o.subject || o.initialText || o.aiReply
  || o.pre_filled_body_html || attachments?.length);

/** The text a request opens with: initialText, else the AI reply and an empty line, else nothing. */
export function requestText(opts) {
  if (opts.initialText) return String(opts.initialText);
  if (opts.aiReply) return `${opts.aiReply}\n\n`;
  return '';
}

function draftAttachment(a) {
  return {
    attachment_id: a.attachment_id ?? null, filename: a.file?.name || a.filename || 'fichier',
    content_type: a.file?.type || a.content_type || 'application/octet-stream', size: a.file?.size ?? a.size ?? null,
    content_base64: a.data_base64 ?? null, blob_ref: a.blob_ref ?? null, content_id: a.content_id ?? null, is_inline: Boolean(a.is_inline),
  };
}

/** The first recipient's name: the display part of "Name <address>", else the address. */
export function firstRecipientName(opts) {
  const list = [opts.to, opts.bcc].map((v) => (Array.isArray(v) ? v.join(',') : String(v ?? ''))).find((v) => v.trim());
  if (!list) return '';
  const first = list.split(/[,;]/)[0].trim();
  const named = /^\s*"?([^"<]+?)"?\s*<[^>]+>\s*$/.exec(first);
  return named ? named[1].trim() : first;
}

/** "Courrier suivant de la même démarche — pour <name> (<n> autres à suivre)". */
export function nextMailNotice(opts, waiting) {
  const name = firstRecipientName(opts);
  let text = 'Courrier suivant de la même démarche';
  if (name) text += ` — pour ${name}`;
  if (waiting > 0) text += ` (${waiting} ${waiting === 1 ? 'autre' : 'autres'} à suivre)`;
  return text;
}

function open(request) {
  opening = true;
  openedThisTurn = true;
  queueMicrotask(() => setTimeout(() => { openedThisTurn = false; }, 0));
  return Promise.resolve(callService('openCompose', 'new', {
    ...request.opts, noQuote: true, includeSignature: true, attachments: request.attachments,
  })).finally(() => { opening = false; });
}

const busy = () => Boolean(callService('isComposeOpen')) || opening || openedThisTurn;

/**
 * Handles one request ({opts, attachments}); `toOpen` false keeps it as a draft only.
 * Answers 'kept', 'skipped', 'queued' or 'opened'.
 */
export function handleComposeRequest(request, { toOpen = true } = {}) {
  const opts = { ...request.opts };
  opts.draft_id ||= uuid();
  opts.editor_id = uuid();
  const attachments = request.attachments ?? [];
  const item = { opts, attachments, tab: state.compactTab, folder: state.folder };
  saving += 1;
  const unregister = registerPendingGuard(`compose-request:${opts.draft_id}`, { pending: () => true, preserve: () => step.then(() => true, () => false) });
  const step = chain.then(async () => {
    try {
      if (carries(opts, attachments)) {
        const body = opts.pre_filled_body_html || esc(requestText(opts)).replace(/\n/g, '<br>');
        const saved = await callService('saveDraftDurable', {
          mode: 'new', draft_id: opts.draft_id, to: opts.to, cc: opts.cc, bcc: opts.bcc, subject: opts.subject,
          body_html: body, attachments: attachments.map(draftAttachment),
        });
        if (saved?.revision !== undefined) opts.base_revision = saved.revision;
      }
    } catch (err) {
      toast.error(SAVE_FAILED);
      log.error('app.compose-mail', err);
      throw err;
    } finally {
      saving -= 1;
      unregister();
    }
    if (!toOpen) {
      toast.info(KEPT_AS_DRAFT);
      return 'kept';
    }
    if (state.compactTab !== item.tab || state.folder !== item.folder) return 'skipped';
    if (busy()) {
      queue.push(item);
      return 'queued';
    }
    await open(item);
    return 'opened';
  });
  chain = step.catch(() => {});
  return step;
}

/** After a compose closed: opens the first waiting request, with its notice. */
export async function openNextQueued() {
  const item = queue.shift();
  if (!item) return false;
  if (busy() || !service('openCompose')) {
    queue.unshift(item);
    return false;
  }
  toast.info(nextMailNotice(item.opts, queue.length));
  await open(item);
  return true;
}

export const isComposeRequestSaving = () => saving > 0;
export const queuedComposeCount = () => queue.length;

export function resetComposeRequests() {
  queue.length = 0;
  chain = Promise.resolve();
  saving = 0;
  opening = false;
  openedThisTurn = false;
}
