// The security banners, stacked right under the top bar in the order they were shown: the disk
// not encrypted and the mailbox password not protected (the start-up checks), and the three of
// the backups (code missing, backups stale, backups slowed down), which that area shows itself.
import { invokeCommand } from '../../core/commands.js';
import { log } from '../../core/log/index.js';
import { esc, toastError } from '../../shared/kit/index.js';
import { settingsPath } from '../settings/sections.js';
import { callService, service } from '../shell/services.js';
import { ensureStyleSheet } from './pageSupport.js';
import { openExternalLink } from '../../shared/format/externalLink.js';

export const BANNER_STACK_ID = 'securityBannerStack';
export const DISK_BANNER_ID = 'diskEncryptionBanner';
export const PLAINTEXT_PWD_BANNER_ID = 'plaintextPasswordBanner';
export const BACKUP_SECRET_BANNER_ID = 'backupSecretBanner';
export const BACKUP_STALE_BANNER_ID = 'backupStaleBanner';
export const BACKUP_DEGRADED_BANNER_ID = 'backupDegradedBanner';
const STYLE_ID = 'security-alert-styles';

export function platformKind(userAgent = globalThis.navigator?.userAgent ?? '') {
  const ua = String(userAgent).toLowerCase();
  if (ua.includes('mac os x') || ua.includes('macintosh')) return 'macos';
  if (ua.includes('windows')) return 'windows';
  if (ua.includes('linux') || ua.includes('x11')) return 'linux';
  return 'unknown';
}

const FEATURE_NAMES = { macos: 'FileVault', windows: 'BitLocker', linux: 'le chiffrement du disque (LUKS)' };
export const encryptionFeatureName = (platform = platformKind()) => FEATURE_NAMES[platform] ?? 'le chiffrement du disque';

const RECOVERY_KEY_ADVICE = 'Notez la clé de récupération et rangez-la ailleurs que sur cet ordinateur : sans elle, les données sont perdues pour de bon si vous oubliez votre mot de passe.';

export function howToEnable(platform = platformKind()) {
  switch (platform) {
    case 'linux':
      return [
        "Le chiffrement du disque (LUKS) se choisit en général au moment de l'installation du système.",
        "Si votre disque n'est pas chiffré, l'activer après coup demande une sauvegarde puis une réinstallation : faites-vous accompagner par le service informatique de votre circonscription.",
      ];
    case 'macos':
      return [
        'Ouvrez le menu Pomme, puis Réglages Système.',
        'Choisissez « Confidentialité et sécurité », puis descendez jusqu’à FileVault.',
        'Cliquez sur « Activer » et suivez les étapes ; le chiffrement se poursuit pendant que vous travaillez.',
        RECOVERY_KEY_ADVICE,
      ];
    case 'windows':
      return [
        'Ouvrez Paramètres, puis « Confidentialité et sécurité ».',
        'Choisissez « Chiffrement de l’appareil » (ou, selon l’édition, « Gérer BitLocker » dans le Panneau de configuration).',
        'Activez le chiffrement et laissez-le se terminer ; vous pouvez continuer à travailler.',
        RECOVERY_KEY_ADVICE,
      ];
    default:
      return ['Rapprochez-vous du service informatique qui gère cet ordinateur pour faire activer le chiffrement du disque.'];
  }
}

const DOCS = {
  macos: 'https://support.apple.com/fr-fr/guide/mac-help/mh11785/mac',
  windows: 'https://support.microsoft.com/fr-fr/windows/chiffrement-de-l-appareil-dans-windows-cf7e2b6f-3e70-4882-9532-18633605b7df',
  linux: 'https://wiki.archlinux.org/title/Dm-crypt/Encrypting_an_entire_system',
  unknown: 'https://www.cnil.fr/fr/securite-chiffrer-garantir-lintegrite-ou-signer',
};

export { openExternalLink };

export const openDoc = (platform = platformKind()) => openExternalLink(DOCS[platform] ?? DOCS.unknown, 'security.diskEncryption');

const STYLE = `
.security-banner-stack{display:flex;flex-direction:column;gap:6px;padding:6px 12px}
.security-banner-stack--fixed{position:fixed;left:0;right:0;z-index:60}
.security-banner{display:flex;gap:10px;align-items:flex-start;padding:10px 14px;border-radius:10px;border:1px solid #f59e0b;background:#fffbeb;color:#78350f;font-size:13px;line-height:1.45}
.security-banner--info{border-color:#93c5fd;background:#eff6ff;color:#1e3a8a}
.security-banner__icon{font-size:18px;line-height:1}
.security-banner__body{flex:1;min-width:0}
.security-banner__title{font-weight:700;margin:0 0 2px}
.security-banner__text,.security-banner__reminder{margin:0 0 4px}
.security-banner__reminder{opacity:.8}
.security-banner__actions{display:flex;gap:6px;flex-wrap:wrap;align-items:center}
.security-banner__actions button{font:inherit;font-size:12px;padding:4px 10px;border-radius:6px;border:1px solid currentColor;background:transparent;color:inherit;cursor:pointer}
`;

