// The SQL channel on real SQLite files in a temporary home: addresses, binding, decoding,
// the registry's lifecycle, connection hygiene, select timing and the pool's limits.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "bridge/router.hpp"
#include "config/app_config.hpp"
#include "db/sqlite.hpp"
#include "sql_channel/commands.hpp"
#include "sql_channel/fifo_rwlock.hpp"
#include "sql_channel/plugin.hpp"
#include "support/sql_channel_client.hpp"
#include "support/temp_home.hpp"

using namespace vantrel;
using namespace vantrel::sql_channel;
namespace fs = std::filesystem;

namespace {

// Waits until `done` holds; the tests wait for states, never for durations.
template <class F>
void wait_for(F done) {
    while (!done()) std::this_thread::yield();
}

// The output of the sqlite3 command-line shell on `file`.
std::string sqlite3_cli(const fs::path& file, const std::string& sql) {
    std::string command = "sqlite3 '" + file.string() + "' \"" + sql + "\" 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    std::string out;
    char buf[256];
    while (size_t n = fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
    pclose(pipe);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

class SqlChannel : public ::testing::Test, public test_support::SqlChannelClient {
protected:
    fs::path config_dir() const { return home.home() / ".config" / config::kIdentifier; }

    // A database at `address`, loaded.
    void load(const std::string& address) { EXPECT_EQ(ok("load", {{"db", address}}), OJson(address)); }

    OJson exec(const std::string& query, OJson values = OJson::array(), const std::string& db = "sqlite:vantrel.db") {
        return ok("execute", {{"db", db}, {"query", query}, {"values", values}});
    }
    OJson rows(const std::string& query, OJson values = OJson::array(), const std::string& db = "sqlite:vantrel.db") {
        return ok("select", {{"db", db}, {"query", query}, {"values", values}});
    }

    test_support::TempHome home;
};

// --- Addresses ---------------------------------------------------------------------------

TEST_F(SqlChannel, ARelativeAddressCreatesTheFileInTheConfigurationFolderInWalMode) {
    ASSERT_FALSE(fs::exists(config_dir()));
    load("sqlite:vantrel.db");
    const fs::path file = config_dir() / "vantrel.db";
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(sqlite3_cli(file, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(registry.names(), std::vector<std::string>{"sqlite:vantrel.db"});
}

TEST_F(SqlChannel, AnAbsoluteAddressOpensItsFileAndTwoAddressesOfOneFileAreTwoEntries) {
    load("sqlite:vantrel.db");
    const std::string absolute = "sqlite:" + (config_dir() / "vantrel.db").string();
    load(absolute);
    EXPECT_EQ(registry.names().size(), 2u);
    exec("CREATE TABLE t(x)");
    exec("INSERT INTO t VALUES (1)", OJson::array(), absolute);
    EXPECT_EQ(rows("SELECT x FROM t"), OJson::parse(R"([{"x":1}])"));

    // An existing file elsewhere is opened as it is, in its own journal mode; the
    // configuration folder is created all the same.
    fs::remove_all(config_dir());
    const fs::path other = home.home() / "ailleurs.db";
    ASSERT_EQ(sqlite3_cli(other, "CREATE TABLE u(y); INSERT INTO u VALUES ('ici')"), "");
    load("sqlite:" + other.string());
    EXPECT_TRUE(fs::is_directory(config_dir()));
    EXPECT_EQ(rows("SELECT y FROM u", OJson::array(), "sqlite:" + other.string()), OJson::parse(R"([{"y":"ici"}])"));
    EXPECT_EQ(sqlite3_cli(other, "PRAGMA journal_mode"), "delete");
}

TEST_F(SqlChannel, RefusedAddressesRegisterNothing) {
    for (std::string address : {"SQLITE:x", "nocolon", "postgres://h", "", "Sqlite:vantrel.db"}) {
        EXPECT_EQ(failure("load", {{"db", address}}), "invalid connection url: " + address);
    }
    // A server address that does not read: refused, with nothing of what may be its password.
    EXPECT_EQ(failure("load", {{"db", "mysql:u:secret@h"}}), "invalid connection url: mysql:u:***@h");
    EXPECT_TRUE(registry.names().empty());

    // A folder that does not exist is not created; the load fails with SQLite's open error.
    const fs::path missing = home.home() / "absent" / "vantrel.db";
    EXPECT_EQ(failure("load", {{"db", "sqlite:" + missing.string()}}),
              "error returned from database: (code: 14) unable to open database file");
    EXPECT_FALSE(fs::exists(missing.parent_path()));
    EXPECT_TRUE(registry.names().empty());

    EXPECT_EQ(failure("load", OJson::object()), "invalid args `db` for command `load`: missing field `db`");
    EXPECT_EQ(failure("execute", {{"db", "sqlite:vantrel.db"}, {"query", "SELECT 1"}}),
              "invalid args `values` for command `execute`: missing field `values`");
}

TEST_F(SqlChannel, AFailedLoadLeavesThePoolAlreadyLoadedInPlace) {
    const std::string address = "sqlite:" + (home.home() / "ecole.db").string();
    load(address);
    exec("CREATE TABLE t(x)", OJson::array(), address);
    // The file goes away and its folder becomes unreadable as a database.
    fs::remove(home.home() / "ecole.db");
    fs::create_directory(home.home() / "ecole.db");
    EXPECT_FALSE(call("load", {{"db", address}}).ok());
    EXPECT_EQ(rows("SELECT count(*) AS n FROM t", OJson::array(), address), OJson::parse(R"([{"n":0}])"));
}

// --- Binding -----------------------------------------------------------------------------

TEST_F(SqlChannel, ValuesAreBoundByTheirJsonType) {
    load("sqlite:vantrel.db");
    exec("CREATE TABLE v(free, num INTEGER, label TEXT)");
    struct Case {
        const char* values;
        const char* expected;  // typeof(free), free, num
    } cases[] = {
        {R"([5, 5])", R"({"t":"real","free":5.0,"num":5})"},
        {R"([1.5, 2.5])", R"({"t":"real","free":1.5,"num":2.5})"},
        {R"([true, false])", R"({"t":"text","free":"true","num":"false"})"},
        {R"([{"a":1}, [1,"x",null]])", R"({"t":"text","free":"{\"a\":1}","num":"[1,\"x\",null]"})"},
        {R"([null, "12"])", R"({"t":"null","free":null,"num":12})"},
        {R"(["é\u0000z", 9007199254740993])", R"({"t":"text","free":"é\u0000z","num":9007199254740992})"},
    };
    for (const auto& c : cases) {
        exec("DELETE FROM v");
        exec("INSERT INTO v(free, num) VALUES ($1, $2)", OJson::parse(c.values));
        EXPECT_EQ(rows("SELECT typeof(free) AS t, free, num FROM v"), OJson::array({OJson::parse(c.expected)})) << c.values;
    }
}

TEST_F(SqlChannel, PlaceholdersTakeTheirNumberedArgument) {
    load("sqlite:vantrel.db");
    struct Case {
        const char* query;
        const char* values;
        const char* expected;
    } cases[] = {
        {"SELECT $2 AS p, $1 AS q, $2 AS r", R"(["a","b"])", R"({"p":"b","q":"a","r":"b"})"},
        {"SELECT ? AS p, ? AS q", R"(["a","b"])", R"({"p":"a","q":"b"})"},
        {"SELECT ?2 AS p, ?1 AS q", R"(["a","b"])", R"({"p":"b","q":"a"})"},
        // Binding stops at the first placeholder without a value: it and the later ones are NULL.
        {"SELECT $1 AS p, $3 AS q, $2 AS r", R"(["a","b"])", R"({"p":"a","q":null,"r":null})"},
        {"SELECT $1 AS p", "[]", R"({"p":null})"},
        {"SELECT typeof($1) AS p", "[5]", R"({"p":"real"})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(rows(c.query, OJson::parse(c.values)), OJson::array({OJson::parse(c.expected)})) << c.query;

    const std::string prefix = "encountered unexpected or invalid data: ";
    EXPECT_EQ(failure("select", {{"db", "sqlite:vantrel.db"}, {"query", "SELECT :x"}, {"values", {1}}}),
              prefix + "unsupported SQL parameter format: :x");
    EXPECT_EQ(failure("select", {{"db", "sqlite:vantrel.db"}, {"query", "SELECT @x"}, {"values", {1}}}),
              prefix + "unsupported SQL parameter format: @x");
    EXPECT_EQ(failure("execute", {{"db", "sqlite:vantrel.db"}, {"query", "SELECT $x"}, {"values", {1}}}),
              prefix + "parameters with non-integer names are not currently supported: $x");
}

// --- Decoding ----------------------------------------------------------------------------

TEST_F(SqlChannel, ValuesComeBackByTheirStorageClass) {
    load("sqlite:vantrel.db");
    exec("CREATE TABLE d(at DATETIME, ok BOOLEAN, b BLOB, r REAL)");
    exec("INSERT INTO d VALUES ('2024-09-02 08:30:00', 1, x'00ff', 9e999)");
    EXPECT_EQ(rows("SELECT * FROM d"),
              OJson::parse(R"([{"at":"2024-09-02 08:30:00","ok":1,"b":[0,255],"r":null}])"));

    struct Case {
        const char* query;
        const char* expected;
    } cases[] = {
        {"SELECT -9e999 AS v", R"({"v":null})"},
        {"SELECT 4611686018427387904 AS v", R"({"v":4611686018427387904})"},
        {"SELECT x'' AS v", R"({"v":[]})"},
        {"SELECT CAST(x'ff61' AS TEXT) AS v", R"({"v":null})"},  // not UTF-8
        {"SELECT NULL AS v", R"({"v":null})"},
        {"SELECT 'élève' AS v", R"({"v":"élève"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(rows(c.query), OJson::array({OJson::parse(c.expected)})) << c.query;

    // Columns keep their order; of two columns of one name, the first place and the last value.
    EXPECT_EQ(rows("SELECT 1 AS x, 2 AS x").dump(), R"([{"x":2}])");
    EXPECT_EQ(rows("SELECT 1 AS b, 2 AS a, 3 AS b").dump(), R"([{"b":3,"a":2}])");
    EXPECT_EQ(rows("SELECT 1 AS x WHERE 0"), OJson::array());
}

// --- Execute -----------------------------------------------------------------------------

TEST_F(SqlChannel, ExecuteAnswersRowsAffectedAndLastInsertId) {
    load("sqlite:vantrel.db");
    EXPECT_EQ(exec("CREATE TABLE t(id INTEGER PRIMARY KEY, x)"), OJson::array({0, 0}));
    EXPECT_EQ(exec("UPDATE t SET x = 1"), OJson::array({0, 0}));  // a connection that never inserted
    // A batch runs whole on one connection; only the statements that change rows count.
    EXPECT_EQ(exec("INSERT INTO t(x) VALUES ('a'); INSERT INTO t(x) VALUES ('b'); CREATE TABLE u(y); SELECT 1;"),
                   OJson::array({2, 2}));
    EXPECT_EQ(exec("UPDATE t SET x = $1", {"c"}), OJson::array({2, 2}));
    EXPECT_EQ(exec("INSERT INTO t(x) VALUES (?); INSERT INTO t(x) VALUES (?)", {"d", "e"}), OJson::array({2, 4}));
    EXPECT_EQ(rows("SELECT group_concat(x, '') AS xs FROM t"), OJson::parse(R"([{"xs":"ccde"}])"));

    EXPECT_EQ(failure("execute", {{"db", "sqlite:vantrel.db"}, {"query", "INSERT INTO nope VALUES (1)"}, {"values", OJson::array()}}),
              "error returned from database: (code: 1) no such table: nope");
    EXPECT_EQ(failure("execute", {{"db", "sqlite:vantrel.db"}, {"query", "INSERT INTO t(id, x) VALUES (1, 'z')"}, {"values", OJson::array()}}),
              "error returned from database: (code: 1555) UNIQUE constraint failed: t.id");
}

TEST_F(SqlChannel, ACachedStatementSeesLaterSchemaChanges) {
    load("sqlite:vantrel.db");
    exec("CREATE TABLE t(a)");
    exec("INSERT INTO t VALUES (1)");
    EXPECT_EQ(rows("SELECT * FROM t"), OJson::parse(R"([{"a":1}])"));
    exec("ALTER TABLE t ADD COLUMN b DEFAULT 2");
    EXPECT_EQ(rows("SELECT * FROM t"), OJson::parse(R"([{"a":1,"b":2}])"));
}

// --- Lifecycle ---------------------------------------------------------------------------

TEST_F(SqlChannel, LifecycleOfANameInTheRegistry) {
    const OJson none = OJson::array();
    EXPECT_EQ(failure("select", {{"db", "x"}, {"query", "SELECT 1"}, {"values", none}}), "database x not loaded");
    EXPECT_EQ(failure("execute", {{"db", "x"}, {"query", "SELECT 1"}, {"values", none}}), "database x not loaded");
    EXPECT_EQ(failure("close", {{"db", "x"}}), "database x not loaded");
    EXPECT_EQ(ok("close", OJson::object()), OJson(true));  // an empty registry

    load("sqlite:vantrel.db");
    exec("CREATE TABLE t(x)");
    EXPECT_EQ(ok("close", {{"db", "sqlite:vantrel.db"}}), OJson(true));
    EXPECT_EQ(failure("select", {{"db", "sqlite:vantrel.db"}, {"query", "SELECT 1"}, {"values", none}}),
              "attempted to acquire a connection on a closed pool");
    EXPECT_EQ(registry.names().size(), 1u);  // a closed pool stays under its name

    load("sqlite:vantrel.db");
    EXPECT_EQ(rows("SELECT count(*) AS n FROM t"), OJson::parse(R"([{"n":0}])"));

    // Loading a loaded name again leaves one pool, the new one.
    auto first = registry.find("sqlite:vantrel.db");
    load("sqlite:vantrel.db");
    EXPECT_EQ(registry.names().size(), 1u);
    EXPECT_NE(registry.find("sqlite:vantrel.db"), first);
    EXPECT_FALSE(first->pool().closed());  // released, not closed

    // "close" without a name closes them all; it stops at nothing since all are present.
    load("sqlite:autre.db");
    EXPECT_EQ(ok("close", OJson::object()), OJson(true));
    EXPECT_TRUE(registry.find("sqlite:vantrel.db")->pool().closed());
    EXPECT_TRUE(registry.find("sqlite:autre.db")->pool().closed());
}

// --- Connection hygiene ------------------------------------------------------------------

TEST_F(SqlChannel, AConnectionGoesBackToThePoolOutsideAnyTransactionAndWithItsSwitches) {
    load("sqlite:vantrel.db");
    const fs::path file = config_dir() / "vantrel.db";
    exec("CREATE TABLE t(n INTEGER)");
    EXPECT_FALSE(call("execute", {{"db", "sqlite:vantrel.db"},
                                  {"query", "BEGIN; INSERT INTO t VALUES (0); INSERT INTO nope VALUES (1);"},
                                  {"values", OJson::array()}})
                     .ok());
    for (int i = 1; i <= 50; ++i) exec("INSERT INTO t VALUES ($1)", {i});

    EXPECT_EQ(sqlite3_cli(file, "SELECT count(*), sum(n) FROM t"), "50|1275");
    auto native = db::Connection::open(file, SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(native.ok()) << native.error();
    ASSERT_TRUE(native.value().set_busy_timeout(std::chrono::milliseconds(0)).ok());
    auto tx = db::Transaction::immediate(native.value());
    ASSERT_TRUE(tx.ok()) << tx.error();
    ASSERT_TRUE(native.value().exec("INSERT INTO t VALUES (51)").ok());
    ASSERT_TRUE(tx.value().commit().ok());

    exec("PRAGMA foreign_keys = OFF");
    exec("PRAGMA writable_schema = ON");
    EXPECT_EQ(rows("PRAGMA foreign_keys"), OJson::parse(R"([{"foreign_keys":1}])"));
    EXPECT_EQ(rows("PRAGMA writable_schema"), OJson::parse(R"([{"writable_schema":0}])"));
    EXPECT_EQ(registry.find("sqlite:vantrel.db")->pool().open_connections(), 1u);
}

TEST_F(SqlChannel, ATransactionRunsOnOneConnectionSkipsItsFailingRowsAndIsUndoneWhole) {
    load("sqlite:vantrel.db");
    const fs::path file = config_dir() / "vantrel.db";
    exec("CREATE TABLE t(n INTEGER PRIMARY KEY, label TEXT NOT NULL)");
    exec("INSERT INTO t VALUES (1, 'ancien'), (2, 'ancien')");
    auto step = [](const std::string& query, OJson values, bool skippable) {
        return OJson{{"query", query}, {"values", values}, {"skippable", skippable}};
    };
    const OJson answer = ok("transaction", {{"db", "sqlite:vantrel.db"},
                                            {"statements", {step("DELETE FROM t", OJson::array(), false),
                                                            step("INSERT INTO t VALUES ($1, $2)", {7, "a"}, true),
                                                            step("INSERT INTO t VALUES ($1, $2)", {8, nullptr}, true),
                                                            step("INSERT INTO t VALUES ($1, $2)", {9, "c"}, true)}}});
    EXPECT_EQ(answer, OJson::parse(R"([[2,2],[1,7],"error returned from database: (code: 1299) NOT NULL constraint failed: t.label",[1,9]])"));
    EXPECT_EQ(sqlite3_cli(file, "SELECT group_concat(n || label, ',') FROM t"), "7a,9c");

    // A failing step that may not be skipped, or a refused commit, undoes everything.
    EXPECT_EQ(failure("transaction", {{"db", "sqlite:vantrel.db"},
                                      {"statements", {step("DELETE FROM t", OJson::array(), false),
                                                      step("INSERT INTO nope VALUES (1)", OJson::array(), false)}}}),
              "error returned from database: (code: 1) no such table: nope");
    exec("CREATE TABLE child(p INTEGER REFERENCES t(n) DEFERRABLE INITIALLY DEFERRED)");
    EXPECT_EQ(failure("transaction", {{"db", "sqlite:vantrel.db"},
                                      {"statements", {step("DELETE FROM t", OJson::array(), false),
                                                      step("INSERT INTO child VALUES (42)", OJson::array(), true)}}}),
              "error returned from database: (code: 787) FOREIGN KEY constraint failed");
    EXPECT_EQ(sqlite3_cli(file, "SELECT group_concat(n || label, ',') FROM t"), "7a,9c");
    EXPECT_EQ(sqlite3_cli(file, "SELECT count(*) FROM child"), "0");
    // The connection came back outside any transaction: another writer gets the file at once.
    auto native = db::Connection::open(file, SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(native.ok()) << native.error();
    ASSERT_TRUE(native.value().set_busy_timeout(std::chrono::milliseconds(0)).ok());
    EXPECT_TRUE(native.value().exec("INSERT INTO t VALUES (10, 'd')").ok());
    EXPECT_EQ(failure("transaction", {{"db", "sqlite:vantrel.db"}, {"statements", {OJson{{"query", "SELECT 1"}}}}}),
              "invalid args `values` for command `transaction`: missing field `values`");
}

TEST_F(SqlChannel, SkippableStepsInLongRunsAreSkippedOneByOneWhereverTheyFail) {
    load("sqlite:vantrel.db");
    const fs::path file = config_dir() / "vantrel.db";
    exec("CREATE TABLE u(n INTEGER PRIMARY KEY, label TEXT NOT NULL UNIQUE)");
    auto step = [](const std::string& query, OJson values, bool skippable) {
        return OJson{{"query", query}, {"values", values}, {"skippable", skippable}};
    };
    const std::string insert = "INSERT INTO u VALUES ($1, $2)";
    const std::string not_null = "error returned from database: (code: 1299) NOT NULL constraint failed: u.label";
    const std::string unique = "error returned from database: (code: 2067) UNIQUE constraint failed: u.label";
    // Row n carries label "l<n>" except where it fails: a missing label (first, middle and last
    // step of a run), a label taken by a row of an earlier run, one taken in the same run.
    const std::map<int, OJson> odd = {{1, nullptr}, {130, nullptr}, {250, nullptr}, {251, "l2"}, {400, "l399"}, {600, "l501"}};
    OJson statements = OJson::array({step("DELETE FROM u", OJson::array(), false)});
    OJson expected = OJson::array({OJson::array({0, 0})});
    std::set<std::string> taken;
    int kept = 0;
    int last_kept = 0;
    for (int n = 1; n <= 600; ++n) {
        const OJson label = odd.count(n) ? odd.at(n) : OJson("l" + std::to_string(n));
        statements.push_back(step(insert, {n, label}, true));
        if (label.is_null()) expected.push_back(not_null);
        else if (!taken.insert(label.get<std::string>()).second) expected.push_back(unique);
        else expected.push_back(OJson::array({1, n})), ++kept, last_kept = n;
    }
    // A step that may not be skipped between two runs, then a short run that fails at its end.
    statements.push_back(step("UPDATE u SET label = label || '!' WHERE n = 2", OJson::array(), false));
    expected.push_back(OJson::array({1, last_kept}));
    statements.push_back(step(insert, {601, "l601"}, true));
    statements.push_back(step(insert, {602, "l2!"}, true));
    expected.push_back(OJson::array({1, 601}));
    expected.push_back(unique);
    const OJson answer = ok("transaction", {{"db", "sqlite:vantrel.db"}, {"statements", statements}});
    ASSERT_EQ(answer.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(answer[i], expected[i]) << "step " << i;
    EXPECT_EQ(sqlite3_cli(file, "SELECT count(*) FROM u"), std::to_string(kept + 1));
    EXPECT_EQ(sqlite3_cli(file, "SELECT label FROM u WHERE n IN (2, 399, 601) ORDER BY n"), "l2!\nl399\nl601");
    EXPECT_EQ(sqlite3_cli(file, "SELECT count(*) FROM u WHERE n IN (1, 130, 250, 251, 400, 600, 602)"), "0");
}

// --- Held transactions -------------------------------------------------------------------

class HeldTransaction : public SqlChannel {
protected:
    void SetUp() override {
        load("sqlite:vantrel.db");
        exec("CREATE TABLE t(n INTEGER PRIMARY KEY, label TEXT NOT NULL)");
        exec("INSERT INTO t VALUES (1, 'ancien'), (2, 'ancien')");
    }
    static OJson step(const std::string& query, OJson values, bool skippable = true) {
        return OJson{{"query", query}, {"values", values}, {"skippable", skippable}};
    }
    uint64_t begin(OJson extra = OJson::object()) {
        extra["db"] = "sqlite:vantrel.db";
        return ok("begin", extra).get<uint64_t>();
    }
    OJson steps(uint64_t handle, OJson statements) { return ok("steps", {{"transaction", handle}, {"statements", statements}}); }
    std::string table() { return sqlite3_cli(config_dir() / "vantrel.db", "SELECT group_concat(n || label, ',') FROM t"); }
    // Another writer of the file gets it at once: no transaction of the channel holds it.
    bool file_is_free() {
        auto native = db::Connection::open(config_dir() / "vantrel.db", SQLITE_OPEN_READWRITE);
        if (!native.ok() || !native.value().set_busy_timeout(std::chrono::milliseconds(0)).ok()) return false;
        auto tx = db::Transaction::immediate(native.value());
        return tx.ok();
    }
    std::string gone(uint64_t handle) { return "no transaction is held under handle " + std::to_string(handle); }
};

TEST_F(HeldTransaction, StepsAcrossCallsAreSeenByNoOneUntilTheCommit) {
    const uint64_t handle = begin();
    EXPECT_EQ(steps(handle, {step("DELETE FROM t", OJson::array(), false)}), OJson::parse("[[2,2]]"));
    EXPECT_EQ(steps(handle, {step("INSERT INTO t VALUES ($1, $2)", {7, "a"}), step("INSERT INTO t VALUES ($1, $2)", {8, nullptr})}),
              OJson::parse(R"([[1,7],"error returned from database: (code: 1299) NOT NULL constraint failed: t.label"])"));
    EXPECT_EQ(steps(handle, {step("INSERT INTO t VALUES ($1, $2)", {9, "c"})}), OJson::parse("[[1,9]]"));
    // The file still shows the old rows, and its write lock is taken.
    EXPECT_EQ(table(), "1ancien,2ancien");
    EXPECT_FALSE(file_is_free());
    EXPECT_EQ(ok("commit", {{"transaction", handle}}), OJson(true));
    EXPECT_EQ(table(), "7a,9c");
    EXPECT_TRUE(file_is_free());
    EXPECT_EQ(registry.held().held(), 0u);
    EXPECT_EQ(registry.find("sqlite:vantrel.db")->pool().open_connections(),
              registry.find("sqlite:vantrel.db")->pool().idle_connections());
    // An ended handle is refused by every call.
    EXPECT_EQ(failure("steps", {{"transaction", handle}, {"statements", OJson::array()}}), gone(handle));
    EXPECT_EQ(failure("commit", {{"transaction", handle}}), gone(handle));
    EXPECT_EQ(failure("rollback", {{"transaction", handle}}), gone(handle));
}

TEST_F(HeldTransaction, ARollbackOrAFailureThatCannotBeSkippedUndoesEverything) {
    const uint64_t rolled = begin();
    steps(rolled, {step("DELETE FROM t", OJson::array(), false), step("INSERT INTO t VALUES ($1, $2)", {5, "x"})});
    EXPECT_EQ(ok("rollback", {{"transaction", rolled}}), OJson(true));
    EXPECT_EQ(table(), "1ancien,2ancien");
    EXPECT_TRUE(file_is_free());

    // A step that may not be skipped fails: its earlier calls are undone and the handle ends.
    const uint64_t failed = begin();
    steps(failed, {step("DELETE FROM t", OJson::array(), false)});
    EXPECT_EQ(failure("steps", {{"transaction", failed}, {"statements", {step("INSERT INTO nope VALUES (1)", OJson::array(), false)}}}),
              "error returned from database: (code: 1) no such table: nope");
    EXPECT_EQ(table(), "1ancien,2ancien");
    EXPECT_TRUE(file_is_free());
    EXPECT_EQ(failure("commit", {{"transaction", failed}}), gone(failed));

    // A deferred constraint that the commit refuses: the commit fails and everything is undone.
    exec("CREATE TABLE child(p INTEGER REFERENCES t(n) DEFERRABLE INITIALLY DEFERRED)");
    const uint64_t refused = begin();
    steps(refused, {step("DELETE FROM t", OJson::array(), false), step("INSERT INTO child VALUES (42)", OJson::array())});
    EXPECT_EQ(failure("commit", {{"transaction", refused}}), "error returned from database: (code: 787) FOREIGN KEY constraint failed");
    EXPECT_EQ(table(), "1ancien,2ancien");
    EXPECT_TRUE(file_is_free());

    // A statement that ends the transaction itself ends the handle: what follows would not be in it.
    const uint64_t ended = begin();
    EXPECT_EQ(failure("steps", {{"transaction", ended}, {"statements", {step("DELETE FROM t; COMMIT", OJson::array(), false)}}}),
              "the transaction held under handle " + std::to_string(ended) + " was ended by one of its statements");
    EXPECT_EQ(registry.held().held(), 0u);
    EXPECT_TRUE(file_is_free());
}

TEST_F(HeldTransaction, NoHeldTransactionOutlivesItsTimeOutItsDatabaseOrThePage) {
    // Idle past its time-out (here none at all): rolled back by the channel itself.
    const uint64_t idle = begin({{"idleTimeoutMs", 0}});
    wait_for([&] { return registry.held().held() == 0; });
    EXPECT_TRUE(file_is_free());
    EXPECT_EQ(failure("steps", {{"transaction", idle}, {"statements", {step("DELETE FROM t", OJson::array())}}}), gone(idle));

    // The close of its database rolls it back, and the close does not wait for it.
    const uint64_t closed = begin();
    steps(closed, {step("DELETE FROM t", OJson::array(), false)});
    EXPECT_EQ(ok("close", {{"db", "sqlite:vantrel.db"}}), OJson(true));
    EXPECT_EQ(table(), "1ancien,2ancien");
    EXPECT_EQ(failure("commit", {{"transaction", closed}}), gone(closed));

    // A new load of the page releases every held transaction of the process.
    load("sqlite:vantrel.db");
    const uint64_t paged = begin();
    steps(paged, {step("DELETE FROM t", OJson::array(), false)});
    registry.held().release_all();
    EXPECT_EQ(table(), "1ancien,2ancien");
    EXPECT_TRUE(file_is_free());
    EXPECT_EQ(failure("commit", {{"transaction", paged}}), gone(paged));
}

TEST_F(HeldTransaction, NumberedCallsRunInTheirTurnWhateverTheOrderTheyArriveIn) {
    auto numbered = [&](uint64_t handle, uint64_t seq, OJson statements) {
        return std::async(std::launch::async, [this, handle, seq, statements] {
            return call("steps", {{"transaction", handle}, {"seq", seq}, {"statements", statements}});
        });
    };
    exec("CREATE TABLE journal(rang INTEGER PRIMARY KEY, label TEXT)");
    const uint64_t handle = begin();
    auto third = numbered(handle, 2, {step("INSERT INTO journal(label) VALUES ('c')", OJson::array())});
    auto second = numbered(handle, 1, {step("INSERT INTO journal(label) VALUES ('b')", OJson::array())});
    EXPECT_EQ(ok("steps", {{"transaction", handle}, {"seq", 0}, {"statements", {step("INSERT INTO journal(label) VALUES ('a')", OJson::array())}}}),
              OJson::parse("[[1,1]]"));
    EXPECT_EQ(second.get().value(), OJson::parse("[[1,2]]"));
    EXPECT_EQ(third.get().value(), OJson::parse("[[1,3]]"));
    EXPECT_EQ(ok("commit", {{"transaction", handle}}), OJson(true));
    EXPECT_EQ(sqlite3_cli(config_dir() / "vantrel.db", "SELECT group_concat(label, '') FROM journal"), "abc");

    // A call waiting for its turn learns that the transaction ended before it.
    const uint64_t failing = begin();
    auto waiting = numbered(failing, 1, {step("INSERT INTO journal(label) VALUES ('jamais')", OJson::array())});
    EXPECT_EQ(failure("steps", {{"transaction", failing}, {"seq", 0}, {"statements", {step("INSERT INTO nope VALUES (1)", OJson::array(), false)}}}),
              "error returned from database: (code: 1) no such table: nope");
    auto late = waiting.get();
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error(), gone(failing));
    EXPECT_EQ(sqlite3_cli(config_dir() / "vantrel.db", "SELECT count(*) FROM journal"), "3");
    EXPECT_TRUE(file_is_free());
}

TEST_F(HeldTransaction, ASecondHolderWaitsForTheFirstAndArgumentsAreChecked) {
    const uint64_t first = begin();
    steps(first, {step("INSERT INTO t VALUES ($1, $2)", {3, "premier"})});
    auto second = std::async(std::launch::async, [&] { return call("begin", {{"db", "sqlite:vantrel.db"}}); });
    EXPECT_EQ(ok("commit", {{"transaction", first}}), OJson(true));
    auto begun = second.get();
    ASSERT_TRUE(begun.ok()) << begun.error();
    const uint64_t next = begun.value().get<uint64_t>();
    EXPECT_NE(next, first);
    steps(next, {step("INSERT INTO t VALUES ($1, $2)", {4, "second"})});
    EXPECT_EQ(ok("commit", {{"transaction", next}}), OJson(true));
    EXPECT_EQ(table(), "1ancien,2ancien,3premier,4second");

    const struct {
        const char* command;
        OJson args;
        std::string error;
    } refused[] = {
        {"begin", {{"db", "sqlite:autre.db"}}, "database sqlite:autre.db not loaded"},
        {"begin", {{"db", "sqlite:vantrel.db"}, {"idleTimeoutMs", -1}}, "invalid args `idleTimeoutMs` for command `begin`: invalid type: expected u64"},
        {"steps", {{"statements", OJson::array()}}, "invalid args `transaction` for command `steps`: missing field `transaction`"},
        {"steps", {{"transaction", "1"}, {"statements", OJson::array()}}, "invalid args `transaction` for command `steps`: invalid type: expected u64"},
        {"steps", {{"transaction", 1}}, "invalid args `statements` for command `steps`: missing field `statements`"},
        {"commit", OJson::object(), "invalid args `transaction` for command `commit`: missing field `transaction`"},
        {"steps", {{"transaction", 1}, {"seq", 1.5}, {"statements", OJson::array()}}, "invalid args `seq` for command `steps`: invalid type: expected u64"},
    };
    for (const auto& c : refused) EXPECT_EQ(failure(c.command, c.args), c.error) << c.command << " " << c.args.dump();
    EXPECT_EQ(registry.held().held(), 0u);
}

// --- Select timing -----------------------------------------------------------------------

TEST_F(SqlChannel, ATimedSelectReportsPartsWithinItsCommandTime) {
    load("sqlite:vantrel.db");
    exec("CREATE TABLE t(x)");
    for (int i = 0; i < 200; ++i) exec("INSERT INTO t VALUES ($1)", {i});
    OJson reply = ok("select", {{"db", "sqlite:vantrel.db"}, {"query", "SELECT x FROM t WHERE x < $1"}, {"values", {3}}, {"diagnostics", true}});
    ASSERT_TRUE(reply.is_object());
    EXPECT_EQ(reply["rows"], OJson::parse(R"([{"x":0},{"x":1},{"x":2}])"));
    const OJson& d = reply["diagnostic"];
    std::vector<std::string> keys;
    for (const auto& [key, value] : d.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"schema", "engine_version", "command_ms", "registry_ms", "pool_ms", "read_ms", "decode_ms"}));
    EXPECT_EQ(d["schema"], 1);
    EXPECT_EQ(d["engine_version"], config::current().version_text);
    const double parts = d["registry_ms"].get<double>() + d["pool_ms"].get<double>() + d["read_ms"].get<double>() +
                         d["decode_ms"].get<double>();
    for (const char* key : {"registry_ms", "pool_ms", "read_ms", "decode_ms"}) EXPECT_GE(d[key].get<double>(), 0) << key;
    EXPECT_LE(parts, d["command_ms"].get<double>());

    EXPECT_TRUE(ok("select", {{"db", "sqlite:vantrel.db"}, {"query", "SELECT 1"}, {"values", OJson::array()}, {"diagnostics", false}}).is_array());
    EXPECT_EQ(failure("select", {{"db", "y"}, {"query", "SELECT 1"}, {"values", OJson::array()}, {"diagnostics", true}}),
              "database y not loaded");
}

// --- The pool ----------------------------------------------------------------------------

class SqlPool : public ::testing::Test {
protected:
    void SetUp() override {
        file = home.home() / "pool.db";
        ASSERT_EQ(sqlite3_cli(file, "PRAGMA journal_mode = WAL"), "wal");
    }
    test_support::TempHome home;
    fs::path file;
};

TEST_F(SqlPool, IdleAndOldConnectionsAreReplacedByFreshOnes) {
    auto now = std::make_shared<Clock::time_point>(Clock::now());
    PoolOptions options;
    options.now = [now] { return *now; };
    auto pool = open_sqlite_pool(file, options);
    ASSERT_TRUE(pool.ok()) << pool.error();
    DbPool db(pool.value());
    auto cache_size = [&] {
        auto r = db.sqlite_query("PRAGMA cache_size", {});
        return r.ok() ? r.value().at(0).value(0, 0).integer : 0;
    };
    const int64_t fresh = cache_size();
    ASSERT_TRUE(db.execute("PRAGMA cache_size = 1234", {}).ok());
    EXPECT_EQ(cache_size(), 1234);

    *now += std::chrono::minutes(9);
    EXPECT_EQ(cache_size(), 1234);  // still the same connection
    *now += std::chrono::minutes(10);
    EXPECT_EQ(cache_size(), fresh);  // idle for 10 minutes: closed, a new one opened

    ASSERT_TRUE(db.execute("PRAGMA cache_size = 1234", {}).ok());
    for (int i = 0; i < 3; ++i) {
        *now += std::chrono::minutes(8);
        EXPECT_EQ(cache_size(), 1234) << i;
    }
    *now += std::chrono::minutes(8);  // 32 minutes old, though never idle for long
    EXPECT_EQ(cache_size(), fresh);
    EXPECT_EQ(pool.value()->open_connections(), 1u);
}

TEST_F(SqlPool, AFullPoolTimesOutAndCloseWaitsForTheConnectionsLentOut) {
    PoolOptions options;
    options.max_connections = 2;
    options.acquire_timeout = std::chrono::milliseconds(20);
    auto opened = open_sqlite_pool(file, options);
    ASSERT_TRUE(opened.ok()) << opened.error();
    auto pool = opened.value();
    auto a = pool->acquire();
    auto b = pool->acquire();
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(pool->open_connections(), 2u);
    auto c = pool->acquire();
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error(), "pool timed out while waiting for an open connection");

    a.value().give_back();
    EXPECT_EQ(pool->idle_connections(), 1u);
    std::atomic<bool> closed{false};
    std::thread closer([&] {
        pool->close();
        closed = true;
    });
    wait_for([&] { return pool->closed() && pool->idle_connections() == 0; });
    EXPECT_FALSE(closed.load());  // b is still lent out
    auto refused = pool->acquire();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "attempted to acquire a connection on a closed pool");
    b.value().give_back();
    closer.join();
    EXPECT_TRUE(closed.load());
    EXPECT_EQ(pool->open_connections(), 0u);
}

TEST_F(SqlPool, AWaiterGetsTheConnectionGivenBack) {
    PoolOptions options;
    options.max_connections = 1;
    auto pool = open_sqlite_pool(file, options).value();
    auto held = pool->acquire();
    ASSERT_TRUE(held.ok());
    auto waiter = std::async(std::launch::async, [&] { return pool->acquire().ok(); });
    held.value().give_back();
    EXPECT_TRUE(waiter.get());
}

// --- The registry lock -------------------------------------------------------------------

TEST(FifoRwLock, ReadersThatArriveAfterAWaitingWriterWaitBehindIt) {
    FifoRwLock lock;
    lock.lock_shared();
    std::atomic<int> step{0};
    std::atomic<int> writer_saw{-1};
    std::thread writer([&] {
        lock.lock();
        writer_saw = step.load();
        step = 2;
        lock.unlock();
    });
    wait_for([&] { return lock.waiting() == 1; });
    std::atomic<int> reader_saw{-1};
    std::thread reader([&] {
        lock.lock_shared();
        reader_saw = step.load();
        lock.unlock_shared();
    });
    wait_for([&] { return lock.waiting() == 2; });
    step = 1;
    lock.unlock_shared();
    writer.join();
    reader.join();
    EXPECT_EQ(writer_saw, 1);
    EXPECT_EQ(reader_saw, 2);  // the late reader entered only after the writer

    // Readers enter together.
    lock.lock_shared();
    std::thread other([&] {
        lock.lock_shared();
        lock.unlock_shared();
    });
    other.join();
    lock.unlock_shared();
}

// --- The plug-in -------------------------------------------------------------------------

TEST(SqlPlugin, CommandsAnswerThroughTheBridgeWithTheirColumnOrder) {
    test_support::TempHome home;
    register_plugin();
    auto invoke = [](const std::string& command, bridge::Json args) {
        std::promise<Result<bridge::Json>> answer;
        bridge::invoke(bridge::Invocation{command, std::move(args), {"main", true}},
                       [&](Result<bridge::Json> r) { answer.set_value(std::move(r)); });
        return answer.get_future().get();
    };
    auto loaded = invoke("plugin:sql|load", {{"db", "sqlite:plugin.db"}});
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(bridge::json_text_of(loaded.value()), std::optional<std::string_view>("\"sqlite:plugin.db\""));

    auto selected = invoke("plugin:sql|select", {{"db", "sqlite:plugin.db"}, {"query", "SELECT 1 AS z, 'a' AS a"}, {"values", bridge::Json::array()}});
    ASSERT_TRUE(selected.ok()) << selected.error();
    EXPECT_EQ(bridge::json_text_of(selected.value()), std::optional<std::string_view>(R"([{"z":1,"a":"a"}])"));

    auto missing = invoke("plugin:sql|execute", {{"db", "x"}, {"query", "SELECT 1"}, {"values", bridge::Json::array()}});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "database x not loaded");

    close_all();
    auto closed = invoke("plugin:sql|select", {{"db", "sqlite:plugin.db"}, {"query", "SELECT 1"}, {"values", bridge::Json::array()}});
    ASSERT_FALSE(closed.ok());
    EXPECT_EQ(closed.error(), "attempted to acquire a connection on a closed pool");
}

}  // namespace
