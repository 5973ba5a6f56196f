// The class list and pupil roster changes, made inside the writer's transaction once the
// year, the baselines and the roster scope were found current: each statement's change is
// read back, and the receipt's maps get the new class's id and the state after the change of
// every row the request named.
#pragma once

#include <string_view>

#include "db/sqlite.hpp"
#include "register/student_entry/catalogue.hpp"

namespace vantrel::student_entry {

// "class_create", "class_rename", "class_levels_set", "class_delete", "students_move" or
// "student_delete". `ids` and `baselines` are changed in place.
Result<Unit> apply_roster(db::Connection& conn, std::string_view kind, const Json& payload, IdsMap& ids,
                          BaselineMap& baselines);

// The pupil's placement of `year` in `student_years`, inserted or brought up to date from the
// pupil's row (only for an active pupil or one already placed that year; an identical row is
// left as it is).
Result<Unit> mirror_student_year(db::Connection& conn, std::string_view year, int64_t student_id);

// A JSON value as an SQL parameter: null, a signed 64-bit integer or a text.
// Error: "student_entry_value_invalid".
Result<SqlValue> sql_value(const Json& value);

// Every entry of the map read again from the database (a deleted row ends with `row` null).
Result<Unit> refresh_baselines(db::Connection& conn, BaselineMap& baselines);

}  // namespace vantrel::student_entry
