// The settings as a workspace of the centre view: a rail of sections grouped under their
// headings, one panel per section, and a footer whose status line tells how the last save
// went. Disposing makes a pending mount stale and waits for pending saves.
import { state } from '../../core/state.js';
import { esc, navRailHtml, renderIcon, skeletonHtml } from '../../shared/kit/index.js';
import { resolveSettingsSectionId } from './sections.js';
import { mountSettingsView, STATUS_IDLE } from './settings.js';

const panelId = (id) => `settings-section-${id}`;

/** The workspace's markup in `host`; answers the SettingsHost. */
export function buildSettingsWorkspace(host, { tabs, activeTab, onTabChange, onSectionChange } = {}) {
  const groups = [];
  for (const tab of tabs) {
    let group = groups.find((g) => g.label === tab.group);
    if (!group) groups.push(group = { label: tab.group, tabs: [] });
    group.tabs.push(tab);
  }
  const railContent = groups.map((g) => `<div class="settings-rail-group"><div class="filter-section-label">${esc(g.label)}</div>${g.tabs.map((t) => `<button type="button" class="filter-tile" data-settings-section="${esc(t.id)}" aria-controls="${esc(panelId(t.id))}"><span class="filter-icon">${renderIcon(t.icon)}</span><span class="filter-name">${esc(t.label)}</span></button>`).join('')}</div>`).join('');
  const panels = tabs.map((t) => `<section class="settings-panel" id="${esc(panelId(t.id))}" aria-labelledby="settingsSectionTitle" hidden></section>`).join('');
  host.innerHTML = navRailHtml({ className: 'settings-rail', attributesHtml: 'aria-label="Rubriques des Réglages"', heading: 'Réglages', contentHtml: railContent })
    + '<div class="settings-workspace-main"><header class="settings-workspace-header"><h2 id="settingsSectionTitle"></h2></header>'
    + `<div class="settings-workspace-content">${panels}</div>`
    + `<footer class="settings-workspace-footer"><p class="settings-status" role="status">${esc(STATUS_IDLE)}</p></footer></div>`;
  const content = host.querySelector('.settings-workspace-content');
  const status = host.querySelector('.settings-workspace-footer [role="status"]');
  const title = host.querySelector('#settingsSectionTitle');
  let current = null;

  function switchTab(id) {
    const next = resolveSettingsSectionId(id);
    if (!next || next === current) return;
    if (current) {
      onTabChange?.(next);
      const previous = host.querySelector(`#${panelId(current)}`);
      if (previous) previous.hidden = true;
      const item = host.querySelector(`[data-settings-section="${current}"]`);
      item?.classList.remove('active');
      item?.removeAttribute('aria-current');
    }
    current = next;
    state.settingsSection = next;
    const section = tabs.find((t) => t.id === next);
    title.textContent = section?.label ?? '';
    const panel = host.querySelector(`#${panelId(next)}`);
    if (panel) panel.hidden = false;
    const item = host.querySelector(`[data-settings-section="${next}"]`);
    item?.classList.add('active');
    item?.setAttribute('aria-current', 'page');
    item?.scrollIntoView?.({ block: 'nearest' });
    content.scrollTop = 0;
    onSectionChange?.(next);
  }

  host.addEventListener('click', (event) => {
    const item = event.target.closest?.('[data-settings-section]');
    if (item && host.contains(item)) switchTab(item.dataset.settingsSection);
  });
  switchTab(tabs.some((t) => t.id === activeTab) ? activeTab : 'compte');

  return {
    overlay: host,
    isWorkspace: true,
    getPanel: (id) => host.querySelector(`#${panelId(id)}`),
    switchTab,
    close: () => true,
    flush: null,
    setStatus: (text) => { status.textContent = String(text ?? ''); },
    get active() { return current; },
  };
}

/** Mounts the settings in `host`; answers {ready, switchTab, dispose}. */
export function openSettingsWorkspace(host, { onClose, onSectionChange } = {}) {
  const school = state.schoolBoxPath;
  let generation = 0;
  let view = null;
  let built = null;
  const mine = ++generation;
  host.innerHTML = skeletonHtml({ shape: 'sections', count: 3, label: 'Chargement des réglages…' });
  const ready = mountSettingsView(state.settingsSection || 'compte', (args) => {
    if (mine !== generation || !host.isConnected || school !== state.schoolBoxPath) return null;
    built = buildSettingsWorkspace(host, { ...args, onSectionChange });
    built.close = () => {
      onClose?.();
      return true;
    };
    return built;
  }).then((v) => {
    view = v;
    if (built && view) built.flush = view.flush;
    return v;
  });
  return {
    ready,
    switchTab: (id) => {
      if (id) built?.switchTab(id);
    },
    dispose: () => {
      generation += 1;
      return view?.flush();
    },
  };
}
