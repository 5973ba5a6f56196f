// The platform text of a keyboard shortcut: "⌘K" / "⌘⇧K" on macOS, "Ctrl+K" / "Ctrl+Maj+K"
// elsewhere. Titles that show a shortcut are written with this, never as static text.

/** True on macOS, from the web view's platform (user-agent data, else the platform text) or user agent. */
export function isMacPlatform(nav = globalThis.navigator) {
  const platform = nav?.userAgentData?.platform || nav?.platform || '';
  return /^mac/i.test(platform) || /Macintosh/.test(nav?.userAgent ?? '');
}

export function shortcutLabel(key, { shift = false } = {}, mac = isMacPlatform()) {
  const k = String(key ?? '');
  const shown = k.length === 1 ? k.toUpperCase() : k;
  if (mac) return `⌘${shift ? '⇧' : ''}${shown}`;
  return `Ctrl+${shift ? 'Maj+' : ''}${shown}`;
}
