// The nine tabs of the frame: their panes, the width class of their left pane, the centre
// mode they set and the usage counter of a visit.
export const TAB_IDS = Object.freeze(['accueil', 'mails', 'school', 'documents', 'pilotage', 'taches', 'journal', 'ressources', 'settings']);

/** Panes and left size by tab; any other id has both panes and a large left pane. */
export const TAB_LAYOUT = Object.freeze({
  accueil: { left: false, size: null },
  mails: { left: true, size: 'large' },
  school: { left: true, size: 'petit' },
  documents: { left: true, size: 'petit' },
  pilotage: { left: true, size: 'moyen' },
  taches: { left: true, size: 'moyen' },
  journal: { left: true, size: 'moyen' },
  ressources: { left: false, size: null },
  settings: { left: false, size: null },
});
const OTHER_LAYOUT = Object.freeze({ left: true, size: 'large' });

export const TAB_MODES = Object.freeze({
  accueil: 'accueil', mails: 'read', school: 'school', documents: 'documents', pilotage: 'calendar',
  taches: 'taches', journal: 'journal', ressources: 'ressources', settings: 'settings',
});

export const TAB_COUNTERS = Object.freeze({
  accueil: 'nav_accueil', mails: 'nav_mails', school: 'nav_school', documents: 'nav_documents',
  pilotage: 'nav_pilotage', taches: 'nav_taches', journal: 'nav_journal',
});

export const layoutOf = (tab) => (Object.hasOwn(TAB_LAYOUT, tab) ? TAB_LAYOUT[tab] : OTHER_LAYOUT);

/** Writes the panes of a tab on the frame: data-has-left, data-pane-count, data-pane-size. */
export function applyTabLayout(tab, doc = globalThis.document) {
  const frame = doc?.querySelector('.app');
  if (!frame) return;
  const layout = layoutOf(tab);
  frame.dataset.hasLeft = layout.left ? '1' : '0';
  frame.dataset.paneCount = layout.left ? '2' : '1';
  if (layout.size) frame.dataset.paneSize = layout.size;
  else delete frame.dataset.paneSize;
}
