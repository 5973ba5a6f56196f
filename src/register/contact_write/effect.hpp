// The change of one contact-writer request, inside its write transaction: a contact upserted
// under the address ownership rules, deleted, two guardians merged or reconciled, or the
// contact form's edit draft set or retired by compare-and-set. A stale, vanished or
// conflicting row is answered {"reason": ...} before anything changes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"
#include "register/contact_write/validation.hpp"
#include "util/result.hpp"

namespace vantrel::contact_write {

// The accepted result of the plan's kind, or its rejection; an error fails the whole write.
Result<Json> effect(db::Connection& conn, const Plan& plan);

// Whether `email` is a stored address as the writer admits it: 1 to 320 bytes, already
// trimmed and lower-case, no white space, one "@" after at least one byte, and a "." inside
// the domain.
bool valid_address(const Json& email);

// The contact form's draft "contact_edit_record_v1:{draft_id}", absent when there is none.
Result<std::optional<std::string>> read_record(db::Connection& conn, std::string_view draft_id);

}  // namespace vantrel::contact_write
