// The MySQL kind of the SQL channel against a real MariaDB server started for this suite:
// addresses, creation of a missing database, decoding by declared type, the unsigned insert
// id, the closed pool, and passwords kept out of every text.
#include <gtest/gtest.h>

#include <memory>

#include "sql_channel/address.hpp"
#include "sql_channel/commands.hpp"
#include "sql_channel/mysql.hpp"
#include "support/peers/peer_process.hpp"
#include "support/planted_secrets.hpp"
#include "support/sql_channel_client.hpp"
#include "support/temp_home.hpp"

using namespace vantrel;
using namespace vantrel::sql_channel;
namespace fs = std::filesystem;

namespace {

class MysqlKind : public ::testing::Test, public test_support::SqlChannelClient {
protected:
    static void SetUpTestSuite() {
        work_ = new test_support::TempHome();
        server_ = new test_support::MariaDb(work_->home() / "mariadb");
    }
    static void TearDownTestSuite() {
        delete server_;
        delete work_;
        server_ = nullptr;
        work_ = nullptr;
    }
    void TearDown() override { close_every_pool(registry); }

    static std::string address(const std::string& database, const std::string& userinfo = "root") {
        return "mysql://" + userinfo + "@127.0.0.1:" + std::to_string(server_->port()) + "/" + database;
    }

    OJson exec(const std::string& db, const std::string& query, OJson values = OJson::array()) {
        return ok("execute", {{"db", db}, {"query", query}, {"values", values}});
    }
    OJson rows(const std::string& db, const std::string& query, OJson values = OJson::array()) {
        return ok("select", {{"db", db}, {"query", query}, {"values", values}});
    }

