// The writers' kept connections: reused on the same file, never on a file replaced, removed or
// stripped of its log, never kept inside a transaction; prepared statements kept per connection.
#include "operation_contract/warm_connections.hpp"

#include <gtest/gtest.h>

#include "support/settings_db.hpp"
#include "support/temp_home.hpp"

using namespace vantrel;
namespace wc = vantrel::operation_contract::warm_connections;
namespace fs = std::filesystem;

namespace {

// Each test starts and ends with the pool emptied, and starts with a fresh database at db that
// holds the single note "premier".
class WarmConnections : public ::testing::Test {
protected:
    void SetUp() override {
        // The pool is emptied before the file is made, so a connection kept by an earlier test
        // cannot be taken for this one.
        wc::close_all();
        make(db, "premier");
    }
    void TearDown() override { wc::close_all(); }

    // A database in write-ahead-log mode holding one note.
    static void make(const fs::path& file, const std::string& note) {
        // The note is placed inside the SQL text between single quotes, so it must not contain a
        // quote. WAL mode puts committed rows in the -wal file until a checkpoint, which the
        // replacement test relies on.
        test_support::run_sql(file, "PRAGMA journal_mode=WAL; CREATE TABLE notes(body TEXT); INSERT INTO notes VALUES('" + note + "');");
    }

    // Marks a connection so that it can be known again (TEMP tables belong to one connection).
    static void mark(db::Connection& c) { ASSERT_TRUE(c.exec("CREATE TEMP TABLE marque(x)").ok()); }
    // This is true only on the connection that ran mark, because a TEMP table is seen by no other
    // connection. A freshly opened connection counts 0.
    static bool marked(db::Connection& c) {
        auto s = c.prepare("SELECT count(*) FROM temp.sqlite_master WHERE name='marque'").value();
        return s.step().value() && s.column_int64(0) == 1;
    }

    // Reads every note in insertion order through its own read-only connection, so the result is
    // the content of the file at that path, not the state of a pooled connection.
    static std::vector<std::string> notes(const fs::path& file) {
        auto c = db::Connection::open(file, SQLITE_OPEN_READONLY).value();
        auto s = c.prepare("SELECT body FROM notes ORDER BY rowid").value();
        std::vector<std::string> out;
        while (s.step().value()) out.emplace_back(s.column_text(0));
        return out;
    }

    test_support::TempHome home;
    // db is declared after home, so home is initialised first and db can be built from it.
    const fs::path db = home.home() / "ecole/vantrel.db";
};

}  // namespace

// The connection that comes back is the marked one, which shows it was reused and not reopened.
// The kept connection also still reports foreign keys as on.
TEST_F(WarmConnections, AKeptConnectionServesTheNextRequestOnTheSameFile) {
    auto first = wc::take(db);
    ASSERT_TRUE(first.ok()) << first.error();
    mark(first.value());
    wc::give_back(db, std::move(first).value());
    auto again = wc::take(db);
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE(marked(again.value()));
    EXPECT_TRUE(again.value().foreign_keys());
}

