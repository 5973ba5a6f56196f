// The design system and the kit in the real web view: fonts, tokens, bundle-only requests,
// focus, clipboard and the markup guards as WebKit parses them.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launch } from './harness.mjs';

let session;
before(async () => {
  session = await launch();
  assert.equal(await session.ready(), 'ready');
});
after(async () => session?.close());

test('the five families load from the bundle', async () => {
  const out = await session.run(async () => {
    const families = ['Schibsted Grotesk', 'Bricolage Grotesque', 'Archivo Black', 'Playwrite FR Moderne', 'Inter Tight'];
    await Promise.all(families.map((f) => document.fonts.load(`16px "${f}"`, 'Aa')));
    await document.fonts.load('italic 16px "Schibsted Grotesk"', 'Aa');
    await document.fonts.load('16px "Inter Tight"', 'ŁŃ');
    await document.fonts.ready;
    return {
      check: Object.fromEntries(families.map((f) => [f, document.fonts.check(`16px "${f}"`, 'Aa')])),
      italic: document.fonts.check('italic 16px "Schibsted Grotesk"', 'Aa'),
      latinExt: document.fonts.check('16px "Inter Tight"', 'ŁŃ'),
      loaded: [...document.fonts].filter((f) => f.status === 'loaded').map((f) => `${f.family}/${f.style}`),
      body: getComputedStyle(document.body).fontFamily,
    };
  });
  for (const [family, ok] of Object.entries(out.check)) assert.ok(ok, `${family} non chargée (${out.loaded})`);
  assert.ok(out.italic, 'Schibsted Grotesk italique');
  assert.ok(out.latinExt, 'Inter Tight Latin Extended');
  assert.match(out.body, /^"?Schibsted Grotesk"?, "?Inter Tight"?/);
});

test('the tokens resolve as declared and the desk is styled', async () => {
  const out = await session.run(() => {
    const root = getComputedStyle(document.documentElement);
    const token = (name) => root.getPropertyValue(name).trim();
    const probe = document.createElement('div');
    probe.className = 'card';
    document.body.append(probe);
    const card = getComputedStyle(probe);
    const result = {
      accent: token('--accent'),
      desk: token('--paper-desk'),
      zModal: token('--z-modal'),
      zTopbar: token('--z-topbar'),
      fontText: token('--font-text'),
      spin: token('--busy-spin'),
      bodyBg: getComputedStyle(document.body).backgroundColor,
      bodyOverflow: getComputedStyle(document.body).overflow,
      cardRadius: card.borderTopLeftRadius,
      cardBg: card.backgroundColor,
    };
    probe.remove();
    return result;
  });
  assert.equal(out.accent.toLowerCase(), '#7b5bf0');
  assert.equal(out.desk.toLowerCase(), '#f1eff7');
  assert.equal(out.zModal, '1000');
  assert.equal(out.zTopbar, '9999');
  assert.match(out.fontText, /Schibsted Grotesk/);
  assert.equal(out.spin, 'spin .8s linear infinite');
  assert.equal(out.bodyBg, 'rgb(241, 239, 247)');
  assert.equal(out.bodyOverflow, 'hidden');
  assert.equal(out.cardRadius, '4px');
  assert.equal(out.cardBg, 'rgb(255, 255, 255)');
});

// WebKit keeps no resource timing for the application's own scheme, so the test reads
// every address the style sheets, icons and logos name, and listens for policy refusals.
test('fonts, icons and logos come from the bundle only', async () => {
  const out = await session.probe(async ({ kit, brand }) => {
    const violations = [];
    const onViolation = (e) => violations.push(e.blockedURI);
    document.addEventListener('securitypolicyviolation', onViolation);
    const host = document.createElement('div');
    host.innerHTML = kit.ICON_NAMES.map((n) => kit.renderIcon(n)).join('')
      + `<img src="${brand.LOGO_APP_URL}"><img src="${brand.LOGO_APP_CLAIR_URL}"><img src="${brand.ICONE_APP_PETITE_URL}"><img src="/icon.svg">`;
    document.body.append(host);
    const images = [...host.querySelectorAll('img')];
    await Promise.all(images.map((img) => img.decode()));
    const icons = host.querySelectorAll('.ico svg').length;
    const drawn = [...host.querySelectorAll('.ico svg')].every((svg) => svg.getBBox().width > 0);
    const imageUrls = images.map((img) => img.currentSrc || img.src);
    const imagesDrawn = images.every((img) => img.naturalWidth > 0);
    host.remove();
    const cssUrls = [];
    for (const sheet of document.styleSheets) {
      cssUrls.push(sheet.href);
      const walk = (rules) => {
        for (const rule of rules) {
          for (const m of rule.cssText.matchAll(/url\(["']?([^"')]+)["']?\)/g)) cssUrls.push(new URL(m[1], sheet.href || location.href).href);
          if (rule.cssRules) walk(rule.cssRules);
        }
      };
      walk(sheet.cssRules);
    }
    const faces = [...document.fonts].map((f) => f.status);
    await new Promise((r) => setTimeout(r, 50));
    document.removeEventListener('securitypolicyviolation', onViolation);
    return { origin: location.origin, urls: [...cssUrls.filter(Boolean), ...imageUrls], icons, drawn, imagesDrawn, faces, violations, favicon: document.querySelector('link[rel=icon]').href };
  });
  assert.equal(out.icons, 87);
  assert.ok(out.drawn && out.imagesDrawn);
  assert.ok(out.urls.filter((u) => u.endsWith('.woff2')).length >= 7, JSON.stringify(out.urls));
  assert.deepEqual(out.urls.filter((u) => !u.startsWith(`${out.origin}/`)), []);
  assert.deepEqual(out.violations, []);
  assert.ok(out.faces.includes('loaded'));
  assert.equal(out.favicon, `${out.origin}/icon-petite.svg`);
});

