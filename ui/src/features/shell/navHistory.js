// The navigation history: the places the user went through, so that Précédent and Suivant
// take them back. A burst of renders within the commit delay gives one entry; the same place
// recorded twice keeps one entry; going back then somewhere new drops what was ahead.
export const NAV_LIMIT = 60;
export const NAV_COMMIT_MS = 180;

export const NAV_TAB_LABELS = Object.freeze({
  mails: 'Mails', documents: 'Documents', settings: 'Réglages', ressources: 'Ressources',
  pilotage: 'Calendrier', journal: 'Journal', school: 'Élèves',
});

const VIRTUAL_FOLDERS = Object.freeze({
  __unified__: 'Réception unifiée', INBOX: 'Boîte nominative', __sent__: 'Envoyés',
  __scheduled__: 'Envois programmés', __trash__: 'Corbeille',
});

const text = (v) => (v === null || v === undefined ? '' : String(v).trim());
const lastSegment = (path) => text(path).split(/[/\\]/).filter(Boolean).pop() ?? '';

function detailOf(entry) {
  const sel = entry.sel ?? {};
  const scope = sel.schoolScope ?? null;
  const student = sel.student ?? null;
  if (student) {
    const name = [text(student.first_name), text(student.last_name)].filter(Boolean).join(' ');
    if (name) return name;
  }
  if (scope?.kind === 'evaluations') return 'Évaluations nationales';
  if (scope?.kind === 'class') return text(sel.schoolScopeLabel) || 'Classe';
  if (scope?.kind === 'device') return scope.deviceId === 'all' ? 'Tous les dispositifs' : text(sel.schoolScopeLabel) || 'Dispositif';
  if (sel.task) return text(sel.task.title) || 'tâche';
  if (sel.journalEntry) {
    return (text(sel.journalEntry.title) || text(sel.journalEntry.text) || 'entrée').slice(0, 40);
  }
  if (sel.mail) return text(sel.mail.subject) || '(sans objet)';
  if (sel.docNav) return sel.docNav.k === 'folder' ? lastSegment(sel.docNav.path) : '';
  if (sel.folder) return VIRTUAL_FOLDERS[sel.folder] ?? lastSegment(sel.folder);
  return '';
}

/** The text of an entry in the Back and Forward titles. */
export function navLabel(entry) {
  const tab = entry?.tab;
  const head = tab ? NAV_TAB_LABELS[tab] ?? tab : 'Vue';
  const detail = detailOf(entry ?? {});
  return detail ? `${head} · ${detail}` : head;
}

/** The identity under which repeated records of one place merge. */
export function navKey(entry) {
  const sel = entry?.sel ?? {};
  const ws = sel.studentWorkspace;
  const absences = sel.schoolScope?.kind === 'absences' && sel.schoolAbsencesNav
    ? [sel.schoolAbsencesNav.day, sel.schoolAbsencesNav.period, sel.schoolAbsencesNav.section, sel.schoolAbsencesNav.rowId].map((v) => v ?? '').join(':')
    : '';
  const parts = [
    entry?.tab, entry?.mode, sel.mail?.id, sel.studentId,
    ws ? `${ws.tab ?? 'information'}:${ws.stepId ?? ''}` : '',
    sel.schoolScope ? JSON.stringify(sel.schoolScope) : '',
    sel.schoolContextOpen ? 'context' : '',
    absences, sel.task?.id, sel.journalId, entry?.journalView,
    sel.docNav ? JSON.stringify(sel.docNav) : '',
    sel.folder,
    sel.calNav ? `${sel.calNav.mode ?? ''}@${sel.calNav.anchor ?? ''}` : '',
  ];
  return parts.map((p) => (p === null || p === undefined ? '' : String(p))).join('|');
}

/** A history with its own timers; the page uses the one below. */
export function createNavHistory({ setTimer = setTimeout, clearTimer = clearTimeout } = {}) {
  const h = { entries: [], index: -1, pending: null, timer: null, suppressed: false, suppressTimer: null,
    restoring: false, restorer: null, listeners: new Set() };

  const snapshot = () => ({
    canBack: h.index > 0,
    canForward: h.index >= 0 && h.index < h.entries.length - 1,
    backLabel: h.index > 0 ? h.entries[h.index - 1].label : '',
    forwardLabel: h.index >= 0 && h.index < h.entries.length - 1 ? h.entries[h.index + 1].label : '',
  });
  const notify = () => {
    const s = snapshot();
    for (const fn of [...h.listeners]) {
      try {
        fn(s);
      } catch {
        // a listener's failure is its own
      }
    }
  };

  function commit() {
    clearTimer(h.timer);
    h.timer = null;
    const entry = h.pending;
    h.pending = null;
    if (!entry || h.suppressed) return;
    if (h.index >= 0 && h.entries[h.index].key === entry.key) {
      h.entries[h.index] = entry;
      return;
    }
    h.entries.splice(h.index + 1);
    h.entries.push(entry);
    if (h.entries.length > NAV_LIMIT) h.entries.splice(0, h.entries.length - NAV_LIMIT);
    h.index = h.entries.length - 1;
    notify();
  }

  function recordNav(entry) {
    if (h.suppressed || !entry) return;
    h.pending = { ...entry, label: navLabel(entry), key: navKey(entry) };
    clearTimer(h.timer);
    h.timer = setTimer(commit, NAV_COMMIT_MS);
  }

  async function move(step) {
    commit();
    const target = h.index + step;
    if (h.restoring || h.index < 0 || target < 0 || target >= h.entries.length) return false;
    const from = h.index;
    h.index = target;
    h.suppressed = true;
    h.restoring = true;
    clearTimer(h.suppressTimer);
    let restored = true;
    try {
      restored = h.restorer ? (await h.restorer(h.entries[target])) !== false : true;
    } catch {
      restored = false;
    } finally {
      h.restoring = false;
      h.suppressTimer = setTimer(() => {
        h.suppressed = false;
        h.pending = null;
      }, NAV_COMMIT_MS);
    }
    if (!restored) h.index = from;
    notify();
    return restored;
  }

  return {
    recordNav,
    flushNav: commit,
    navBack: () => move(-1),
    navForward: () => move(1),
    setNavRestorer: (fn) => {
      h.restorer = typeof fn === 'function' ? fn : null;
    },
    onNavChange(fn) {
      h.listeners.add(fn);
      try {
        fn(snapshot());
      } catch {
        // as above
      }
      return () => h.listeners.delete(fn);
    },
    isRestoring: () => h.restoring,
    entries: () => h.entries.map((e) => ({ ...e })),
  };
}

const history = createNavHistory();
export const { recordNav, flushNav, navBack, navForward, setNavRestorer, onNavChange } = history;
export const isNavRestoring = history.isRestoring;
export const navEntries = history.entries;