    static test_support::TempHome* work_;
    static test_support::MariaDb* server_;
};

test_support::TempHome* MysqlKind::work_ = nullptr;
test_support::MariaDb* MysqlKind::server_ = nullptr;

TEST_F(MysqlKind, LoadCreatesAMissingDatabaseAndTheRowsComeBackByDeclaredType) {
    const std::string db = address("ecole_types");
    EXPECT_EQ(ok("load", {{"db", db}}), OJson(db));
    const std::string root = address("mysql");
    ok("load", {{"db", root}});
    EXPECT_EQ(rows(root, "SELECT COUNT(*) AS n FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = ?", {"ecole_types"}),
              OJson::parse(R"([{"n":1}])"));

    exec(db,
         "CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY, label VARCHAR(40), ok BOOLEAN, at DATETIME, body MEDIUMTEXT, "
         "nothing INT, day DATE, span TIME, stamp TIMESTAMP NULL, price DECIMAL(10,3), ratio DOUBLE, single FLOAT, "
         "raw VARBINARY(8), big BIGINT UNSIGNED, tiny TINYINT, place GEOMETRY NULL)");
    EXPECT_EQ(exec(db,
                   "INSERT INTO t (label, ok, at, body, nothing, day, span, stamp, price, ratio, single, raw, big, tiny) "
                   "VALUES (?, ?, ?, ?, ?, '2024-02-29', '-26:05:09', '2024-01-05 10:00:00', 12.5, 0.25, 1.5, "
                   "UNHEX('00FF10'), 18446744073709551615, -7)",
                   {"école", 1, "2024-01-05 10:00:00", "un long texte", nullptr}),
              OJson::parse("[1,1]"));
    EXPECT_EQ(exec(db, "INSERT INTO t (label) VALUES (?)", {"second"}), OJson::parse("[1,2]"));

    const OJson row = rows(db, "SELECT id, label, ok, at, body, nothing, day, span, stamp, price, ratio, single, raw, big, tiny "
                               "FROM t WHERE id = ?", {1}).at(0);
    EXPECT_EQ(row.dump(), R"({"id":1,"label":"école","ok":true,"at":"2024-01-05 10:00:00","body":"un long texte",)"
                          R"("nothing":null,"day":"2024-02-29","span":"-26:05:09","stamp":"2024-01-05 10:00:00",)"
                          R"("price":"12.500","ratio":0.25,"single":1.5,"raw":[0,255,16],"big":18446744073709551615,)"
                          R"("tiny":-7})");
    EXPECT_EQ(rows(db, "SELECT COUNT(*) AS c FROM t"), OJson::parse(R"([{"c":2}])"));
    EXPECT_EQ(rows(db, "SELECT ok FROM t WHERE id = 2"), OJson::parse(R"([{"ok":null}])"));
    // A value longer than any seen when the buffers were sized still comes back whole.
    const std::string longer(70000, 'x');
    EXPECT_EQ(exec(db, "UPDATE t SET body = ? WHERE id = 2", {longer}), OJson::parse("[1,0]"));
    EXPECT_TRUE(rows(db, "SELECT body FROM t ORDER BY id").at(1).at("body") == OJson(longer));

    EXPECT_EQ(failure("select", {{"db", db}, {"query", "SELECT place FROM t"}, {"values", OJson::array()}}),
              "unsupported datatype: GEOMETRY");
    // A failing statement answers the server's text and leaves the pool usable.
    EXPECT_EQ(failure("execute", {{"db", db}, {"query", "INSERT INTO missing VALUES (1)"}, {"values", OJson::array()}}),
              "error returned from database: (code: 1146) Table 'ecole_types.missing' doesn't exist");
    // With diagnostics asked, a server database answers its bare rows.
    EXPECT_EQ(ok("select", {{"db", db}, {"query", "SELECT 1 AS one"}, {"values", OJson::array()}, {"diagnostics", true}}),
              OJson::parse(R"([{"one":1}])"));

    EXPECT_EQ(ok("close", {{"db", db}}), OJson(true));
    EXPECT_EQ(failure("select", {{"db", db}, {"query", "SELECT 1"}, {"values", OJson::array()}}),
              "attempted to acquire a connection on a closed pool");
}

TEST_F(MysqlKind, APercentEncodedPasswordWorksAndNoTextEverCarriesIt) {
    const std::string secret = test_support::kPlantedDatabasePassword;
    const std::string encoded = "Pl4nted%40db%2Fpass%3Aword";
    const std::string root = address("mysql");
    ok("load", {{"db", root}});
    exec(root, "CREATE USER IF NOT EXISTS 'directrice'@'127.0.0.1' IDENTIFIED BY '" + secret + "'");
    exec(root, "GRANT ALL ON *.* TO 'directrice'@'127.0.0.1'");

    const std::string db = address("ecole_secret", "directrice:" + encoded);
    EXPECT_EQ(ok("load", {{"db", db}}), OJson(db));
    EXPECT_EQ(rows(db, "SELECT CURRENT_USER() AS who, @@time_zone AS zone, @@character_set_connection AS cs"),
              OJson::parse(R"([{"who":"directrice@127.0.0.1","zone":"+00:00","cs":"utf8mb4"}])"));

    // Refused login, unknown name, an address that does not read, a statement error quoting
    // the password: never the password, plain or encoded.
    const std::vector<std::string> texts = {
        failure("load", {{"db", address("ecole_secret", "directrice:faux" + encoded)}}),
        failure("select", {{"db", address("autre", "directrice:" + encoded)}, {"query", "SELECT 1"}, {"values", OJson::array()}}),
        failure("load", {{"db", "mysql://directrice:" + secret + "@127.0.0.1:" + std::to_string(server_->port()) + "/x/y"}}),
        failure("select", {{"db", db}, {"query", "SELECT * FROM `" + secret + "`"}, {"values", OJson::array()}}),
    };
    for (const auto& text : texts) {
        EXPECT_FALSE(text.empty());
        EXPECT_EQ(text.find("Pl4nted"), std::string::npos) << "a text carries the password";
    }
    EXPECT_NE(texts[0].find("Access denied"), std::string::npos) << texts[0];
    EXPECT_NE(texts[1].find("mysql://directrice:***@127.0.0.1"), std::string::npos) << texts[1];
}

TEST_F(MysqlKind, AnUnreachableServerFailsTheLoadAndRegistersNothing) {
    const std::string db = "mysql://root:pw@127.0.0.1:1/ecole";
    const std::string text = failure("load", {{"db", db}});
    EXPECT_EQ(text.rfind("error returned from database: (code: 2002)", 0), 0u) << text;
    EXPECT_EQ(failure("select", {{"db", db}, {"query", "SELECT 1"}, {"values", OJson::array()}}),
              "database mysql://root:***@127.0.0.1:1/ecole not loaded");
}

TEST(MysqlAddressText, AddressesReadAsUrlsAndShowNoPassword) {
    struct Case {
        std::string rest;
        bool reads;
        std::string user, password, host;
        unsigned port;
        std::string database;
    };
    const std::vector<Case> cases = {
        {"//u:p@127.0.0.1/db", true, "u", "p", "127.0.0.1", 3306, "db"},
        {"//u%40x:p%2F%3A%40@h:8889/mail%20ecole", true, "u@x", "p/:@", "h", 8889, "mail ecole"},
        {"//h/db", true, "", "", "h", 3306, "db"},
        {"//u:p@[::1]:3307/db", true, "u", "p", "::1", 3307, "db"},
        {"//u:p@h:0/db", false, "", "", "", 0, ""},
        {"//u:p@h:65536/db", false, "", "", "", 0, ""},
        {"//u:p@h:/db", false, "", "", "", 0, ""},
        {"//u:p@h", false, "", "", "", 0, ""},
        {"//u:p@h/", false, "", "", "", 0, ""},
        {"//u:p@h/db?ssl=1", false, "", "", "", 0, ""},
        {"u:p@h/db", false, "", "", "", 0, ""},
        {"//u:p@/db", false, "", "", "", 0, ""},
        {"//u:p@h/d%00b", false, "", "", "", 0, ""},
    };
    for (const auto& c : cases) {
        auto parsed = parse_mysql_address(c.rest);
        ASSERT_EQ(parsed.has_value(), c.reads) << c.rest;
        if (!parsed) continue;
        EXPECT_EQ(parsed->user, c.user) << c.rest;
        EXPECT_EQ(parsed->password, c.password) << c.rest;
        EXPECT_EQ(parsed->host, c.host) << c.rest;
        EXPECT_EQ(parsed->port, c.port) << c.rest;
        EXPECT_EQ(parsed->database, c.database) << c.rest;
    }

    const std::vector<std::pair<std::string, std::string>> shown = {
        {"mysql://u:secret@h:1/db", "mysql://u:***@h:1/db"},
        {"mysql://u:se@cr/et@h/db", "mysql://u:***@h/db"},
        {"mysql://u@h/db", "mysql://u@h/db"},
        {"mysql://u:secret@h/a/b", "mysql://u:***@h/a/b"},
        {"mysql://secret-without-at/x/y", "mysql://***"},
        {"sqlite:/a:b@c", "sqlite:/a:b@c"},
    };
    for (const auto& [address, expected] : shown) EXPECT_EQ(shown_address(address), expected) << address;
}

TEST(MysqlAddressText, IdentifiersAreBackQuotedWithInnerQuotesDoubled) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"mails", "`mails`"}, {"a`b", "`a``b`"}, {"``", "``````"}, {"x\"y", "`x\"y`"}};
    for (const auto& [name, quoted] : cases) EXPECT_EQ(mysql_identifier(name), quoted) << name;
}

}  // namespace
