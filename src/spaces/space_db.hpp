// Read-only access to a space's own database, for the summaries and the address search of the
// space commands. A space database is never created, written, checkpointed or recovered here.
//
// Uses the sqlite3 C API directly: these reads are two single-row selects on files that may
// belong to a space not in use.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

struct sqlite3;

namespace vantrel::spaces {

// How a space database is opened.
enum class Reading {
    // A space that no connection of this process has open: the file is read as it lies on the
    // disk (immutable), without touching its write-ahead log or taking any lock.
    Snapshot,
    // The active space, which the interface may have open: an ordinary read-only connection
    // that sees the write-ahead log of the running connection but never checkpoints it.
    Live,
};

// One read of a `settings` value.
struct SettingValue {
    enum class Kind { Text, Missing, Failed } kind = Kind::Failed;
    std::string text;
};

class ReadOnlyDb {
public:
    // Nothing when the database cannot be opened (a missing file is never created).
    static std::optional<ReadOnlyDb> open(const std::filesystem::path& path, Reading reading);

    ReadOnlyDb(ReadOnlyDb&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
    ReadOnlyDb& operator=(ReadOnlyDb&&) = delete;
    ReadOnlyDb(const ReadOnlyDb&) = delete;
    ~ReadOnlyDb();

    // `SELECT value FROM settings WHERE key = ?1 LIMIT 1`: a text value, no row, or any
    // failure (no table, a NULL or non-text value, an unreadable file).
    SettingValue setting(const std::string& key) const;

private:
    explicit ReadOnlyDb(sqlite3* db) : db_(db) {}
    sqlite3* db_;
};

}  // namespace vantrel::spaces
