// The declarative schema text. Its statements live in the .sql files of
// ./schema, applied in the order of their file names (native test suites read
// the same files in the same order); each file is one section of the main body
// or one native writer's statement list. A test checks that this list and the
// folder agree.
import mailStore from './schema/010MailStore.sql?raw';
import outgoingMail from './schema/020OutgoingMail.sql?raw';
import schoolRegister from './schema/030SchoolRegister.sql?raw';
import nationalEvaluations from './schema/040NationalEvaluations.sql?raw';
import classTeachers from './schema/050ClassTeachers.sql?raw';
import rollCallAndDormitories from './schema/060RollCallAndDormitories.sql?raw';
import contacts from './schema/070Contacts.sql?raw';
import tasksAndDossiers from './schema/080TasksAndDossiers.sql?raw';
import journal from './schema/090Journal.sql?raw';
import pupilReports from './schema/100PupilReports.sql?raw';
import events from './schema/110Events.sql?raw';
import specialNeeds from './schema/120SpecialNeeds.sql?raw';
import formInstances from './schema/130FormInstances.sql?raw';
import settingsAndCounters from './schema/150SettingsAndCounters.sql?raw';
import mailArchive from './schema/160MailArchive.sql?raw';
import documents from './schema/170Documents.sql?raw';
import spellDictionary from './schema/180SpellDictionary.sql?raw';
import supportTimetable from './schema/190SupportTimetable.sql?raw';
import mailUnsubscribe from './schema/200MailUnsubscribe.sql?raw';
import studentCascade from './schema/500StudentCascade.sql?raw';
import journalWriter from './schema/610WriterJournal.sql?raw';
import documentsWriter from './schema/620WriterDocuments.sql?raw';
import studentEntryWriter from './schema/630WriterStudentEntry.sql?raw';
import tasksWriter from './schema/640WriterTasks.sql?raw';
import timetableWriter from './schema/650WriterTimetable.sql?raw';
import smtpAttemptsWriter from './schema/660WriterSmtpAttempts.sql?raw';
import eventsWriter from './schema/670WriterEvents.sql?raw';
import dossiersWriter from './schema/680WriterDossiers.sql?raw';
import contactsWriter from './schema/690WriterContacts.sql?raw';
import schoolYears from './schoolYears.sql?raw';
import { splitSqlStatements } from './splitSql.js';

export const SCHEMA_FILES = Object.freeze([
  ['010MailStore.sql', mailStore],
  ['020OutgoingMail.sql', outgoingMail],
  ['030SchoolRegister.sql', schoolRegister],
  ['040NationalEvaluations.sql', nationalEvaluations],
  ['050ClassTeachers.sql', classTeachers],
  ['060RollCallAndDormitories.sql', rollCallAndDormitories],
  ['070Contacts.sql', contacts],
  ['080TasksAndDossiers.sql', tasksAndDossiers],
  ['090Journal.sql', journal],
  ['100PupilReports.sql', pupilReports],
  ['110Events.sql', events],
  ['120SpecialNeeds.sql', specialNeeds],
  ['130FormInstances.sql', formInstances],
  ['150SettingsAndCounters.sql', settingsAndCounters],
  ['160MailArchive.sql', mailArchive],
  ['170Documents.sql', documents],
  ['180SpellDictionary.sql', spellDictionary],
  ['190SupportTimetable.sql', supportTimetable],
  ['200MailUnsubscribe.sql', mailUnsubscribe],
  ['500StudentCascade.sql', studentCascade],
  ['610WriterJournal.sql', journalWriter],
  ['620WriterDocuments.sql', documentsWriter],
  ['630WriterStudentEntry.sql', studentEntryWriter],
  ['640WriterTasks.sql', tasksWriter],
  ['650WriterTimetable.sql', timetableWriter],
  ['660WriterSmtpAttempts.sql', smtpAttemptsWriter],
  ['670WriterEvents.sql', eventsWriter],
  ['680WriterDossiers.sql', dossiersWriter],
  ['690WriterContacts.sql', contactsWriter],
]);

export const SCHEMA_SQL = SCHEMA_FILES.map(([, text]) => text.trim()).join('\n\n') + '\n';

let schemaStatementList = null;

/** The statements of SCHEMA_SQL, cut once: the text is fixed for the life of the page. */
export function schemaStatements() {
  schemaStatementList ??= Object.freeze(splitSqlStatements(SCHEMA_SQL));
  return schemaStatementList;
}

/** The student-register revision list, installed with its column checks. */
export const STUDENT_ENTRY_SQL = studentEntryWriter;

/** School-year triggers and the view school_year_advances (outside SCHEMA_SQL). */
export const SCHOOL_YEAR_SQL = schoolYears;
