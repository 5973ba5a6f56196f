// Statement and savepoint journals of this program's connections: a savepoint that changes far
// more pages than any in-memory bound still commits.
#include <gtest/gtest.h>

#include "db/sqlite.hpp"
#include "support/temp_home.hpp"

using namespace vantrel;

TEST(StatementJournal, ASavepointChangingTensOfMegabytesCommits) {
    test_support::TempHome work;
    auto conn = db::Connection::open(work.home() / "journal.db", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(conn.ok()) << conn.error();
    auto& c = conn.value();
    ASSERT_TRUE(c.exec("PRAGMA journal_mode=WAL").ok());
    ASSERT_TRUE(c.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, body BLOB)").ok());
    // About 24 MB of rows, every page of which the savepoint below journals.
    ASSERT_TRUE(c.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 6000) "
                       "INSERT INTO t SELECT i, randomblob(4000) FROM n")
                    .ok());
    ASSERT_TRUE(c.exec("BEGIN").ok());
    ASSERT_TRUE(c.exec("SAVEPOINT step").ok());
    const auto update = c.exec("UPDATE t SET body = zeroblob(4000)");
    ASSERT_TRUE(update.ok()) << update.error();
    ASSERT_TRUE(c.exec("RELEASE step").ok());
    // The journal also serves its purpose: a later savepoint rolled back restores its rows.
    ASSERT_TRUE(c.exec("SAVEPOINT undone").ok());
    ASSERT_TRUE(c.exec("DELETE FROM t").ok());
    ASSERT_TRUE(c.exec("ROLLBACK TO undone").ok());
    ASSERT_TRUE(c.exec("RELEASE undone").ok());
    ASSERT_TRUE(c.exec("COMMIT").ok());
    auto count = c.prepare("SELECT COUNT(*), SUM(body = zeroblob(4000)) FROM t");
    ASSERT_TRUE(count.ok()) << count.error();
    ASSERT_TRUE(count.value().step().value());
    EXPECT_EQ(count.value().column_int64(0), 6000);
    EXPECT_EQ(count.value().column_int64(1), 6000);
}
