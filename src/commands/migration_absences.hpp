// One mail (an absence notice for brothers and sisters) may give several absences, and an
// absence outlives the mail it came from. Older databases declare `mail_absences`.`mail_id`
// UNIQUE, let a deleted mail take its absences with it (ON DELETE CASCADE, and a cascade
// trigger on `mails` that deletes them), or both. The command
// `migrate_absences_drop_mail_unique` rebuilds the table from its own stored definition
// without the UNIQUE and with ON DELETE SET NULL, and brings the cascade trigger back with the
// text that clears `mail_id`; the other triggers that name the table come back with their own
// text. Every absence keeps its id, columns, indexes and triggers.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/commands.hpp"
#include "util/result.hpp"

namespace vantrel::migration_absences {

// The trigger on `mails` that clears the absences' link when a mail is deleted, as the
// current schema defines it.
inline constexpr std::string_view kCascadeTriggerName = "trg_mails_cascade_absences";
extern const std::string_view kCascadeTrigger;

// The definition of `mail_absences_rebuild` from the stored definition of `mail_absences`:
// comments stripped, UNIQUE taken out of the `mail_id` column (the spaces around it stay) and
// its ON DELETE CASCADE turned into ON DELETE SET NULL. Errors:
// "rebuild mail_absences: DDL sans liste de colonnes", "… DDL inattendu, pas un CREATE TABLE
// ({start})", "… colonne mail_id introuvable", "… mail_id ne porte pas de UNIQUE".
Result<std::string> absences_rebuild_ddl(std::string_view stored);

// The migration on the database `file` (which must exist): true when it changed the database,
// false when there was nothing to do.
Result<bool> run_absences_drop_mail_unique(const std::filesystem::path& file);

// The same on the active space's database; false when it does not exist yet.
Result<bool> migrate_absences_drop_mail_unique_blocking();

std::vector<commands::Command> commands();

}  // namespace vantrel::migration_absences
