// The declarative schema text. Its statements live in the .sql files of
// ./schema, applied in the order of their file names (native test suites read
// the same files in the same order); each file is one section of the main body
// or one native writer's statement list. A test checks that this list and the
// folder agree.
import mailStore from './schema/010-mail-store.sql?raw';
import outgoingMail from './schema/020-outgoing-mail.sql?raw';
import schoolRegister from './schema/030-school-register.sql?raw';
import classTeachers from './schema/050-class-teachers.sql?raw';
import contacts from './schema/070-contacts.sql?raw';
import settingsAndCounters from './schema/150-settings-and-counters.sql?raw';
import mailArchive from './schema/160-mail-archive.sql?raw';
import spellDictionary from './schema/180-spell-dictionary.sql?raw';
import mailUnsubscribe from './schema/200-mail-unsubscribe.sql?raw';
import studentCascade from './schema/500-student-cascade.sql?raw';
import studentEntryWriter from './schema/630-writer-student-entry.sql?raw';
import smtpAttemptsWriter from './schema/660-writer-smtp-attempts.sql?raw';
import contactsWriter from './schema/690-writer-contacts.sql?raw';
import schoolYears from './school-years.sql?raw';

export const SCHEMA_FILES = Object.freeze([
  ['010-mail-store.sql', mailStore],
  ['020-outgoing-mail.sql', outgoingMail],
  ['030-school-register.sql', schoolRegister],
  ['050-class-teachers.sql', classTeachers],
  ['070-contacts.sql', contacts],
  ['150-settings-and-counters.sql', settingsAndCounters],
  ['160-mail-archive.sql', mailArchive],
  ['180-spell-dictionary.sql', spellDictionary],
  ['200-mail-unsubscribe.sql', mailUnsubscribe],
  ['500-student-cascade.sql', studentCascade],
  ['630-writer-student-entry.sql', studentEntryWriter],
  ['660-writer-smtp-attempts.sql', smtpAttemptsWriter],
  ['690-writer-contacts.sql', contactsWriter],
]);

export const SCHEMA_SQL = SCHEMA_FILES.map(([, text]) => text.trim()).join('\n\n') + '\n';

/** The student-register revision list, installed with its column checks. */
export const STUDENT_ENTRY_SQL = studentEntryWriter;

/** School-year triggers and the view school_year_advances (outside SCHEMA_SQL). */
export const SCHOOL_YEAR_SQL = schoolYears;
