// The identity migration of an old mail store killed with SIGKILL at random moments: each round
// copies the pristine store into a space, starts the command harness on it, kills it somewhere
// within the time a whole run takes, and examines what is left.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vantrel::test_support {

struct CrashReport {
    double whole_run_ms = 0;  // one run left to finish
    int old_shape = 0;        // rounds that left the old shape with every row
    int new_shape = 0;        // rounds that left the migrated shape
    std::vector<std::string> faults;
};

// Starts `program` with `args`, standard input from `input` and its output to `log` (standard
// error discarded); -1 when it cannot start.
int spawn_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                  const std::filesystem::path& input, const std::filesystem::path& log);

// `pristine` copied over `db`, its companions removed first.
void put_in_place(const std::filesystem::path& pristine, const std::filesystem::path& db);

// `harness` is build/vantrel-cmd; `mails` the size of the store (one in twenty a duplicate).
CrashReport kill_identity_migration(const std::filesystem::path& harness, int64_t mails, int rounds, unsigned seed);

}  // namespace vantrel::test_support
