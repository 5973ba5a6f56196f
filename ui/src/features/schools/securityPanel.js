// "Réglages › Application › Sécurité": the PIN and its lock (set, change, remove, launch lock,
// auto-lock) and the disk's encryption (its state, the steps to enable it, the put-off banner).
import { log } from '../../core/log/index.js';
import { confirmModal, esc, toast, toastError } from '../../shared/kit/index.js';
import { blockHtml } from '../settings/sections/fields.js';
import { encryptionFeatureName, howToEnable, openDoc } from './banners.js';
import {
  getAutoLockMinutes, isLockOnLaunch, isPinEnabled, LockRequiresRecoveryPathError, removePin, renderLockButton,
  setAutoLockMinutes, setLockOnLaunch, setupPin, verifyPin,
} from './lock.js';
import {
  checkDiskEncryption, clearDiskAlertSnooze, getDiskAlertSnoozedUntil, getStoredDiskEncryptionStatus,
  readDiskEncryptionStatus,
} from './security.js';

export const PIN_HINT = "Le code PIN verrouille l'application sur cet ordinateur. C'est facultatif : aucune installation n'en a par défaut, c'est ici qu'il s'active. Il ne concerne pas vos sauvegardes, protégées à part (onglet Sauvegardes).";
export const CODE_FORMAT = 'Le code doit contenir 4 à 6 chiffres.';
export const CODES_DIFFER = 'Les deux codes ne correspondent pas.';
export const PIN_SAVE_FAILED = "Le code PIN n'a pas pu être enregistré. Réessayez ; si ça persiste, contactez le support.";
const AUTO_LOCK_CHOICES = [[0, 'Désactivé'], [1, '1 minute'], [5, '5 minutes'], [15, '15 minutes'], [30, '30 minutes'], [60, '1 heure']];
const DISK_HINT = "Vantrel conserve sur cet ordinateur l'identité d'élèves mineurs, les coordonnées des familles et vos écrits professionnels. Si le disque n'est pas chiffré, ces données sont lisibles par toute personne qui récupère la machine — le mot de passe de session n'y change rien.";
const isCode = (v) => /^\d{4,6}$/.test(v);
const errorText = (err) => String(err?.message ?? err);

export function securiteHtml() {
  return blockHtml({ id: 'securityPinBlock', title: 'Code PIN et verrouillage', bodyHtml: `<p class="settings-help">${esc(PIN_HINT)}</p><div data-pin-host></div>` })
    + `<div data-disk-host hidden>${blockHtml({ id: 'securityDiskBlock', title: 'Chiffrement du disque', bodyHtml: `<p class="settings-help">${esc(DISK_HINT)}</p><div data-disk-body></div>` })}</div>`;
}

const pinField = (id, label, placeholder) => `<label class="settings-field" for="${id}"><span class="settings-field__label">${esc(label)}</span>
  <input type="password" id="${id}" inputmode="numeric" maxlength="6" autocomplete="off" placeholder="${esc(placeholder)}">
  <span class="settings-field__hint" data-hint-for="${id}"></span></label>`;

