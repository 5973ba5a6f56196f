// The two commands of the student-register writer: `student_entry_write_atomic` (pupil lines
// and edit drafts) and `student_roster_write_atomic` (classes and the roster). Each runs on its
// own blocking-pool thread with its own connection; no process-wide lock is taken.
#pragma once

#include <vector>

#include "bridge/commands.hpp"

namespace vantrel::student_entry {

std::vector<commands::Command> commands();

}  // namespace vantrel::student_entry
