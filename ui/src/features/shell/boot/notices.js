// Notices fetched from the product's web service at start: the user announcement banner and
// the departmental-form notices. Offline, a refusal or an answer of the wrong shape: nothing
// is shown and nothing breaks.
import { log } from '../../../core/log/index.js';
import { clearSettingCache, initDb, setSetting, setting } from '../../../core/db/client.js';
import { callProductService } from '../../../core/productService.js';
import { getAppVersion } from '../../../core/appVersion.js';
import { createModal } from '../../../shared/kit/index.js';
import { callService } from '../services.js';

export const DISMISSED_ANNOUNCEMENT_KEY = 'dismissed_user_announcement';
const ANNOUNCEMENT_ID = /^[A-Za-z0-9-]{8,64}$/;
const MAX_MESSAGE = 1200;

function messageOf(value) {
  if (typeof value !== 'string') return null;
  const text = value.trim();
  return text && text.length <= MAX_MESSAGE ? text : null;
}

/** The announcement of an answer when it has the expected shape, else null. */
export function validAnnouncement(answer) {
  const a = answer?.announcement;
  if (!a || typeof a !== 'object' || Array.isArray(a)) return null;
  if (typeof a.id !== 'string' || !ANNOUNCEMENT_ID.test(a.id)) return null;
  if (!Number.isInteger(a.revision) || a.revision < 1) return null;
  const message = messageOf(a.message);
  if (!message) return null;
  return { id: a.id, revision: a.revision, message, published_at: a.published_at, key: `${a.id}:${a.revision}` };
}

function showAnnouncementBanner(announcement) {
  const doc = globalThis.document;
  doc.getElementById('userAnnouncementBanner')?.remove();
  const banner = doc.createElement('div');
  banner.id = 'userAnnouncementBanner';
  banner.className = 'update-banner user-announcement-banner';
  banner.setAttribute('role', 'status');
  const text = doc.createElement('span');
  text.className = 'update-banner-text';
  text.textContent = announcement.message;
  const close = doc.createElement('button');
  close.type = 'button';
  close.className = 'update-banner-close';
  close.title = "J'ai lu";
  close.setAttribute('aria-label', 'Fermer ce message');
  close.textContent = '×';
  close.addEventListener('click', async () => {
    banner.classList.add('is-hiding');
    doc.body.classList.remove('has-user-announcement-banner');
    setTimeout(() => banner.remove(), 300);
    try {
      await setSetting(await initDb(), DISMISSED_ANNOUNCEMENT_KEY, announcement.key);
      clearSettingCache(DISMISSED_ANNOUNCEMENT_KEY);
    } catch {
      // shown again at the next start
    }
  }, { once: true });
  banner.append(text, close);
  doc.body.append(banner);
  doc.body.classList.add('has-user-announcement-banner');
}

export async function checkAnnouncement() {
  checkDeptFormNotices().catch(() => {});
  try {
    const announcement = validAnnouncement(await callProductService('announcement', { timeoutMs: 8000 }));
    if (!announcement) return false;
    if ((await setting(DISMISSED_ANNOUNCEMENT_KEY)) === announcement.key) return false;
    showAnnouncementBanner(announcement);
    return true;
  } catch (err) {
    log.info('boot.announcement', 'annonce non vérifiée', { error: String(err?.message ?? err) });
    return false;
  }
}

// ---- departmental-form notices ---------------------------------------------------------------

const HEX32 = /^[0-9a-f]{32}$/;
const HEX64 = /^[0-9a-f]{64}$/;
const DEPARTMENT = /^(?:\d{2,3}|2A|2B)$/;
const KINDS = ['ip', 'absenteisme', 'amenagement_ps'];
const VERSION = /^\d+\.\d+\.\d+$/;
const READ_KEEP = 100;
const NOTICE_KEEP = 20;

export const readNoticesKey = (installId) => `dept_form_notices_read:${installId}`;

/** The read ids kept from a stored text: 32 lower-case hex characters, the last 100. */
export function parseReadNotices(text) {
  let list;
  try {
    list = JSON.parse(text ?? '[]');
  } catch {
    return [];
  }
  if (!Array.isArray(list)) return [];
  return list.filter((id) => typeof id === 'string' && HEX32.test(id)).slice(-READ_KEEP);
}

/** The notices of an answer that have the expected shape (of its first 20). */
export function validNotices(answer) {
  const list = Array.isArray(answer?.notifications) ? answer.notifications.slice(0, NOTICE_KEEP) : [];
  return list.filter((n) => n && typeof n === 'object'
    && typeof n.id === 'string' && HEX32.test(n.id)
    && typeof n.department === 'string' && DEPARTMENT.test(n.department)
    && KINDS.includes(n.kind)
    && typeof n.min_app_version === 'string' && VERSION.test(n.min_app_version)
    && typeof n.template_sha256 === 'string' && HEX64.test(n.template_sha256)
    && messageOf(n.message) !== null)
    .map((n) => ({ ...n, message: messageOf(n.message) }));
}

/** The read list with `ids` merged in: no duplicates, the last 100 kept. */
export function mergeRead(read, ids) {
  const out = [...read];
  for (const id of ids) if (!out.includes(id)) out.push(id);
  return out.slice(-READ_KEEP);
}

let noticeCheckInFlight = false;

function postNotices(installId, version, acknowledged) {
  return callProductService('deptFormNotifications', {
    body: { install_id: installId, app_version: version, acknowledged },
    timeoutMs: 10000,
  });
}

function showNoticesModal(notices, onRead) {
  return new Promise((resolve) => {
    const modal = createModal({
      id: 'deptFormAvailableModal', title: 'Votre formulaire est disponible', icon: 'check', width: '480px',
      backdrop: 'inert', minimizable: false, onClose: () => resolve(),
    });
    for (const notice of notices) {
      const p = modal.card.ownerDocument.createElement('p');
      p.className = 'ep-field-hint';
      p.textContent = notice.message;
      modal.body.append(p);
    }
    const button = modal.card.ownerDocument.createElement('button');
    button.type = 'button';
    button.className = 'btn primary';
    button.textContent = 'J’ai lu';
    button.addEventListener('click', async () => {
      button.disabled = true;
      try {
        await onRead();
      } finally {
        modal.close();
      }
    });
    modal.foot.append(button);
  });
}

export async function checkDeptFormNotices() {
  if (noticeCheckInFlight) return;
  noticeCheckInFlight = true;
  try {
    const [installId, version] = await Promise.all([
      Promise.resolve(callService('getInstallId')).catch(() => ''),
      getAppVersion(),
    ]);
    if (!installId || !version) return;
    const key = readNoticesKey(installId);
    const read = parseReadNotices(await setting(key));
    const [, answer] = await Promise.all([
      Promise.resolve(callService('refreshDeptFormsCatalog')).catch(() => {}),
      postNotices(installId, version, read),
    ]);
    const due = [];
    for (const notice of validNotices(answer)) {
      if (read.includes(notice.id)) continue;
      const sha = await Promise.resolve(callService('deptFormTemplateSha', notice.department, notice.kind)).catch(() => null);
      if (sha === notice.template_sha256) due.push(notice);
    }
    if (!due.length) return;
    await showNoticesModal(due, async () => {
      const merged = mergeRead(read, due.map((n) => n.id));
      await setSetting(await initDb(), key, JSON.stringify(merged));
      clearSettingCache(key);
      postNotices(installId, version, merged).catch(() => {});
    });
  } catch (err) {
    log.info('boot.deptForms', 'avis départementaux non vérifiés', { error: String(err?.message ?? err) });
  } finally {
    noticeCheckInFlight = false;
  }
}
