// The one-off migrations on real SQLite files of earlier shapes (tests/fixtures/migrations):
// what each finds to do, what it keeps, what it refuses, and that a database of the current
// schema costs nothing.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "commands/migration_absences.hpp"
#include "commands/migration_frame.hpp"
#include "commands/migration_mails_identity.hpp"
#include "commands/migration_mails_state.hpp"
#include "spaces/registry.hpp"
#include "support/invoke.hpp"
#include "support/mail_store_fixture.hpp"
#include "support/migration_crash.hpp"
#include "support/temp_home.hpp"

using namespace vantrel;
using namespace vantrel::test_support;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The form in which trigger texts are compared: "IF NOT EXISTS" dropped, white space folded,
// one final ";" dropped.
std::string normalised_trigger(std::string sql) {
    // For example, "CREATE TRIGGER IF NOT EXISTS t\n  AFTER DELETE ... END;" becomes "CREATE
    // TRIGGER t AFTER DELETE ... END". This lets a stored definition be compared with the schema's
    // source text.
    sql = std::regex_replace(sql, std::regex(R"(IF\s+NOT\s+EXISTS\s*)", std::regex::icase), "");
    sql = std::regex_replace(sql, std::regex(R"(\s+)"), " ");
    // Trims leading spaces. A string of only white space becomes empty instead of throwing on
    // npos.
    sql = std::string(sql.find_first_not_of(' ') == std::string::npos ? "" : sql.substr(sql.find_first_not_of(' ')));
    while (!sql.empty() && sql.back() == ' ') sql.pop_back();
    if (!sql.empty() && sql.back() == ';') sql.pop_back();
    return sql;
}

void run(db::Connection& conn, const std::string& sql) {
    auto ran = conn.exec(sql);
    // An ASSERT inside a helper returns only from the helper. The failure is recorded, but the
    // calling test keeps running.
    ASSERT_TRUE(ran.ok()) << ran.error() << "\n" << sql;
}

std::string definition(db::Connection& conn, const std::string& name) {
    // Reads the stored CREATE text of a table, index or trigger by name from sqlite_master.
    return text_of(conn, "SELECT sql FROM sqlite_master WHERE name='" + name + "'");
}

// Used to prove that a migration which answers false wrote nothing, down to the last byte.
std::string file_bytes(const fs::path& p) { return read_file(p); }

// A database from the fixture `script` in the temporary home, with `sql` run on it.
fs::path store_with(const TempHome& home, const std::string& script, const std::string& sql) {
    // The file sits under home() and not in a space, so it is only reached by calling a migration
    // function directly.
    const fs::path file = home.home() / "vantrel.db";
    build_database(file, {script});
    db::Connection conn = open_plain(file);
    run(conn, sql);
    return file;
}

// A migration command through the dispatcher, which must answer `expected`.
void expect_answer(const char* command, bool expected) {
    // The migration commands take no arguments. Their answer is a bool saying whether they changed
    // the database.
    auto r = invoke(command, json::object());
    ASSERT_TRUE(r.ok()) << command << ": " << r.error();
    EXPECT_EQ(r.value(), expected) << command;
}

// A space "a" whose database is the file given, for the commands run through the dispatcher.
struct Space {
    TempHome home;
    // The file that the dispatcher's commands resolve for space "a". Tests either build it or
    // leave it absent.
    fs::path db = home.app_data() / "spaces/a/vantrel.db";
    Space() {
        fs::create_directories(db.parent_path());
        EXPECT_TRUE(spaces::save(home.app_data(),
                                 spaces::Registry{1, "a", {{"a", "A", "spaces/a", "t", std::nullopt, std::nullopt}}})
                        .ok());
        commands::install();
    }
};

// The interface schema's own text of a trigger, found by its name in the schema files.
std::string interface_trigger(const std::string& name) {
    for (const auto& file : interface_schema_files()) {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        const std::string all = text.str();
        // Matches only the exact header followed by a newline, then takes everything up to and
        // including the first "END;" after it, which is why 4 is added.
        const size_t at = all.find("CREATE TRIGGER IF NOT EXISTS " + name + "\n");
        if (at == std::string::npos) continue;
        const size_t end = all.find("END;", at);
        return all.substr(at, end + 4 - at);
    }
    // An empty result means no schema file holds the trigger, which the test below rejects.
    return "";
}

}  // namespace

// --- The comment stripper ----------------------------------------------------------------

