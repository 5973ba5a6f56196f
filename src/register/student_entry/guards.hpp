// What the student writer trusts without creating it, checked inside its transaction: the
// schema's triggers (the 21 revision triggers and the pupil cascade, each fingerprinted), and
// the completeness of what a roster request's caller read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "db/sqlite.hpp"
#include "register/student_entry/catalogue.hpp"

namespace vantrel::student_entry {

// The fingerprints of the trigger texts the schema installs: the 21 revision triggers
// "trg_student_entry_*_v1" joined in name order, and "trg_students_cascade_manual_delete".
// They change together with those texts (a test recomputes them from the schema).
extern const std::string_view kRevisionTriggersFingerprint;
extern const std::string_view kCascadeTriggerFingerprint;

// A trigger text without "IF NOT EXISTS ", its white-space runs made one blank, trimmed, and
// its trailing semicolons removed.
std::string normalized_trigger(std::string_view sql);
// Lower-case hexadecimal SHA-256 of a text's UTF-8 bytes.
std::string fingerprint(std::string_view text);

// The normalised texts of the revision triggers, in name order, joined by line feeds.
Result<std::string> revision_triggers_text(db::Connection& conn, size_t* count = nullptr);

// Exactly the 21 revision triggers, with their expected texts.
// Error: "student_entry_schema_mismatch", or the database's text.
Result<Unit> schema(db::Connection& conn);

// Whether the pupil cascade trigger is installed with its expected text.
Result<bool> cascade_installed(db::Connection& conn);

// The ids of the year's classes as decimal texts, sorted as text.
Result<std::vector<std::string>> class_ids_of_year(db::Connection& conn, std::string_view year);
// The first column of every row of `sql` (one integer parameter ?1), sorted as text.
Result<std::vector<std::string>> ids_where(db::Connection& conn, std::string_view sql, int64_t parameter);
// The string keys of the selected baselines, sorted as text (duplicates kept).
std::vector<std::string> sorted_keys(const std::vector<const Json*>& baselines);

// Whether a roster request's baselines cover everything its change depends on.
Result<bool> roster_scope_holds(db::Connection& conn, std::string_view kind, const Json& payload);

}  // namespace vantrel::student_entry