function ensureStack(doc) {
  let stack = doc.getElementById(BANNER_STACK_ID);
  if (stack) return stack;
  stack = doc.createElement('div');
  stack.id = BANNER_STACK_ID;
  stack.className = 'security-banner-stack';
  const bar = doc.getElementById('appTopBar') ?? doc.querySelector('.topbar');
  if (bar) {
    bar.after(stack);
    if (doc.defaultView?.getComputedStyle?.(bar).position === 'fixed') stack.classList.add('security-banner-stack--fixed');
  } else doc.body.prepend(stack);
  return stack;
}

function hideBanner(id) {
  const doc = globalThis.document;
  if (!doc) return;
  doc.getElementById(id)?.remove();
  const stack = doc.getElementById(BANNER_STACK_ID);
  if (stack && !stack.children.length) stack.remove();
}

// One banner: icon, role and politeness, texts (title, paragraphs, reminder) and buttons
// {label, onClick}; answers the element.
function showBanner(id, { icon = '⚠', role = 'alert', live = 'assertive', tone = 'warn', title, texts = [], reminder, buttons = [] }) {
  const doc = globalThis.document;
  ensureStyleSheet(doc, STYLE_ID, STYLE);
  doc.getElementById(id)?.remove();
  const stack = ensureStack(doc);
  const banner = doc.createElement('div');
  banner.id = id;
  banner.className = `security-banner${tone === 'info' ? ' security-banner--info' : ''}`;
  banner.setAttribute('role', role);
  banner.setAttribute('aria-live', live);
  banner.innerHTML = `<span class="security-banner__icon" aria-hidden="true">${esc(icon)}</span>
    <div class="security-banner__body"><p class="security-banner__title">${esc(title)}</p>
    ${texts.map((t) => `<p class="security-banner__text">${esc(t)}</p>`).join('')}
    ${reminder ? `<p class="security-banner__reminder">${esc(reminder)}</p>` : ''}
    <div class="security-banner__actions"></div></div>`;
  const actions = banner.querySelector('.security-banner__actions');
  for (const b of buttons) {
    const button = doc.createElement('button');
    button.type = 'button';
    button.textContent = b.label;
    if (b.name) button.dataset.banner = b.name;
    button.addEventListener('click', () => b.onClick(button, banner));
    actions.append(button);
  }
  if (!buttons.length) actions.remove();
  stack.append(banner);
  return banner;
}

function openSupport() {
  Promise.resolve()
    .then(() => {
      if (!service('reportProblem')) throw new Error('signalement indisponible');
      return callService('reportProblem');
    })
    .catch((err) => log.warn('security.support', 'signalement impossible', { error: String(err?.message ?? err) }));
}

const helpButton = { label: 'Aide', name: 'help', onClick: () => openSupport() };

export function showDiskEncryptionBanner({ platform = platformKind(), snoozeDays = 7, onSnooze, onOpenSettings } = {}) {
  const feature = encryptionFeatureName(platform);
  const later = (button) => {
    const question = globalThis.document.createElement('span');
    question.className = 'security-banner__confirm';
    question.innerHTML = `<span>${esc(`Masquer pendant ${snoozeDays} jours ?`)}</span> <button type="button" data-banner="snooze-yes">Oui, me le rappeler plus tard</button> <button type="button" data-banner="snooze-no">Annuler</button>`;
    button.replaceWith(question);
    question.querySelector('[data-banner="snooze-yes"]').addEventListener('click', async () => {
      try {
        await onSnooze?.();
      } catch (err) {
        log.warn('security.diskEncryption', 'report non enregistré', { error: String(err?.message ?? err) });
      }
      hideDiskEncryptionBanner();
      log.info('security.diskEncryption', "avertissement reporté par l'utilisateur", { days: snoozeDays });
    });
    question.querySelector('[data-banner="snooze-no"]').addEventListener('click', () => {
      question.replaceWith(button);
      button.focus();
    });
  };
  return showBanner(DISK_BANNER_ID, {
    title: "Le disque de cet ordinateur n'est pas chiffré.",
    texts: [`En cas de vol ou de perte de la machine, les données de vos élèves (identités, adresses des familles, signalements) sont lisibles par n'importe qui, sans votre mot de passe. Activez ${feature} : c'est gratuit, intégré au système, et cela ne change rien à votre usage quotidien.`],
    reminder: `Cet avertissement reste consultable dans ${settingsPath('securite')}.`,
    buttons: [
      { label: `Comment activer ${feature}`, name: 'how', onClick: () => (onOpenSettings ? onOpenSettings() : openDoc(platform)) },
      helpButton,
      { label: 'Plus tard', name: 'later', onClick: later },
    ],
  });
}

