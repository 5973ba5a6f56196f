// The SQLite library's process-wide options, set once before the first database of the process
// opens (every open of this program calls configure_library): the journals of statements and
// savepoints stay in memory up to kJournalInMemory bytes. By default they go to a temporary file
// past 64 KiB, which a transaction of many rows with triggers writes again for every row. When
// the library was started by other code first, its defaults stay.
#pragma once

namespace vantrel::db {

inline constexpr int kJournalInMemory = 16 * 1024 * 1024;
void configure_library();

}  // namespace vantrel::db
