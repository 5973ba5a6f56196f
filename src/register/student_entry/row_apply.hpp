// One pupil line ("row_apply") written inside the writer's transaction: every mutation is
// made only when nothing the caller read has changed, each is checked against its baseline
// before it runs and read back after it, and the school-year placement of every pupil the
// line touched is brought up to date. Also the freshness checks the roster kinds share.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "db/sqlite.hpp"
#include "register/student_entry/catalogue.hpp"

namespace vantrel::student_entry {

// The school year of the payload is open and still at the revision the caller saw.
Result<bool> year_is_current(db::Connection& conn, const Json& payload);

// Reads the current preimage of every baseline of the payload into `baselines` (all of them,
// even once one differs) and answers whether each equals what the caller saw.
Result<bool> baselines_are_current(db::Connection& conn, const Json& payload, BaselineMap& baselines);

// The row application: true when the line was written, false when it is stale (nothing
// written). `lookup_before` is the lookup revision read at the start of the transaction.
Result<bool> apply_row(db::Connection& conn, const Json& payload, std::string_view lookup_before,
                       BaselineMap& baselines, IdsMap& ids, std::set<int64_t>& touched_students);

// What one row change wrote: the entity, the key with its provisional ids resolved, and the row
// image read back to confirm it (nothing for a deleted row).
struct Applied {
    std::string entity;
    std::string key;
    std::optional<Json> row;
};

// One row change, confirmed by reading the row back; adds the created row to `ids`.
Result<Applied> apply_mutation(db::Connection& conn, const Json& mutation, IdsMap& ids);

}  // namespace vantrel::student_entry
