// The declarative schema text. Its statements live in the .sql files of
// ./schema, applied in the order of their file names (native test suites read
// the same files in the same order); each file is one section of the main body
// or one native writer's statement list. A test checks that this list and the
// folder agree.
import mailStore from './schema/010-mail-store.sql?raw';
import outgoingMail from './schema/020-outgoing-mail.sql?raw';
import schoolRegister from './schema/030-school-register.sql?raw';
import nationalEvaluations from './schema/040-national-evaluations.sql?raw';
import classTeachers from './schema/050-class-teachers.sql?raw';
import rollCallAndDormitories from './schema/060-roll-call-and-dormitories.sql?raw';
import contacts from './schema/070-contacts.sql?raw';
import tasksAndDossiers from './schema/080-tasks-and-dossiers.sql?raw';
import journal from './schema/090-journal.sql?raw';
import pupilReports from './schema/100-pupil-reports.sql?raw';
import events from './schema/110-events.sql?raw';
import specialNeeds from './schema/120-special-needs.sql?raw';
import formInstances from './schema/130-form-instances.sql?raw';
import settingsAndCounters from './schema/150-settings-and-counters.sql?raw';
import mailArchive from './schema/160-mail-archive.sql?raw';
import documents from './schema/170-documents.sql?raw';
import spellDictionary from './schema/180-spell-dictionary.sql?raw';
import supportTimetable from './schema/190-support-timetable.sql?raw';
import mailUnsubscribe from './schema/200-mail-unsubscribe.sql?raw';
import studentCascade from './schema/500-student-cascade.sql?raw';
import journalWriter from './schema/610-writer-journal.sql?raw';
import documentsWriter from './schema/620-writer-documents.sql?raw';
import studentEntryWriter from './schema/630-writer-student-entry.sql?raw';
import tasksWriter from './schema/640-writer-tasks.sql?raw';
import timetableWriter from './schema/650-writer-timetable.sql?raw';
import smtpAttemptsWriter from './schema/660-writer-smtp-attempts.sql?raw';
import eventsWriter from './schema/670-writer-events.sql?raw';
import dossiersWriter from './schema/680-writer-dossiers.sql?raw';
import contactsWriter from './schema/690-writer-contacts.sql?raw';
import schoolYears from './school-years.sql?raw';

export const SCHEMA_FILES = Object.freeze([
  ['010-mail-store.sql', mailStore],
  ['020-outgoing-mail.sql', outgoingMail],
  ['030-school-register.sql', schoolRegister],
  ['040-national-evaluations.sql', nationalEvaluations],
  ['050-class-teachers.sql', classTeachers],
  ['060-roll-call-and-dormitories.sql', rollCallAndDormitories],
  ['070-contacts.sql', contacts],
  ['080-tasks-and-dossiers.sql', tasksAndDossiers],
  ['090-journal.sql', journal],
  ['100-pupil-reports.sql', pupilReports],
  ['110-events.sql', events],
  ['120-special-needs.sql', specialNeeds],
  ['130-form-instances.sql', formInstances],
  ['150-settings-and-counters.sql', settingsAndCounters],
  ['160-mail-archive.sql', mailArchive],
  ['170-documents.sql', documents],
  ['180-spell-dictionary.sql', spellDictionary],
  ['190-support-timetable.sql', supportTimetable],
  ['200-mail-unsubscribe.sql', mailUnsubscribe],
  ['500-student-cascade.sql', studentCascade],
  ['610-writer-journal.sql', journalWriter],
  ['620-writer-documents.sql', documentsWriter],
  ['630-writer-student-entry.sql', studentEntryWriter],
  ['640-writer-tasks.sql', tasksWriter],
  ['650-writer-timetable.sql', timetableWriter],
  ['660-writer-smtp-attempts.sql', smtpAttemptsWriter],
  ['670-writer-events.sql', eventsWriter],
  ['680-writer-dossiers.sql', dossiersWriter],
  ['690-writer-contacts.sql', contactsWriter],
]);

export const SCHEMA_SQL = SCHEMA_FILES.map(([, text]) => text.trim()).join('\n\n') + '\n';

/** The student-register revision list, installed with its column checks. */
export const STUDENT_ENTRY_SQL = studentEntryWriter;

/** School-year triggers and the view school_year_advances (outside SCHEMA_SQL). */
export const SCHOOL_YEAR_SQL = schoolYears;