test('the focus trap cycles inside its container and gives focus back', async () => {
  const out = await session.probe(({ kit }) => {
    const before = document.createElement('button');
    before.textContent = 'avant';
    const box = document.createElement('div');
    box.innerHTML = '<button id="t1">1</button><button id="t2" hidden>caché</button><input id="t3"><button id="t4">4</button>';
    document.body.append(before, box);
    before.focus();
    const release = kit.trapFocus(box);
    box.querySelector('#t4').focus();
    const tab = (shiftKey = false) => document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'Tab', shiftKey, bubbles: true, cancelable: true }));
    tab();
    const afterTab = document.activeElement.id;
    tab(true);
    const afterShiftTab = document.activeElement.id;
    tab();
    tab();
    const skipsHidden = document.activeElement.id;
    release();
    const back = document.activeElement === before;
    box.remove();
    before.remove();
    return { afterTab, afterShiftTab, skipsHidden, back };
  });
  assert.deepEqual(out, { afterTab: 't1', afterShiftTab: 't4', skipsHidden: 't3', back: true });
});

test('copyText goes through the shell clipboard, which the web clipboard does not replace', async () => {
  const out = await session.probe(async ({ format, logging }) => {
    const before = logging.log.tail(1000).length;
    const writeText = navigator.clipboard?.writeText;
    // The web clipboard refuses: only the shell's clipboard command can succeed.
    if (navigator.clipboard) navigator.clipboard.writeText = () => Promise.reject(new Error('refusé'));
    const ok = await format.copyText('bonjour');
    if (navigator.clipboard) navigator.clipboard.writeText = writeText;
    const records = logging.log.tail(1000).slice(before).filter((r) => r.context === 'clipboard').map((r) => r.message);
    const back = await window.webkit.messageHandlers.ipc.postMessage({ cmd: 'plugin:clipboard-manager|read_text', args: {} });
    return { ok, records, back };
  });
  assert.equal(out.ok, true);
  assert.deepEqual(out.records, []);
  assert.deepEqual(out.back, { ok: true, value: 'bonjour' });
});

test('the command wrappers meet the native side: an unknown command counts as missing', async () => {
  const out = await session.probe(async ({ commands }) => {
    const missing = await commands.invokeCommand('vantrel_no_such_cmd').catch((e) => e);
    const refused = await commands.invokeCommand('plugin:fs|remove', { path: 'x' }).catch((e) => e);
    return {
      missing: String(missing),
      isMissing: commands.isCommandMissing(missing, 'vantrel_no_such_cmd'),
      refused: String(refused),
      refusedMissing: commands.isCommandMissing(refused, 'plugin:fs|remove'),
      version: await commands.invokeCommand('plugin:app|version'),
      result: await commands.invokeResult('vantrel_no_such_cmd'),
    };
  });
  assert.equal(out.missing, 'Command vantrel_no_such_cmd not found');
  assert.equal(out.isMissing, true);
  assert.equal(out.refused, 'Command plugin:fs|remove not allowed by ACL');
  assert.equal(out.refusedMissing, false);
  assert.match(out.version, /^\d+\.\d+\.\d+/);
  assert.deepEqual(out.result, { ok: false, error: 'Command vantrel_no_such_cmd not found' });
});

test('guarded markup renders as built: no handler or style reaches the page', async () => {
  const out = await session.probe(({ kit }) => {
    const refusals = ['style="color:red"', 'onclick="x()"', 'href="javascript:alert(1)"', 'srcdoc="<b>"', 'href=" java\tscript:x"']
      .map((a) => { try { kit.trustedAttributes(a); return 'accepté'; } catch (e) { return e.message; } });
    const host = document.createElement('div');
    host.innerHTML = kit.buttonHtml({ variant: 'primary', label: '<img src=x onerror=alert(1)>' });
    document.body.append(host);
    const button = host.querySelector('button');
    const style = getComputedStyle(button);
    const result = { refusals, text: button.textContent, images: host.querySelectorAll('img').length, height: style.height, radius: style.borderTopLeftRadius };
    host.remove();
    return result;
  });
  assert.deepEqual(out.refusals.slice(0, 2), ['Attribut de présentation ou événement inline interdit', 'Attribut de présentation ou événement inline interdit']);
  assert.deepEqual(out.refusals.slice(2), ['Adresse non autorisée dans l’attribut href', 'Adresse non autorisée dans l’attribut srcdoc', 'Adresse non autorisée dans l’attribut href']);
  assert.equal(out.text, '<img src=x onerror=alert(1)>');
  assert.equal(out.images, 0);
  assert.equal(out.height, '36px');
  assert.equal(out.radius, '10px');
});