async function drawPin(host) {
  const enabled = await isPinEnabled();
  const launch = enabled && (await isLockOnLaunch());
  const minutes = enabled ? await getAutoLockMinutes() : 0;
  host.innerHTML = `<p class="settings-pin-status" data-pin-status>${enabled ? '✓ Code PIN configuré' : 'Aucun code PIN configuré'}</p>
    <div class="settings-actions"><button type="button" class="btn" data-pin="edit">${enabled ? 'Modifier le code PIN' : 'Activer le verrouillage par code PIN'}</button>
    ${enabled ? '<button type="button" class="btn danger" data-pin="remove">Supprimer le PIN</button>' : ''}</div>
    <div data-pin-editor hidden>
      ${enabled ? pinField('pinCurrent', 'Code actuel', '••••') : ''}
      ${pinField('pinNew', enabled ? 'Nouveau code' : 'Code PIN', '4 à 6 chiffres')}
      ${pinField('pinConfirm', 'Confirmer', 'Retapez le code')}
      <p class="settings-error" data-pin-error role="alert"></p>
      <div class="settings-actions"><button type="button" class="btn ghost" data-pin="cancel">Annuler</button>
      <button type="button" class="btn primary" data-pin="save">${enabled ? 'Modifier le PIN' : 'Activer le PIN'}</button></div>
    </div>
    ${enabled ? `<label class="settings-check" for="pinLockOnLaunch"><input type="checkbox" id="pinLockOnLaunch"${launch ? ' checked' : ''}> <span>Demander le code au lancement de l'application</span></label>
      <p class="settings-help">Décoché (par défaut), l'application s'ouvre directement. Coché, le code PIN est demandé à chaque démarrage.</p>
      <label class="settings-field" for="pinAutoLock"><span class="settings-field__label">Verrouillage auto</span><select id="pinAutoLock">
      ${AUTO_LOCK_CHOICES.map(([v, l]) => `<option value="${v}"${v === minutes ? ' selected' : ''}>${esc(l)}</option>`).join('')}</select></label>
      <p class="settings-help">L'application se verrouille automatiquement après la durée d'inactivité choisie. Vous pouvez aussi verrouiller manuellement via le cadenas dans la barre supérieure.</p>` : ''}`;
  const $ = (id) => host.querySelector(`#${id}`);
  const hint = (id, message) => {
    const line = host.querySelector(`[data-hint-for="${id}"]`);
    if (line) line.textContent = message;
  };
  const digits = (input) => input?.addEventListener('input', () => {
    input.value = input.value.replace(/\D+/g, '').slice(0, 6);
    const value = $('pinNew').value;
    hint('pinNew', value && !isCode(value) ? CODE_FORMAT : '');
    const confirm = $('pinConfirm').value;
    if (!confirm) hint('pinConfirm', '');
    else if (confirm !== value) hint('pinConfirm', CODES_DIFFER);
    else hint('pinConfirm', isCode(value) ? '✓ Les deux codes correspondent.' : '');
  });
  ['pinCurrent', 'pinNew', 'pinConfirm'].forEach((id) => digits($(id)));
  const error = (message) => { host.querySelector('[data-pin-error]').textContent = message; };
  const save = async (button) => {
    error('');
    if (enabled) {
      const current = $('pinCurrent').value;
      if (!current) return error('Saisissez votre code actuel.');
      if (!(await verifyPin(current))) return error('Code actuel incorrect.');
    }
    const pin = $('pinNew').value;
    if (!isCode(pin)) return error(CODE_FORMAT);
    if ($('pinConfirm').value !== pin) return error(CODES_DIFFER);
    const label = button.textContent;
    button.disabled = true;
    button.textContent = 'Enregistrement…';
    try {
      await setupPin(pin, { proposeBackupSecret: true });
      log.info('settings.pin', 'PIN set/updated');
      renderLockButton();
      await drawPin(host);
    } catch (err) {
      button.disabled = false;
      button.textContent = label;
      if (err instanceof LockRequiresRecoveryPathError) error(err.message);
      else {
        log.warn('settings.pin', 'PIN non enregistré', { error: errorText(err) });
        error(PIN_SAVE_FAILED);
      }
    }
    return undefined;
  };
  host.onclick = async (event) => {
    const button = event.target.closest?.('[data-pin]');
    if (!button || !host.contains(button) || button.disabled) return;
    const what = button.dataset.pin;
    if (what === 'edit') {
      host.querySelector('[data-pin-editor]').hidden = false;
      (enabled ? $('pinCurrent') : $('pinNew'))?.focus();
    } else if (what === 'cancel') await drawPin(host);
    else if (what === 'save') await save(button);
    else if (what === 'remove') {
      const ok = await confirmModal({
        title: 'Supprimer le code PIN',
        message: "L'application ne pourra plus être verrouillée sur cet ordinateur. Vos sauvegardes gardent leur propre protection.",
        okLabel: 'Supprimer',
        danger: true,
      });
      if (!ok) return;
      try {
        await removePin();
        await drawPin(host);
        renderLockButton();
      } catch (err) {
        toastError("L'opération a échoué. Réessayez.", err, { scope: 'settings.pin' });
      }
    }
  };
  $('pinLockOnLaunch')?.addEventListener('change', (e) => {
    setLockOnLaunch(e.target.checked).catch((err) => toastError("L'opération a échoué. Réessayez.", err, { scope: 'settings.pin' }));
  });
  $('pinAutoLock')?.addEventListener('change', (e) => {
    setAutoLockMinutes(Number(e.target.value)).catch((err) => toastError("L'opération a échoué. Réessayez.", err, { scope: 'settings.pin' }));
  });
}