export const hideDiskEncryptionBanner = () => hideBanner(DISK_BANNER_ID);

export function showPlaintextPasswordBanner({ reason = '' } = {}) {
  const because = reason ? ` ${reason}` : '';
  return showBanner(PLAINTEXT_PWD_BANNER_ID, {
    title: "Le mot de passe de votre messagerie n'est pas protégé sur cet ordinateur.",
    texts: [`Vantrel n'a pas pu ranger le mot de passe de votre boîte académique à l'abri.${because} En attendant, ce mot de passe est lisible en clair sur ce disque. Ouvrez ${settingsPath('compte')}, puis « Modifier la connexion », et enregistrez à nouveau votre mot de passe de messagerie : Vantrel le mettra alors en sécurité.`],
    reminder: "Tant que ce n'est pas fait, cet avertissement réapparaîtra à chaque démarrage.",
    buttons: [helpButton],
  });
}

export const hidePlaintextPasswordBanner = () => hideBanner(PLAINTEXT_PWD_BANNER_ID);

export function showBackupSecretBanner({ onChoose } = {}) {
  return showBanner(BACKUP_SECRET_BANNER_ID, {
    live: 'polite',
    title: 'Vos sauvegardes attendent votre code de sauvegarde.',
    texts: ["Tant qu'il n'est pas posé, Vantrel n'enregistre pas de sauvegarde. Cela prend une minute."],
    buttons: [{ label: 'Obtenir mon code', name: 'choose', onClick: () => onChoose?.() }],
  });
}

export const hideBackupSecretBanner = () => hideBanner(BACKUP_SECRET_BANNER_ID);

const frenchDate = (value) => {
  const d = value instanceof Date ? value : new Date(value);
  return Number.isNaN(d.getTime()) ? '' : d.toLocaleDateString('fr-FR', { day: 'numeric', month: 'long', year: 'numeric' });
};

export function staleBackupTexts(kind, since) {
  const date = since ? frenchDate(since) : '';
  if (kind === 'attachments') {
    return date
      ? [`Votre école est enregistrée, mais pas les pièces jointes de vos messages depuis le ${date}.`, 'Les mails, les élèves et le journal sont à l\'abri. Les documents joints à vos messages, eux, ne le sont plus depuis un moment.']
      : ['Votre école est enregistrée, mais les pièces jointes de vos messages ne le sont pas encore.', 'Les mails, les élèves et le journal sont à l\'abri. Les documents joints à vos messages, eux, ne le sont pas encore.'];
  }
  const second = 'Tant que cela dure, une panne de cet ordinateur vous ferait perdre votre travail récent.';
  return [date ? `Votre école n'a pas été enregistrée depuis le ${date}.` : "Votre école n'a encore jamais été enregistrée.", second];
}

export function showBackupStaleBanner({ kind, since, onRetry } = {}) {
  const [title, body] = staleBackupTexts(kind, since);
  const retry = async (button) => {
    if (button.dataset.busy === '1') return;
    button.dataset.busy = '1';
    button.disabled = true;
    button.textContent = 'Enregistrement en cours…';
    try {
      await onRetry?.();
    } catch (err) {
      toastError("Vantrel n'a pas pu lancer l'enregistrement. Réessayez dans un moment.", err, { scope: 'backup.retry' });
    } finally {
      delete button.dataset.busy;
      button.disabled = false;
      button.textContent = 'Enregistrer maintenant';
    }
  };
  return showBanner(BACKUP_STALE_BANNER_ID, {
    live: 'polite', title, texts: [body],
    buttons: [{ label: 'Enregistrer maintenant', name: 'retry', onClick: retry }],
  });
}

export const hideBackupStaleBanner = () => hideBanner(BACKUP_STALE_BANNER_ID);

export function showBackupDegradedBanner({ since } = {}) {
  return showBanner(BACKUP_DEGRADED_BANNER_ID, {
    icon: 'ⓘ', role: 'status', live: 'polite', tone: 'info',
    title: `Vantrel sauvegarde votre école moins souvent que d'habitude depuis le ${frenchDate(since ?? new Date())}.`,
    texts: ['Une vérification technique interne est indisponible. Votre école reste protégée en attendant, à un rythme plus lent (environ une fois par heure). Rien à faire de votre côté.'],
  });
}

export const hideBackupDegradedBanner = () => hideBanner(BACKUP_DEGRADED_BANNER_ID);