TEST(MigrationFrame, StripsLineCommentsOnly) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"a -- b\nc", "a \nc"},
        {"a -- runs to the end", "a "},
        {"x = '--not a comment' -- but this\n", "x = '--not a comment' \n"},
        {"'it''s -- kept' -- gone", "'it''s -- kept' "},
        {"a - b -c", "a - b -c"},
        {"a --\n--\nb", "a \n\nb"},
        {"/* -- block */ \"col--x\"", "/* "},
        {"a---b\nc", "a\nc"},
    };
    for (const auto& c : cases) EXPECT_EQ(migration_frame::strip_sql_comments(c.in), c.out) << c.in;
}

// --- The absences ------------------------------------------------------------------------

TEST(MigrationAbsences, RebuildDefinitions) {
    using migration_absences::absences_rebuild_ddl;
    struct Case {
        std::string stored, expected;
    } cases[] = {
        {"CREATE TABLE mail_absences (id INTEGER PRIMARY KEY, mail_id INTEGER UNIQUE REFERENCES mails(internal_id) ON "
         "DELETE CASCADE, x TEXT)",
         "CREATE TABLE mail_absences_rebuild (id INTEGER PRIMARY KEY, mail_id INTEGER  REFERENCES mails(internal_id) "
         "ON "
         "DELETE SET NULL, x TEXT)"},
        {"CREATE TABLE IF NOT EXISTS mail_absences (mail_id INTEGER unique, -- mail_id unique\n x TEXT)",
         "CREATE TABLE mail_absences_rebuild (mail_id INTEGER , \n x TEXT)"},
        {"CREATE TABLE mail_absences (id, mail_id INTEGER REFERENCES mails(internal_id) ON\n  DELETE   CASCADE)",
         "CREATE TABLE mail_absences_rebuild (id, mail_id INTEGER REFERENCES mails(internal_id) ON DELETE SET NULL)"},
        {"CREATE TABLE mail_absences", "rebuild mail_absences: DDL sans liste de colonnes"},
        {"CREATE VIEW mail_absences AS SELECT (1)",
         "rebuild mail_absences: DDL inattendu, pas un CREATE TABLE (CREATE "
         "VIEW mail_absences AS SELECT)"},
        {"CREATE TABLE mail_absences (id, student TEXT)", "rebuild mail_absences: colonne mail_id introuvable"},
        {"CREATE TABLE mail_absences (id, mail_id INTEGER, UNIQUE (mail_id))",
         "rebuild mail_absences: mail_id ne porte pas de UNIQUE"},
    };
    for (const auto& c : cases) {
        // The rebuild renames the table to mail_absences_rebuild and drops IF NOT EXISTS. It
        // removes an inline UNIQUE on mail_id, leaving a double space, and turns ON DELETE CASCADE
        // into SET NULL even across line breaks. It strips line comments. A table-level UNIQUE
        // (mail_id) is refused rather than rewritten.
        auto r = absences_rebuild_ddl(c.stored);
        EXPECT_EQ(r.ok() ? r.value() : r.error(), c.expected) << c.stored;
    }
}

TEST(MigrationAbsences, TheCascadeTriggerIsTheInterfaceSchemasOwn) {
    const std::string schema = interface_trigger("trg_mails_cascade_absences");
    ASSERT_FALSE(schema.empty()) << "trigger not found in the interface schema";
    // The trigger the migration installs must be the schema's trigger once both are normalised, so
    // the two cannot drift apart unnoticed.
    EXPECT_EQ(normalised_trigger(std::string(migration_absences::kCascadeTrigger)), normalised_trigger(schema));
}