// For each change made behind a kept connection, the next take must give an unmarked connection or
// fail with database_missing. Writes must then land only in the file now at the path.
TEST_F(WarmConnections, AFileReplacedRemovedOrStrippedOfItsLogIsNeverWrittenThroughAnOldConnection) {
    struct Case {
        const char* name;
        std::function<void()> change;
        bool missing;
    };
    // aside receives the old database and its -wal and -shm files, so their rows can be checked
    // afterwards.
    const fs::path aside = home.home() / "ecole/ancien.db";
    const std::vector<Case> cases = {
        {"a new file renamed over it",
         [&] {
             const fs::path fresh = home.home() / "ecole/nouveau.db";
             make(fresh, "nouveau");
             // The database moves together with its log and shared-memory index, so the row that
             // lives only in the log stays with the old file.
             for (const char* c : {"", "-wal", "-shm"}) fs::rename(db.string() + c, aside.string() + c);
             fs::rename(fresh, db);
         },
         false},
        {"its log and index removed", [&] { for (const char* c : {"-wal", "-shm"}) fs::remove(db.string() + c); }, false},
        {"the file removed", [&] { fs::remove(db); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty folder, so files from the previous case cannot carry
        // over.
        fs::remove_all(db.parent_path());
        make(db, "premier");
        auto kept = wc::take(db);
        ASSERT_TRUE(kept.ok()) << kept.error();
        mark(kept.value());
        // The row is committed, but it stays in the -wal file while the connection is open. That
        // log is exactly what the rename and removal cases move or delete.
        ASSERT_TRUE(kept.value().exec("INSERT INTO notes VALUES('dans le journal')").ok());  // left in the log
        wc::give_back(db, std::move(kept).value());
        c.change();

        auto next = wc::take(db);
        // Only the removed-file case reaches this branch. There, take must fail with
        // database_missing and must not hand out the kept connection.
        if (c.missing) {
            ASSERT_FALSE(next.ok());
            EXPECT_EQ(next.error(), "database_missing");
            continue;
        }
        ASSERT_TRUE(next.ok()) << next.error();
        // An unmarked connection proves the kept one was dropped and not reused.
        EXPECT_FALSE(marked(next.value()));
        ASSERT_TRUE(next.value().exec("INSERT INTO notes VALUES('après')").ok());
        wc::give_back(db, std::move(next).value());
        // The pool's connections are closed before the read-only checks.
        wc::close_all();
        // Only the rename case leaves aside behind. The new file holds its own note plus "après",
        // and the old file keeps exactly its two rows, so nothing went through the old connection
        // into the moved file.
        if (fs::exists(aside)) {
            EXPECT_EQ(notes(db), (std::vector<std::string>{"nouveau", "après"}));
            EXPECT_EQ(notes(aside), (std::vector<std::string>{"premier", "dans le journal"}));
            for (const char* c : {"", "-wal", "-shm"}) fs::remove(aside.string() + c);
        } else {
            // In the log-removal case only the last row is checked, because which earlier rows
            // survive depends on the deleted log.
            EXPECT_EQ(notes(db).back(), "après");
        }
    }
}

// A connection given back with an open transaction is closed instead of kept. The next take is
// unmarked and the unfinished row never reaches the file.
TEST_F(WarmConnections, AConnectionLeftInATransactionIsClosedNotKept) {
    auto open = wc::take(db);
    ASSERT_TRUE(open.ok());
    mark(open.value());
    ASSERT_TRUE(open.value().exec("BEGIN IMMEDIATE; INSERT INTO notes VALUES('inachevé')").ok());
    wc::give_back(db, std::move(open).value());
    auto next = wc::take(db);
    ASSERT_TRUE(next.ok());
    EXPECT_FALSE(marked(next.value()));
    EXPECT_EQ(notes(db), (std::vector<std::string>{"premier"}));
    // The write lock went with the closed connection.
    EXPECT_TRUE(next.value().exec("BEGIN IMMEDIATE; INSERT INTO notes VALUES('suivant'); COMMIT").ok());
}

// Per pooled connection, a statement in use is never handed out a second time, while a released
// one is given back for the same text. A connection from outside the pool gets no cache.
TEST_F(WarmConnections, StatementsArePreparedOncePerKeptConnectionAndNeverSharedWhileInUse) {
    auto kept = wc::take(db);
    ASSERT_TRUE(kept.ok());
    sqlite3_stmt* first = nullptr;
    {
        auto a = wc::prepare(kept.value(), "SELECT body FROM notes");
        ASSERT_TRUE(a.ok());
        // The raw handle is kept so the statement's identity can be compared after a's wrapper has
        // gone out of scope.
        first = a.value()->get();
        ASSERT_TRUE(a.value()->step().value());
        // The same text while the first is stepping: another statement.
        auto b = wc::prepare(kept.value(), "SELECT body FROM notes");
        ASSERT_TRUE(b.ok());
        EXPECT_NE(b.value()->get(), first);
        EXPECT_TRUE(b.value()->step().value());
    }
    auto again = wc::prepare(kept.value(), "SELECT body FROM notes");
    ASSERT_TRUE(again.ok());
    // Once both wrappers have left the block, the same SQL text gets back the first handle.
    EXPECT_EQ(again.value()->get(), first);
    // Reset when it was handed back: it reads from the first row.
    ASSERT_TRUE(again.value()->step().value());
    // "premier" is the first row, so the earlier step inside the block did not leave this
    // statement part-way through its rows.
    EXPECT_EQ(again.value()->column_text(0), "premier");

    // A connection the pool did not open gets a statement of its own each time.
    auto plain = db::Connection::open(db, SQLITE_OPEN_READWRITE).value();
    sqlite3_stmt* once = nullptr;
    {
        auto s = wc::prepare(plain, "SELECT body FROM notes");
        once = s.value()->get();
    }
    // sqlite3_next_stmt with null returns the connection's first prepared statement. Getting null
    // back means the statement was finalized when its wrapper ended, not cached.
    EXPECT_FALSE(sqlite3_next_stmt(plain.get(), nullptr));
    (void)once;
}
