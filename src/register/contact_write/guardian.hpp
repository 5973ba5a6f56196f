// Two records of one guardian joined into one: the evidence that they are the same person (the
// proof the automatic reconciliation sends, checked again here), the merged field values, and
// the transfer of every pupil link, unlink memory, document, journal and tag link,
// representative and contact group from the dropped contact to the kept one, which then takes
// the merged values. Runs inside the request's write transaction.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"
#include "register/contact_write/rows.hpp"
#include "util/result.hpp"

namespace vantrel::contact_write {

// The 21 fields a merge combines, in the order they are written.
inline constexpr std::array<std::string_view, 21> kGuardianFields = {
    "email",    "full_name", "phone",       "role",    "structure",  "category",   "civilite",
    "usage_name", "last_name", "first_name", "address", "postal_code", "commune",   "country",
    "phone_home", "phone_work", "phone_mobile", "pcs",  "address_authorization", "notes", "status"};

inline constexpr std::array<std::string_view, 4> kProofs = {"renamed", "phone", "address", "child"};

// Whether the kept image K and the dropped image D are proven the same guardian by `proof`.
Result<bool> verify_guardian_proof(db::Connection& conn, const Json& kept, const Json& dropped, std::string_view proof);

// The candidate test of the "renamed" proof: D, renamed, is the candidate C.
bool resembles(const Json& dropped, const Json& candidate);

// Whether two folded first names agree (spaces removed, one byte edit, or a word subset).
bool first_names_agree(std::string_view folded_dropped, std::string_view folded_candidate);

// One (field, value) pair per guardian field, in list order.
FieldPatch guardian_values(const Json& kept, const Json& dropped);

// Everything of `dropped` carried to `kept`, `dropped` deleted and `kept` given `values`:
// {"contact_group_keys" (when groups were rewritten), "dropped_id", "kept_id", "merged": true}.
Result<Json> transfer_guardian(db::Connection& conn, int64_t kept, int64_t dropped, const FieldPatch& values);

}  // namespace vantrel::contact_write