TEST(MigrationAbsences, AnOldTableLosesItsUniqueAndKeepsEverythingElse) {
    Space s;
    build_database(s.db, {"old_mail_store.sql"});
    db::Connection conn = open_plain(s.db);
    run(conn,
        "INSERT INTO mails (internal_id, provider, origin_mailbox, origin_uid, received_at) VALUES "
        "(1, 'imap', 'INBOX', '1', 't'), (2, 'imap', 'INBOX', '2', 't');"
        "INSERT INTO students (id, last_name) VALUES (1, 'Martin');"
        "INSERT INTO mail_absences (id, mail_id, student_name, start_date, student_id) VALUES "
        "(5, 1, 'Léa', '2024-03-01', 1), (9, 2, 'Tom', '2024-03-02', NULL);");
    // The fixture must still reject a second absence for mail 1; otherwise this test would prove
    // nothing.
    auto duplicate = conn.exec("INSERT INTO mail_absences (mail_id, student_name) VALUES (1, 'Zoé')");
    ASSERT_FALSE(duplicate.ok()) << "the fixture has the old UNIQUE";
    // These snapshots cover the rows, the columns, the table's own indexes and triggers, and two
    // triggers outside the table. The migration must carry all of them over unchanged.
    const auto absences_before = rows(conn, "SELECT * FROM mail_absences ORDER BY id");
    const auto columns_before = rows(conn, "SELECT name, type FROM pragma_table_info('mail_absences')");
    const auto own_before = rows(conn,
                                 "SELECT type, name, sql FROM sqlite_master WHERE tbl_name='mail_absences' AND sql "
                                 "IS NOT NULL AND type <> 'table' ORDER BY name");
    const std::string students_trigger = definition(conn, "trg_students_cascade_absences");
    const std::string attachments_trigger = definition(conn, "trg_mails_cascade_attachments");

    expect_answer("migrate_absences_drop_mail_unique", true);

    db::Connection after = open_plain(s.db);
    EXPECT_EQ(rows(after, "SELECT * FROM mail_absences ORDER BY id"), absences_before);
    EXPECT_EQ(rows(after, "SELECT name, type FROM pragma_table_info('mail_absences')"), columns_before);
    EXPECT_EQ(rows(after,
                   "SELECT type, name, sql FROM sqlite_master WHERE tbl_name='mail_absences' AND sql IS NOT NULL "
                   "AND type <> 'table' ORDER BY name"),
              own_before);
    EXPECT_EQ(definition(after, "trg_students_cascade_absences"), students_trigger);
    // This trigger is on mails but concerns attachments, so the migration must leave it untouched.
    EXPECT_EQ(definition(after, "trg_mails_cascade_attachments"), attachments_trigger) << "not an outside trigger";
    EXPECT_EQ(normalised_trigger(definition(after, "trg_mails_cascade_absences")),
              normalised_trigger(std::string(migration_absences::kCascadeTrigger)));
    const std::string table = definition(after, "mail_absences");
    // The double space is where UNIQUE was removed from the column definition.
    EXPECT_NE(table.find("mail_id INTEGER  REFERENCES mails(internal_id) ON DELETE SET NULL"), std::string::npos)
        << table;
    EXPECT_EQ(text_of(after, "PRAGMA integrity_check"), "ok");

    // Two absences for one mail (brothers and sisters), and they outlive it.
    run(after, "INSERT INTO mail_absences (mail_id, student_name) VALUES (1, 'Zoé')");
    run(after, "PRAGMA foreign_keys = ON; DELETE FROM mails WHERE internal_id = 1;");
    EXPECT_EQ(rows(after, "SELECT id, mail_id FROM mail_absences WHERE student_name IN ('Léa', 'Zoé') ORDER BY id"),
              (std::vector<std::string>{"5|∅", "10|∅"}));
    EXPECT_TRUE(rows(after, "PRAGMA foreign_key_check").empty());

    // A second run finds nothing left to do.
    expect_answer("migrate_absences_drop_mail_unique", false);
}

