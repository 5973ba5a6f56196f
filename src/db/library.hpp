// The SQLite library's process-wide options, set once before the first database of the process
// opens (every open of this program calls configure_library): the journals of statements and
// savepoints stay in memory. By default they go to a temporary file past 64 KiB, which a
// transaction of many rows with triggers writes again for every row. A larger spill threshold
// is no middle way: the library of this platform (3.40) then fails the spill itself with
// "database or disk is full" once a journal passes it, and the whole transaction is lost; so
// the journals never spill, and their memory is that of the pages a statement or savepoint
// changes. When the library was started by other code first, its defaults stay.
#pragma once

namespace vantrel::db {

inline constexpr int kJournalInMemory = -1;  // never spilled to a temporary file
void configure_library();

}  // namespace vantrel::db
