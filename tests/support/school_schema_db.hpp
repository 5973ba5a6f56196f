// School databases as the interface makes them: its own ensureSchema, run under Node through
// the SQL channel's driver (ui/scripts/ensureSchema.mjs), once per process into a template
// file; each test gets a fresh copy of that template.
#pragma once

#include <filesystem>

namespace vantrel::test_support {

// A schema-current database at `file` (its folder created), folded into the file alone.
void make_school_database(const std::filesystem::path& file);

}  // namespace vantrel::test_support
