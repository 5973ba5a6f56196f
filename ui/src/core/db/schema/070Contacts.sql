-- Address book, guardian links, removed-link memories and parents' representatives.

CREATE TABLE IF NOT EXISTS contacts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  email TEXT,
  full_name TEXT,
  phone TEXT,
  role TEXT,
  structure TEXT,
  notes TEXT,
  category TEXT,
  kind TEXT DEFAULT 'other',
  status TEXT NOT NULL DEFAULT 'active',
  civilite TEXT,
  usage_name TEXT,
  last_name TEXT,
  first_name TEXT,
  address TEXT,
  postal_code TEXT,
  commune TEXT,
  country TEXT,
  phone_home TEXT,
  phone_work TEXT,
  phone_mobile TEXT,
  pcs TEXT,
  address_authorization TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE (email COLLATE NOCASE)
);

CREATE INDEX IF NOT EXISTS idx_contacts_name ON contacts(full_name COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS idx_contacts_email ON contacts(email COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS idx_contacts_kind ON contacts(kind);
CREATE INDEX IF NOT EXISTS idx_contacts_status ON contacts(status);
CREATE INDEX IF NOT EXISTS idx_contacts_updated_at ON contacts(updated_at DESC);

CREATE TABLE IF NOT EXISTS rpe_members (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  full_name TEXT,
  email TEXT NOT NULL,
  role TEXT,
  contact_id INTEGER REFERENCES contacts(id) ON DELETE SET NULL,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE (email COLLATE NOCASE)
);

CREATE INDEX IF NOT EXISTS idx_rpe_members_name ON rpe_members(full_name COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS idx_rpe_members_updated_at ON rpe_members(updated_at DESC);

CREATE TRIGGER IF NOT EXISTS trg_rpe_members_updated_at
AFTER UPDATE ON rpe_members
FOR EACH ROW WHEN NEW.updated_at = OLD.updated_at
BEGIN
  UPDATE rpe_members SET updated_at = datetime('now') WHERE id = NEW.id;
END;

CREATE TABLE IF NOT EXISTS student_parents (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  student_id INTEGER NOT NULL REFERENCES students(id) ON DELETE CASCADE,
  contact_id INTEGER NOT NULL REFERENCES contacts(id) ON DELETE CASCADE,
  UNIQUE (student_id, contact_id)
);

CREATE INDEX IF NOT EXISTS idx_student_parents_student ON student_parents(student_id);
CREATE INDEX IF NOT EXISTS idx_student_parents_contact ON student_parents(contact_id);

CREATE TABLE IF NOT EXISTS student_parent_unlinked (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  student_id INTEGER NOT NULL REFERENCES students(id) ON DELETE CASCADE,
  contact_id INTEGER NOT NULL REFERENCES contacts(id) ON DELETE CASCADE,
  unlinked_at TEXT NOT NULL DEFAULT (datetime('now')),
  UNIQUE (student_id, contact_id)
);

CREATE INDEX IF NOT EXISTS idx_student_parent_unlinked_student ON student_parent_unlinked(student_id);
CREATE INDEX IF NOT EXISTS idx_student_parent_unlinked_contact ON student_parent_unlinked(contact_id);