const longDate = (ms) => new Date(ms).toLocaleDateString('fr-FR', { day: '2-digit', month: 'long', year: 'numeric' });

async function drawDisk(panel, status) {
  const wrap = panel.querySelector('[data-disk-host]');
  const body = panel.querySelector('[data-disk-body]');
  if (status === 'on') {
    wrap.hidden = true;
    return;
  }
  const feature = encryptionFeatureName();
  const steps = `<ol class="settings-steps">${howToEnable().map((s) => `<li>${esc(s)}</li>`).join('')}</ol>`;
  const buttons = '<div class="settings-actions"><button type="button" class="btn" data-disk="doc">Ouvrir la marche à suivre officielle</button><button type="button" class="btn ghost" data-disk="recheck">Revérifier</button></div>';
  if (status === 'unknown') {
    body.innerHTML = `<div class="settings-box settings-box--info" data-disk-state="unknown"><h4>Chiffrement non vérifiable</h4>
      <p><strong>Cet ordinateur n'a pas répondu à la question « ce disque est-il chiffré ? ».</strong> Ça n'a rien d'anormal en soi : sur un poste administré par la mairie ou la circonscription, la commande de vérification demande des droits que votre session n'a pas.</p>
      <p>Ça ne veut donc pas dire que le disque est chiffré, ni qu'il ne l'est pas. Comme c'est la seule protection de vos données en cas de vol de la machine, il vaut la peine de le vérifier une fois :</p>${steps}${buttons}</div>`;
  } else {
    const until = await getDiskAlertSnoozedUntil();
    const snoozed = until > Date.now()
      ? `<p data-disk-snoozed>${esc(`Le bandeau d'avertissement est reporté jusqu'au ${longDate(until)}. Il réapparaîtra ensuite tant que le disque ne sera pas chiffré.`)}</p><button type="button" class="btn" data-disk="unsnooze">Réafficher l'avertissement</button>`
      : '';
    body.innerHTML = `<div class="settings-box settings-box--warn" data-disk-state="off"><h4>Disque non chiffré</h4>
      <p>Si cet ordinateur est volé ou perdu, il suffit de le démarrer sur un disque externe — ou d'en extraire le disque — pour lire l'intégralité de vos données, sans aucun mot de passe. Pour une école, c'est une violation de données personnelles à déclarer à la CNIL.</p>
      <p><strong>${esc(`Activer ${feature} prend quelques minutes et ne change rien à votre usage quotidien :`)}</strong></p>${steps}${snoozed}${buttons}</div>`;
  }
  wrap.hidden = false;
}

async function refreshDisk(panel, read) {
  try {
    await drawDisk(panel, await read());
  } catch (err) {
    panel.querySelector('[data-disk-host]').hidden = true;
    log.warn('settings.securite', 'état du chiffrement disque illisible', { error: errorText(err) });
  }
}

export function bindSecurite(panel) {
  const pinHost = panel.querySelector('[data-pin-host]');
  const ready = Promise.all([
    drawPin(pinHost).catch((err) => log.warn('settings.securite', 'état du PIN illisible', { error: errorText(err) })),
    refreshDisk(panel, readDiskEncryptionStatus),
  ]);
  panel.querySelector('[data-disk-host]').addEventListener('click', async (event) => {
    const button = event.target.closest?.('[data-disk]');
    if (!button || button.disabled) return;
    const what = button.dataset.disk;
    if (what === 'doc') openDoc();
    else if (what === 'recheck') {
      const label = button.textContent;
      button.disabled = true;
      button.textContent = 'Vérification…';
      await refreshDisk(panel, readDiskEncryptionStatus);
      button.disabled = false;
      button.textContent = label;
    } else if (what === 'unsnooze') {
      try {
        await clearDiskAlertSnooze();
        await checkDiskEncryption();
        toast.success('Avertissement réaffiché en haut de l\'application.');
        await refreshDisk(panel, getStoredDiskEncryptionStatus);
      } catch (err) {
        toastError("Impossible de réafficher l'avertissement.", err, { scope: 'settings.securite' });
      }
    }
  });
  return { ready };
}
