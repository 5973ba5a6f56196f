-- Histories of the reports a director sends about a pupil: absenteeism
-- reports to the district inspector and child-protection concern reports.

CREATE TABLE IF NOT EXISTS absenteisme_reports (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  student_id INTEGER NOT NULL,
  niveau INTEGER NOT NULL,
  date_envoi TEXT,
  observations TEXT,
  absences_mois_json TEXT,
  data_json TEXT,
  filename TEXT,
  file_path TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  FOREIGN KEY (student_id) REFERENCES students(id) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS idx_absenteisme_reports_student ON absenteisme_reports(student_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_absenteisme_reports_created_at ON absenteisme_reports(created_at DESC);

CREATE TABLE IF NOT EXISTS ip_reports (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  student_id INTEGER NOT NULL,
  date_ecrit TEXT,
  data_json TEXT,
  filename TEXT,
  file_path TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  FOREIGN KEY (student_id) REFERENCES students(id) ON DELETE CASCADE
);

CREATE INDEX IF NOT EXISTS idx_ip_reports_student ON ip_reports(student_id, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_ip_reports_created_at ON ip_reports(created_at DESC);
