// Revision tracking of the student register: the 21 triggers that renew a
// row's revision and the global lookup revision at every relevant change, and
// the two ways of installing them (lenient at every opening, strict before the
// pupil entry screen's first native write).
import { STUDENT_ENTRY_SQL } from './schemaText.js';
import { joinSqlStatements, splitSqlStatements } from './splitSql.js';
import { sameTriggerText } from './triggerText.js';
import { columnsOfTables } from './tableInfo.js';

/** Entity, table, key columns and the fields whose change renews the revision. */
export const STUDENT_ENTRY_ENTITIES = Object.freeze([
  {
    entity: 'student',
    table: 'students',
    key: ['id'],
    fields:
      'ine last_name first_name usage_name birth_date sex address postal_code commune country level class_id attestations photo_authorization status sort_order excluded_appel departure_date onde_seen_at'.split(
        ' ',
      ),
  },
  {
    entity: 'contact',
    table: 'contacts',
    key: ['id'],
    fields:
      'email full_name phone role structure notes category kind status civilite usage_name last_name first_name address postal_code commune country phone_home phone_work phone_mobile pcs address_authorization'.split(
        ' ',
      ),
  },
  { entity: 'class', table: 'classes', key: ['id'], fields: ['name', 'year', 'level', 'cycle'] },
  { entity: 'parent', table: 'student_parents', key: ['student_id', 'contact_id'], fields: ['student_id', 'contact_id'] },
  {
    entity: 'unlinked',
    table: 'student_parent_unlinked',
    key: ['student_id', 'contact_id'],
    fields: ['student_id', 'contact_id'],
  },
  {
    entity: 'person',
    table: 'student_authorized_people',
    key: ['id'],
    fields: 'student_id first_name last_name relationship phone pickup_authorized emergency_contact sort_order'.split(' '),
  },
  { entity: 'year', table: 'school_years', key: ['year'], fields: ['year', 'status', 'opened_at', 'closed_at'] },
]);

export const STUDENT_ENTRY_MISMATCH = 'student_entry_schema_mismatch';

const TRIGGER_NAME = /^CREATE\s+TRIGGER\s+(?:IF\s+NOT\s+EXISTS\s+)?(trg_student_entry_([a-z]+)_(insert|update|delete)_v1)\b/i;

/** Each statement of the student-entry list, with {name, entity, event} for its triggers. */
function studentEntryStatements() {
  return splitSqlStatements(STUDENT_ENTRY_SQL).map((sql) => {
    const m = TRIGGER_NAME.exec(sql);
    if (!m) return { sql };
    const entity = STUDENT_ENTRY_ENTITIES.find((e) => e.entity === m[2]);
    return { sql, name: m[1], entity, event: m[3] };
  });
}

export function studentEntryTriggers() {
  return studentEntryStatements().filter((s) => s.name);
}

/** True for the names of the revision triggers (installed apart from the declarative pass). */
export function isStudentEntryTriggerName(name) {
  return /^trg_student_entry_.*_v1$/.test(name);
}

function neededColumns(entity, event) {
  return event === 'update' ? [...new Set([...entity.key, ...entity.fields])] : entity.key;
}

async function readEntityColumns(db) {
  return columnsOfTables(db, STUDENT_ENTRY_ENTITIES.map(({ table }) => table));
}

function hasColumns(columnsByTable, trigger) {
  const present = columnsByTable.get(trigger.entity.table);
  return neededColumns(trigger.entity, trigger.event).every((c) => present.has(c));
}

/** Drops the revision triggers whose columns are gone, when they are exactly ours. */
export async function dropStaleStudentEntryTriggers(db) {
  const installed = await db.select(
    "SELECT name,sql FROM sqlite_master WHERE type='trigger' AND name GLOB 'trg_student_entry_*_v1'",
    [],
  );
  if (!installed.length) return;
  const columns = await readEntityColumns(db);
  const expected = new Map(studentEntryTriggers().map((t) => [t.name, t]));
  for (const { name, sql } of installed) {
    const trigger = expected.get(name);
    if (!trigger || hasColumns(columns, trigger) || !sameTriggerText(sql, trigger.sql)) continue;
    await db.execute(`DROP TRIGGER IF EXISTS "${name}"`, []);
  }
}

/**
 * Installs the revision triggers whose columns exist. With requireComplete, also
 * runs the tables and seeds of the list and throws "student_entry_schema_mismatch"
 * unless all 21 triggers are present with their expected texts.
 */
export async function installStudentEntryTriggers(db, requireComplete = false) {
  const columns = await readEntityColumns(db);
  if (requireComplete) {
    const incomplete = STUDENT_ENTRY_ENTITIES.some((entity) =>
      neededColumns(entity, 'update').some((c) => !columns.get(entity.table).has(c)),
    );
    if (incomplete) throw new Error(STUDENT_ENTRY_MISMATCH);
  }
  const wanted = studentEntryStatements().filter((s) => (s.name ? hasColumns(columns, s) : requireComplete));
  if (wanted.length) await db.execute(joinSqlStatements(wanted.map((s) => s.sql)), []);
  if (!requireComplete) return;
  for (const trigger of studentEntryTriggers()) {
    const rows = await db.select("SELECT sql FROM sqlite_master WHERE type='trigger' AND name=$1", [trigger.name]);
    if (!rows.length || !sameTriggerText(rows[0].sql, trigger.sql)) throw new Error(STUDENT_ENTRY_MISMATCH);
  }
}