TEST(MigrationAbsences, WhatCountsAsNeeded) {
    TempHome home;
    struct Case {
        const char* what;
        std::vector<std::string> statements;  // on top of the nullable-key store
        bool changed;
    } cases[] = {
        {"UNIQUE already gone, CASCADE and the deleting trigger left", {}, true},
        {"only the trigger still deletes",
         {"DROP TABLE mail_absences",
          "CREATE TABLE mail_absences (id INTEGER PRIMARY KEY, mail_id INTEGER REFERENCES "
          "mails(internal_id) ON DELETE SET NULL)"},
         true},
        {"a comment saying mail_id unique",
         {"DROP TABLE mail_absences", "DROP TRIGGER trg_mails_cascade_absences",
          "CREATE TABLE mail_absences (id INTEGER PRIMARY KEY, -- mail_id unique, once\n"
          "  mail_id INTEGER REFERENCES mails(internal_id) ON DELETE SET NULL)"},
         false},
        {"a separate UNIQUE clause",
         {"DROP TABLE mail_absences", "DROP TRIGGER trg_mails_cascade_absences",
          "CREATE TABLE mail_absences (id INTEGER PRIMARY KEY, mail_id INTEGER, UNIQUE (mail_id))"},
         false},
        {"no absence table", {"DROP TABLE mail_absences", "DROP TRIGGER trg_mails_cascade_absences"}, false},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path file = home.home() / ("case" + std::to_string(n++) + ".db");
        // Each case starts from the nullable-key fixture, where UNIQUE is already gone. The
        // statements then reshape the table or trigger as that case describes.
        build_database(file, {"nullable_key_mail_store.sql"});
        {
            db::Connection conn = open_plain(file);
            for (const auto& sql : c.statements) run(conn, sql);
            run(conn,
                "INSERT INTO mails (internal_id, provider, origin_mailbox, origin_uid, received_at) VALUES (1, 'imap', "
                "'INBOX', '1', 't')");
            // An absence is inserted only when the table still exists, so the empty-table path is
            // not the only one tested.
            if (scalar(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'mail_absences'"))
                run(conn, "INSERT INTO mail_absences (id, mail_id) VALUES (3, 1)");
        }
        const std::string before = file_bytes(file);
        auto r = migration_absences::run_absences_drop_mail_unique(file);
        ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
        EXPECT_EQ(r.value(), c.changed) << c.what;
        db::Connection conn = open_plain(file);
        // A CASCADE or a deleting trigger is enough to need the migration. A comment mentioning
        // "mail_id unique" or a separate UNIQUE clause is not. When nothing is needed, the file
        // must keep its bytes.
        if (c.changed) {
            EXPECT_EQ(normalised_trigger(definition(conn, "trg_mails_cascade_absences")),
                      normalised_trigger(std::string(migration_absences::kCascadeTrigger)))
                << c.what;
            EXPECT_EQ(definition(conn, "mail_absences").find("CASCADE"), std::string::npos) << c.what;
            EXPECT_EQ(definition(conn, "mail_absences").find("--"), std::string::npos) << c.what;
        } else {
            EXPECT_EQ(file_bytes(file), before) << c.what;
        }
    }
}

namespace {

// Returns its argument unchanged, or NULL for NULL. It exists only so that an index can depend on
// a function that some connections lack.
void fold_name(sqlite3_context* ctx, int, sqlite3_value** argv) {
    const unsigned char* text = sqlite3_value_text(argv[0]);
    if (!text) return sqlite3_result_null(ctx);
    sqlite3_result_text(ctx, reinterpret_cast<const char*>(text), -1, SQLITE_TRANSIENT);
}

int register_fold_name(sqlite3* db, const char**, const sqlite3_api_routines*) {
    // SQLITE_DETERMINISTIC is needed because SQLite only allows deterministic functions in index
    // expressions.
    return sqlite3_create_function(db, "fold_name", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, fold_name, nullptr,
                                   nullptr);
}

// Every connection opened meanwhile knows fold_name().
struct FoldNameEverywhere {
    // As an auto-extension, the function is registered on every connection opened while this
    // object lives. The destructor cancels it, so later connections lack the function.
    FoldNameEverywhere() { sqlite3_auto_extension(reinterpret_cast<void (*)()>(register_fold_name)); }
    ~FoldNameEverywhere() { sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(register_fold_name)); }
};

}  // namespace

// An index on a function that this run of the program lacks cannot be re-created: nothing of
// the attempt remains, and the run that has the function succeeds.
TEST(MigrationAbsences, AFailedRestoreLeavesTheDatabaseAsItWas) {
    TempHome home;
    const fs::path file = home.home() / "vantrel.db";
    {
        // The index is created while fold_name is known. The checkpoint moves the WAL into the
        // main file before the scope ends.
        FoldNameEverywhere fold;
        build_database(file, {"old_mail_store.sql"});
        db::Connection conn = open_plain(file);
        run(conn,
            "INSERT INTO mails (internal_id, provider, origin_mailbox, origin_uid, received_at) VALUES (1, 'imap', "
            "'INBOX', '1', 't'); INSERT INTO mail_absences (mail_id, student_name) VALUES (1, 'Léa');"
            "CREATE INDEX idx_absence_fold ON mail_absences(fold_name(student_name));"
            "PRAGMA wal_checkpoint(TRUNCATE);");
    }
    db::Connection conn = open_plain(file);
    const auto schema_before = rows(conn, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name");
    // Without fold_name, the migration fails when it re-creates the index. The schema and the row,
    // read through a connection opened beforehand, must be as they were.
    auto failed = migration_absences::run_absences_drop_mail_unique(file);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(),
              "restore idx_absence_fold: error returned from database: (code: 1) no such function: fold_name");
    EXPECT_EQ(rows(conn, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY name"), schema_before);
    EXPECT_EQ(rows(conn, "SELECT mail_id, student_name FROM mail_absences"), std::vector<std::string>{"1|Léa"});

    // With the function registered again, the same file migrates and the index is back.
    FoldNameEverywhere fold;
    auto retried = migration_absences::run_absences_drop_mail_unique(file);
    ASSERT_TRUE(retried.ok()) << retried.error();
    EXPECT_TRUE(retried.value());
    db::Connection after = open_plain(file);
    EXPECT_NE(definition(after, "idx_absence_fold"), "");
}

// --- The identity key ----------------------------------------------------------------------

namespace {

// The old store with one group of rows per case of the survivor rule.
void old_store_with_cases(const fs::path& file) {
    build_database(file, {"old_mail_store.sql"});
    db::Connection conn = open_plain(file);
    // Mails are grouped by origin_mailbox, one group per case of the survivor rule. A has a
    // duplicate message-id with spaces, where only 1 has a body. G has an attachment on 14. In B
    // both have bodies and 3 is in the outbox. C has a blank body in another folder. D has no
    // message-id. E has filings. F has journal links.
    run(conn, R"(
INSERT INTO mails (internal_id, provider, origin_account_email, origin_mailbox, origin_uid, origin_uidvalidity,
                   origin_message_id, folder, subject, received_at, body_text) VALUES
  (1,  'imap', 'dir@ecole.fr', 'A', '10', 3, '<a@x>', 'A', 'Sortie', 't', 'Bonjour, la sortie au musée'),
  (2,  'imap', 'dir@ecole.fr', 'A', '12', 3, ' <a@x> ', 'A', 'Sortie', 't', NULL),
  (13, 'imap', 'dir@ecole.fr', 'G', '10', 3, '<g@x>', 'G', 'Photos', 't', 'Les photos de classe'),
  (14, 'imap', 'dir@ecole.fr', 'G', '12', 3, '<g@x>', 'G', 'Photos', 't', NULL),
  (3,  'imap', 'dir@ecole.fr', 'B', '20', 3, '<b@x>', 'B', 'Cantine', 't', 'Menu de la cantine'),
  (4,  'imap', 'dir@ecole.fr', 'B', '21', 3, '<b@x>', 'B', 'Cantine', 't', 'Menu de la cantine'),
  (5,  'imap', 'dir@ecole.fr', 'C', '30', 3, '<c@x>', 'C', 'Piscine', 't', 'Horaires de piscine'),
  (6,  'imap', 'dir@ecole.fr', 'C', '31', 3, '<c@x>', 'Archives', 'Piscine', 't', '   '),
  (7,  'imap', 'dir@ecole.fr', 'D', '42', 7, NULL, 'D', 'Sans identifiant', 't', NULL),
  (8,  'imap', NULL, 'D', '42', NULL, '', 'D', 'Sans validité', 't', NULL),
  (9,  'imap', 'dir@ecole.fr', 'E', '50', 3, '<e@x>', 'E', 'Bulletin', 't', 'Le bulletin'),
  (10, 'imap', 'dir@ecole.fr', 'E', '51', 3, '<e@x>', 'E', 'Bulletin', 't', NULL),
  (11, 'imap', 'dir@ecole.fr', 'F', '60', 3, '<f@x>', 'F', 'Conseil', 't', 'Conseil d''école'),
  (12, 'imap', 'dir@ecole.fr', 'F', '61', 3, '<f@x>', 'F', 'Conseil', 't', NULL);
INSERT INTO attachments (id, mail_id, filename, storage_path) VALUES (1, 14, 'photos.zip', 'a/1');
INSERT INTO mail_absences (id, mail_id, student_name) VALUES (1, 2, 'Léa');
INSERT INTO imap_outbox (id, mail_internal_id, action) VALUES (1, 3, 'move');
INSERT INTO tasks (id, title, linked_mail_id) VALUES (1, 'Répondre', 12), (2, 'Libre', NULL);
INSERT INTO events (id, title, linked_mail_id) VALUES (1, 'Sortie', 2);
INSERT INTO send_bounces (id, recipient, sent_mail_id, bounce_mail_id) VALUES (1, 'p@x', 10, 12);
INSERT INTO attachment_filings (mail_id, filename, size_bytes, document_path) VALUES
  (9, 'bulletin.pdf', 100, 'D/1'), (10, 'bulletin.pdf', 100, 'D/2'), (10, 'annexe.pdf', 5, 'D/3');
INSERT INTO direction_journal (id, title) VALUES (1, 'Conseil');
INSERT INTO journal_links (id, entry_id, target_type, target_id) VALUES
  (1, 1, 'mail', 11), (2, 1, 'mail', 12), (3, 1, 'task', 12);
)");
}

}  // namespace

TEST(MigrationMailsIdentity, TheCasesOfTheSurvivorRule) {
    Space s;
    old_store_with_cases(s.db);
    expect_answer("migrate_mails_to_identity_key", true);
    db::Connection conn = open_plain(s.db);

    struct Check {
        const char* what;
        std::string query;
        std::vector<std::string> expected;
    } checks[] = {
        {"UIDs 10 and 12: the one with a body survives",
         "SELECT internal_id, identity_key FROM mails WHERE origin_mailbox='A'",
         {"1|<a@x>"}},
        {"and takes the children",
         "SELECT 'abs', mail_id FROM mail_absences UNION ALL SELECT 'evt', linked_mail_id FROM events",
         {"abs|1", "evt|1"}},
        {"an attachment is content too: the higher UID then wins",
         "SELECT m.internal_id, a.mail_id FROM mails m JOIN attachments a ON a.mail_id = m.internal_id WHERE "
         "origin_mailbox='G'",
         {"14|14"}},
        {"both with content: the queued one survives", "SELECT internal_id FROM mails WHERE origin_mailbox='B'", {"3"}},
        {"the local move is kept", "SELECT internal_id, folder FROM mails WHERE origin_mailbox='C'", {"5|Archives"}},
        {"keys from the coordinates",
         "SELECT internal_id, identity_key FROM mails WHERE origin_mailbox='D' ORDER BY 1",
         {"7|syn:7:42", "8|syn::42"}},
        {"filings de-duplicated onto the survivor",
         "SELECT mail_id, filename, document_path FROM attachment_filings ORDER BY filename",
         {"9|annexe.pdf|D/3", "9|bulletin.pdf|D/1"}},
        {"journal links de-duplicated, other targets untouched",
         "SELECT id, target_type, target_id FROM journal_links ORDER BY id",
         {"1|mail|11", "3|task|12"}},
        {"tasks and bounces repointed",
         "SELECT * FROM (SELECT linked_mail_id FROM tasks ORDER BY id) UNION ALL SELECT "
         "sent_mail_id || '/' || bounce_mail_id FROM send_bounces",
         {"11", "∅", "9/11"}},
        {"merged rows gone", "SELECT COUNT(*) FROM mails", {"8"}},  // of fourteen
        {"the full-text index follows", "SELECT rowid FROM mails_fts WHERE mails_fts MATCH 'musee'", {"1"}},
        {"own triggers back",
         "SELECT name FROM sqlite_master WHERE type='trigger' AND tbl_name='mails' ORDER BY name",
         {"mails_ad", "mails_ai", "mails_au", "trg_mails_cascade_absences", "trg_mails_cascade_attachments"}},
        {"own indexes back",
         "SELECT name FROM sqlite_master WHERE type='index' AND tbl_name='mails' AND sql IS NOT NULL ORDER BY name",
         {"idx_folder_date", "idx_from", "idx_mails_state", "idx_origin_anchor"}},
        {"a sound file", "PRAGMA integrity_check", {"ok"}},
        {"no dangling child", "PRAGMA foreign_key_check", {}},
    };
    for (const auto& c : checks) EXPECT_EQ(rows(conn, c.query), c.expected) << c.what;
    const std::string table = definition(conn, "mails");
    // The unique key now ends with identity_key, and the old key ending in origin_uid is gone.
    EXPECT_NE(table.find("UNIQUE (provider, origin_account_email, origin_mailbox, identity_key)"), std::string::npos);
    EXPECT_NE(table.find("identity_key TEXT NOT NULL"), std::string::npos) << table;
    EXPECT_EQ(table.find("origin_uid)"), std::string::npos);

    expect_answer("migrate_mails_to_identity_key", false);
}

TEST(MigrationMailsIdentity, RefusalsLeaveTheTableAsItWas) {
    TempHome home;
    struct Case {
        const char* what;
        std::string before;  // run on the old store with its cases
        bool foreign_keys;
        std::string error;  // a regular expression
    } cases[] = {
        {"two UNIQUE words", "ALTER TABLE mails ADD COLUMN origin TEXT DEFAULT 'unique-copy'", false,
         "rebuild mails: 2 occurrences de UNIQUE dans le DDL, une seule clause de table attendue — réécriture "
         "impossible "
         "sans risque"},
        {"the drop reached the children (foreign keys left on)", "", true,
         R"(rebuild mails: comptage des enfants FK modifié par le rebuild \(avant=\[1, 1, 2, 1, 0\], après=\[0, 0, 0, 2, 1\]\) — commit refusé)"},
    };
    int n = 0;
    for (const auto& c : cases) {
        const fs::path file = home.home() / ("refus" + std::to_string(n++) + ".db");
        old_store_with_cases(file);
        db::Connection conn = open_plain(file);
        if (!c.before.empty()) run(conn, c.before);
        // The snapshots are read through a separate connection, so the refusal must leave nothing
        // visible from outside.
        const auto schema = rows(conn, "SELECT name, sql FROM sqlite_master ORDER BY name");
        const auto mails = rows(conn, "SELECT * FROM mails ORDER BY internal_id");
        db::Connection migrating = open_plain(file);
        run(migrating, c.foreign_keys ? "PRAGMA foreign_keys = ON" : "PRAGMA foreign_keys = OFF");
        auto r = migration_mails_identity::migrate_mails_identity_on(migrating);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_TRUE(std::regex_match(r.error(), std::regex(c.error))) << c.what << ": " << r.error();
        EXPECT_EQ(rows(conn, "SELECT name, sql FROM sqlite_master ORDER BY name"), schema) << c.what;
        EXPECT_EQ(rows(conn, "SELECT * FROM mails ORDER BY internal_id"), mails) << c.what;
    }
}

TEST(MigrationMailsIdentity, ANullableKeyBecomesNotNullAndItsCommentsGo) {
    TempHome home;
    const fs::path file = store_with(
        home, "nullable_key_mail_store.sql",
        "INSERT INTO mails (internal_id, provider, origin_mailbox, origin_uid, origin_uidvalidity, origin_message_id, "
        "identity_key, received_at) VALUES (1, 'imap', 'INBOX', '5', 9, '<n@x>', NULL, 't'), "
        "(2, 'imap', 'INBOX', '6', 9, '<n@x>', NULL, 't'), (3, 'imap', 'INBOX', '7', 9, NULL, 'déjà', 't')");
    // Rows 1 and 2 share a message-id and differ only in UID, so the higher one, 2, survives. Row
    // 3 keeps the key it already had.
    auto r = migration_mails_identity::run_mails_identity_migration(file);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r.value());
    db::Connection conn = open_plain(file);
    const std::string table = definition(conn, "mails");
    EXPECT_NE(table.find("identity_key TEXT NOT NULL,"), std::string::npos) << table;
    EXPECT_EQ(table.find("--"), std::string::npos) << table;
    EXPECT_EQ(rows(conn, "SELECT internal_id, identity_key FROM mails ORDER BY 1"),
              (std::vector<std::string>{"2|<n@x>", "3|déjà"}));  // alike but for the UID: the higher one
}

TEST(MigrationMailsIdentity, ACurrentStoreOnlyGetsItsMissingKeys) {
    TempHome home;
    const fs::path file = home.home() / "vantrel.db";
    build_current_database(file);
    {
        db::Connection conn = open_plain(file);
        run(conn,
            "INSERT INTO mails (internal_id, provider, origin_mailbox, origin_uid, origin_uidvalidity, "
            "identity_key, to_json, received_at) VALUES (1, 'imap', 'INBOX', '8', 4, '', '[]', 't')");
    }
    // On a current store the schema is unchanged, so the answer is false. The row inserted with
    // identity_key '' still ends with the key built from validity 4 and UID 8, and the fill is
    // reported on stderr.
    testing::internal::CaptureStderr();
    auto r = migration_mails_identity::run_mails_identity_migration(file);
    const std::string stderr_text = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(r.value());
    EXPECT_EQ(stderr_text, "[mails identity_key] 1 ligne(s) sans clé : 0 doublon(s) fusionné(s), 1 clé(s) posée(s)\n");
    db::Connection conn = open_plain(file);
    EXPECT_EQ(text_of(conn, "SELECT identity_key FROM mails"), "syn:4:8");
}

// Killed at random moments, the migration leaves the old shape with every row or the new one;
// the file is always sound and no dependent row is lost. (The 60,000-mail version of this runs
// with the benchmark.)
TEST(MigrationMailsIdentity, KilledAtRandomMomentsItLeavesOneShapeOrTheOther) {
    // The two shape counts must add up to 20, so no run ends in a third state. Any fault found is
    // listed in the failure message.
    const CrashReport report = kill_identity_migration(VANTREL_CMD, 1000, 20, 18);
    RecordProperty("old_shape", report.old_shape);
    RecordProperty("new_shape", report.new_shape);
    RecordProperty("whole_run_ms", static_cast<int>(report.whole_run_ms));
    std::string faults;
    for (const auto& f : report.faults) faults += f + "\n";
    EXPECT_TRUE(report.faults.empty()) << faults;
    EXPECT_EQ(report.old_shape + report.new_shape, 20);
}

// --- The state check ---------------------------------------------------------------------

TEST(MigrationMailsState, OldListsWidenForConnectionsAlreadyOpen) {
    TempHome home;
    struct Case {
        const char* fixture;
        std::string list;
    } cases[] = {{"old_mail_store.sql", "('todo','doing','done')"},
                 {"nullable_key_mail_store.sql", "('todo','doing','done','prioritaire')"}};
    for (const auto& c : cases) {
        const fs::path file = home.home() / (std::string(c.fixture) + ".db");
        build_database(file, {c.fixture});
        // This connection is opened before the migration and used after it. It must see the
        // widened CHECK without reopening.
        db::Connection early = open_plain(file);
        ASSERT_NE(definition(early, "mails").find("CHECK (state IN " + c.list + ")"), std::string::npos);
        auto refused = early.exec(
            "INSERT INTO mails (provider, origin_mailbox, origin_uid, received_at, state) VALUES "
            "('imap', 'INBOX', '1', 't', 'none')");
        ASSERT_FALSE(refused.ok());
        auto r = migration_mails_state::run_mails_state_check_migration(file);
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_TRUE(r.value()) << c.fixture;
        EXPECT_NE(definition(early, "mails").find("CHECK (state IN ('todo','doing','done','prioritaire','none'))"),
                  std::string::npos);
        // The state doubles as the UID, so the two inserted rows stay distinct.
        for (const char* state : {"none", "prioritaire"})
            run(early, std::string("INSERT INTO mails (provider, origin_mailbox, origin_uid, origin_uidvalidity, "
                                   "received_at, state) VALUES ('imap', 'INBOX', '") +
                           state + "', 1, 't', '" + state + "')");
        EXPECT_EQ(text_of(early, "PRAGMA integrity_check"), "ok");
        // Once widened, the list is not widened again.
        auto again = migration_mails_state::run_mails_state_check_migration(file);
        EXPECT_FALSE(again.value());
    }
}

TEST(MigrationMailsState, WithoutTheCheckWordsNothingIsDone) {
    TempHome home;
    const fs::path file =
        store_with(home, "nullable_key_mail_store.sql",
                   "PRAGMA writable_schema = ON; UPDATE sqlite_master SET sql = replace(sql, 'CHECK (state IN (', "
                   "'CHECK(state IN (') WHERE name = 'mails'; PRAGMA writable_schema = RESET; "
                   "PRAGMA wal_checkpoint(TRUNCATE);");
    const std::string before = file_bytes(file);
    auto r = migration_mails_state::run_mails_state_check_migration(file);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_FALSE(r.value());
    EXPECT_EQ(file_bytes(file), before);
}

// --- All three ---------------------------------------------------------------------------

// On a database of the current schema the three commands answer false, each after reading the
// schema: no write transaction is begun (one held elsewhere does not delay them) and the file
// keeps its bytes.
TEST(OneOffMigrations, ACurrentDatabaseCostsNothing) {
    Space s;
    build_current_database(s.db);
    const std::string before = file_bytes(s.db);
    db::Connection writer = open_plain(s.db);
    // The writer holds a write lock. Any command that began a write transaction would wait on it,
    // so an answer of false here shows each one only read the schema.
    run(writer, "BEGIN IMMEDIATE");
    for (const char* command :
         {"migrate_absences_drop_mail_unique", "migrate_mails_to_identity_key", "migrate_mails_state_check"}) {
        expect_answer(command, false);
    }
    run(writer, "ROLLBACK");
    EXPECT_EQ(file_bytes(s.db), before);
}

TEST(OneOffMigrations, ASpaceWithoutDatabaseGetsNone) {
    Space s;
    for (const char* command :
         {"migrate_absences_drop_mail_unique", "migrate_mails_to_identity_key", "migrate_mails_state_check"}) {
        expect_answer(command, false);
    }
    // Asking for migrations must not create the database file.
    EXPECT_FALSE(fs::exists(s.db));
}

// The fixtures' dangling trigger would stop a rename made with the default ALTER TABLE rules.
TEST(OneOffMigrations, TheFixturesDanglingTriggerIsReal) {
    TempHome home;
    const fs::path file = home.home() / "vantrel.db";
    build_database(file, {"old_mail_store.sql"});
    db::Connection conn = open_plain(file);
    run(conn, "CREATE TABLE scratch (x)");
    // Even renaming an unrelated table is refused, and the error names the fixture's trigger.
    // Migrations that rename tables must work around this.
    auto refused = conn.exec("ALTER TABLE scratch RENAME TO scratch2");
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().find("error in trigger trg_settings_history"), std::string::npos) << refused.error();
}
