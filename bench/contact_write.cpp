// The contact book of a 300-pupil school written through the contact writer: the 600 guardians
// as "contact_upsert" requests, then 60 "guardians_reconcile" requests joining planted duplicate
// records (each linked to its pupil, named by a contact group), every request built as the
// interface builds it and sent one by one through the command path (router, command table,
// blocking pool, the receipted writer). The peer is the sqlite3 tool running the same
// statements in one transaction on a copy of the same database, in the same run. Prints the
// ratio (target <= 4x) and the 95th percentile of one write (target <= 30 ms).
//   bench_contact_write SCHOOL_DB   (a database with the interface's schema)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/router.hpp"
#include "db/sqlite.hpp"
#include "operation_contract/write_request.hpp"
#include "register/contact_write/guardian.hpp"
#include "register/contact_write/rows.hpp"
#include "spaces/registry.hpp"
#include "writer_bench.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace vantrel;

namespace {

// 300 pupils give 600 guardians, two per pupil (see email_of).
constexpr int kPupils = 300;
// Sixty guardians get a planted duplicate, so 60 reconcile requests follow the 600 upserts.
constexpr int kDuplicates = 60;
constexpr double kRatioTarget = 4.0;
constexpr double kP95Target = 30.0;

// Every failure in this file ends the run through the shared bench helper.
[[noreturn]] void fail(const std::string& why) { bench::fail("bench_contact_write", why); }

// Opens a fresh read-write connection for each call, so each script runs on its own connection and
// changes are committed when it returns.
void exec(const fs::path& db, const std::string& sql) {
    auto conn = db::Connection::open(db, SQLITE_OPEN_READWRITE);
    if (!conn) fail(conn.error());
    if (auto done = conn.value().exec(sql); !done) fail(done.error());
}

// Returns the first column of the first row as text; a query that yields no row aborts the run
// instead of returning an empty string.
std::string scalar(const fs::path& db, const std::string& sql) {
    auto conn = db::Connection::open(db, SQLITE_OPEN_READONLY);
    if (!conn) fail(conn.error());
    auto s = conn.value().prepare(sql);
    if (!s || !s.value().step().value_or(false)) fail("lecture : " + sql);
    return std::string(s.value().column_text(0));
}

std::string email_of(int i) { return (i % 2 ? "pere" : "mere") + std::to_string(i / 2) + "@exemple.fr"; }

// The payload is serialised once, and that same text is both sent as payloadJson and hashed with
// the expected database path and the kind, so the hash covers exactly the bytes the writer
// receives. The operation id also serves as intent and generation.
json request(const std::string& kind, const json& payload, const std::string& op, const std::string& object,
             const std::string& expected, const std::string& school) {
    const std::string text = payload.dump();
    return {{"kind", kind},
            {"payloadJson", text},
            {"requestHash", operation_contract::length_framed_request_hash(expected, kind, text)},
            {"operationId", op},
            {"operationContext",
             {{"intentId", op}, {"schoolId", school}, {"accountId", nullptr}, {"objectId", object},
              {"generation", op}, {"ownerId", "contacts"}, {"step", "local.commit"}, {"targetId", nullptr}}}};
}

// Adds one receipt insert per request for the peer, with a 64-character hash and a 1400-character
// body drawn from randomblob, so the peer also pays a receipt write per request.
std::string receipt_row(const std::string& op, const std::string& kind) {
    return "INSERT INTO contact_write_receipts VALUES('" + op + "',lower(hex(randomblob(32))),'" + kind +
           "','{}',lower(hex(randomblob(700))));\n";
}

// The 600 inserts with their read-back and receipts.
std::string upsert_script() {
    // The whole peer run is one transaction; IMMEDIATE takes the write lock at the start instead
    // of at the first write.
    std::string sql = "BEGIN IMMEDIATE;\n";
    for (int i = 0; i < 2 * kPupils; ++i) {
        const std::string e = email_of(i);
        // Each upsert is a case-insensitive lookup by email, the insert, and a read-back of the
        // new row through last_insert_rowid.
        sql += "SELECT id FROM contacts WHERE email='" + e + "' COLLATE NOCASE LIMIT 1;\n"
               "INSERT INTO contacts(status,email,full_name,notes,category,phone,role,structure,kind) VALUES('active','" + e +
               "','Parent " + std::to_string(i) + "',NULL,NULL,'06 00 00 00 00',NULL,NULL,'parent');\n"
               "SELECT * FROM contacts WHERE id=last_insert_rowid();\n" + receipt_row("pair-u" + std::to_string(i), "contact_upsert");
    }
    return sql + "COMMIT;\n";
}

// The transfer of each planted duplicate, with the proof's reads and the receipts.
std::string reconcile_script(const std::vector<std::pair<int64_t, int64_t>>& pairs) {
    std::string sql = "BEGIN IMMEDIATE;\n";
    // Pairs are processed in order; for each, the duplicate's links move to the kept record before
    // the duplicate row is deleted.
    for (size_t n = 0; n < pairs.size(); ++n) {
        const std::string k = std::to_string(pairs[n].first), d = std::to_string(pairs[n].second);
        // Unlinks are copied before parent links so that a pupil the kept record has unlinked is
        // not linked to it again; INSERT OR IGNORE skips links the kept record already has. The
        // kept record's now-unlinked parent links are then removed, every row naming the duplicate
        // is deleted, its contact group is rewritten to list the kept id, and the kept row is
        // updated and read back.
        sql += "SELECT * FROM contacts WHERE id=" + k + ";\nSELECT * FROM contacts WHERE id=" + d + ";\n"
               "INSERT OR IGNORE INTO student_parent_unlinked(student_id,contact_id,unlinked_at) SELECT student_id," + k +
               ",unlinked_at FROM student_parent_unlinked WHERE contact_id=" + d + ";\n"
               "INSERT OR IGNORE INTO student_parents(student_id,contact_id) SELECT student_id," + k +
               " FROM student_parents WHERE contact_id=" + d +
               " AND student_id NOT IN (SELECT student_id FROM student_parent_unlinked WHERE contact_id=" + k + ");\n"
               "INSERT OR IGNORE INTO doc_links(document_id,target_type,target_id,created_at) SELECT document_id,'contact'," + k +
               ",created_at FROM doc_links WHERE target_type='contact' AND target_id=" + d + ";\n"
               "INSERT OR IGNORE INTO journal_links(entry_id,target_type,target_id,created_at) SELECT entry_id,'contact'," + k +
               ",created_at FROM journal_links WHERE target_type='contact' AND target_id=" + d + ";\n"
               "INSERT OR IGNORE INTO doc_tag_targets(tag_id,target_type,target_id,created_at) SELECT tag_id,'contact'," + k +
               ",created_at FROM doc_tag_targets WHERE target_type='contact' AND target_id=" + d + ";\n"
               "UPDATE rpe_members SET contact_id=" + k + " WHERE contact_id=" + d + ";\n"
               "DELETE FROM student_parents WHERE contact_id=" + k +
               " AND student_id IN (SELECT student_id FROM student_parent_unlinked WHERE contact_id=" + k + ");\n"
               "DELETE FROM student_parents WHERE contact_id=" + d + ";\nDELETE FROM student_parent_unlinked WHERE contact_id=" + d + ";\n"
               "DELETE FROM doc_links WHERE target_type='contact' AND target_id=" + d + ";\n"
               "DELETE FROM journal_links WHERE target_type='contact' AND target_id=" + d + ";\n"
               "DELETE FROM doc_tag_targets WHERE target_type='contact' AND target_id=" + d + ";\n"
               "UPDATE settings SET value='{\"members\":[" + k + "]}',updated_at=datetime('now') WHERE key='contact_group:" + d + "';\n"
               "DELETE FROM contacts WHERE id=" + d + ";\n"
               "UPDATE contacts SET status='active',phone_home='01 00 00 00 00',updated_at=datetime('now') WHERE id=" + k + ";\n"
               "SELECT * FROM contacts WHERE id=" + k + ";\n" + receipt_row("pair-r" + std::to_string(n), "guardians_reconcile");
    }
    return sql + "COMMIT;\n";
}

// Reads a contact through the writer's own row image function, for sending as the expected state
// of each side of a merge; a missing row aborts.
json image(const fs::path& db, int64_t id) {
    auto conn = db::Connection::open(db, SQLITE_OPEN_READONLY);
    if (!conn) fail(conn.error());
    auto i = contact_write::row_image(conn.value(), id);
    if (!i || !i.value()) fail("contact absent : " + std::to_string(id));
    return *i.value();
}

struct Measure {
    double ours = 0, peer = 0;
};

// The time covers the whole invoke and is recorded before the answer is checked. Each write goes
// into the shared list used for the median and p95, and its time is added to the phase total
// passed in. An answer that is not JSON with outcome "accepted" aborts.
void send(const json& args, const std::string& what, std::vector<double>& writes, double& total) {
    const auto sent = Clock::now();
    auto answer = bench::invoke("contact_write_atomic", args);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - sent).count();
    writes.push_back(ms);
    total += ms;
    if (!answer) fail(what + " : " + answer.error());
    auto text = bridge::json_text_of(answer.value());
    if (!text || json::parse(*text)["outcome"] != "accepted") fail(what + " refusé : " + std::string(text.value_or("")));
}

}  // namespace

int main(int argc, char** argv) {
    // The single argument is a database already holding the interface's schema; it is copied,
    // never written.
    if (argc != 2) fail("usage : bench_contact_write BASE_AU_SCHEMA");
    const bench::Home home = bench::writer_home("bench_contact_write");
    const fs::path& work = home.work;
    const auto& space = home.space;
    // The database is the one of the space the writer home made, so the command path and this file
    // act on the same file.
    const fs::path db = spaces::space_dir(home.app, space).value() / "vantrel.db";
    // Leftover -wal and -shm files from an earlier run are removed so they cannot be attached to
    // the freshly copied database.
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
    fs::create_directories(db.parent_path());
    fs::copy_file(argv[1], db, fs::copy_options::overwrite_existing);
    // WAL is switched on before the pupils are inserted, in one multi-row insert of 300 rows.
    std::string pupils = "PRAGMA journal_mode=WAL; INSERT INTO students(last_name,first_name,status) VALUES('Élève0','Léa','active')";
    for (int i = 1; i < kPupils; ++i) pupils += ",('Élève" + std::to_string(i) + "','Léa','active')";
    exec(db, pupils);
    // The same path string is sent as expectedDbPath and folded into every request hash.
    const std::string expected = "sqlite:" + db.string();

    // The 600 guardians, as the contact form sends new contacts.
    fs::copy_file(db, work / "pair-upsert.db");
    // Collects each single write's time across both phases, for the median and the 95th
    // percentile.
    std::vector<double> writes;
    double upserts = 0;
    // An id of 0 with a null expected state marks a new contact; empty strings stand for fields
    // the form leaves blank.
    for (int i = 0; i < 2 * kPupils; ++i) {
        json values = {{"email", email_of(i)}, {"full_name", "Parent " + std::to_string(i)}, {"phone", "06 00 00 00 00"},
                       {"role", ""}, {"structure", ""}, {"kind", "parent"}, {"category", ""}, {"notes", ""}};
        json payload = {{"id", 0}, {"expected", nullptr}, {"values", values}};
        send({{"expectedDbPath", expected},
              {"request", request("contact_upsert", payload, "u-" + std::to_string(i), "contacts:contact:new", expected, space.id)}},
             "contact " + std::to_string(i), writes, upserts);
    }
    // The peer script runs on pair-upsert.db, copied before any upsert, so both sides insert into
    // the same starting state.
    std::ofstream(work / "upsert.sql") << upsert_script();
    const double upsert_peer = bench::time_sqlite3("bench_contact_write", work / "pair-upsert.db", work / "upsert.sql");

    // Planted duplicates: a struck-off second record of 60 guardians, both linked to the pupil,
    // the duplicate named by a group; names as an import writes them.
    std::string plant = "BEGIN;";
    // The duplicates are planted on the live database only; the peer's copy is taken afterwards so
    // both sides start the merges from the same state.
    for (int n = 0; n < kDuplicates; ++n) {
        // For n = 0 contact 1 goes with pupil 1; for n = 59 contact 119 with pupil 60. The kept
        // record is renamed and the duplicate gets lower-case and upper-case forms of the same
        // names. In the settings insert last_insert_rowid() is still the duplicate's id; after it,
        // last_insert_rowid() names the settings row, hence max(id) for the second parent link.
        const std::string k = std::to_string(2 * n + 1), pupil = std::to_string(n + 1);
        plant += "UPDATE contacts SET first_name='Prénom" + k + "',last_name='Nom" + k + "' WHERE id=" + k + ";"
                 "INSERT INTO contacts(first_name,last_name,kind,status,phone_home) VALUES('prénom" + k + "','NOM" + k +
                 "','parent','radiated','01 00 00 00 00');"
                 "INSERT INTO settings(key,value) VALUES('contact_group:'||last_insert_rowid(),'{\"members\":['||last_insert_rowid()||']}');"
                 "INSERT INTO student_parents(student_id,contact_id) VALUES(" + pupil + "," + k + "),(" + pupil + ",(SELECT max(id) FROM contacts));";
    }
    exec(db, plant + "COMMIT;");
    std::vector<std::pair<int64_t, int64_t>> pairs;
    // The duplicates are taken to hold consecutive ids from the smallest radiated one: if it is
    // 601, the pairs are (1, 601), (3, 602), … (119, 660).
    const int64_t first_duplicate = std::stoll(scalar(db, "SELECT min(id) FROM contacts WHERE status='radiated'"));
    for (int n = 0; n < kDuplicates; ++n) pairs.emplace_back(2 * n + 1, first_duplicate + n);
    // The writer's kept connections hold the log open: the copy is taken through SQLite.
    exec(db, "VACUUM INTO '" + (work / "pair-reconcile.db").string() + "'");
    // The copy is set to WAL, the mode set on the live database at the start, so the peer writes
    // under the same journal mode.
    exec(work / "pair-reconcile.db", "PRAGMA journal_mode=WAL");

    double reconciles = 0;
    for (size_t n = 0; n < pairs.size(); ++n) {
        const auto [keep, drop] = pairs[n];
        // Both images are read just before each request, so they reflect the merges already done.
        const json k = image(db, keep), d = image(db, drop);
        json merged = json::object();
        // The merged values are the field and value pairs the guardian merge rule produces from
        // the two images.
        for (const auto& [field, value] : contact_write::guardian_values(k, d)) merged[field] = value;
        // The proof "child" matches the planting, where both records are linked to the same pupil.
        json payload = {{"keep_id", keep}, {"drop_id", drop}, {"keep_expected", k}, {"drop_expected", d}, {"merged", merged}, {"proof", "child"}};
        const std::string object = "contacts:reconcile:" + std::to_string(keep) + ":" + std::to_string(drop);
        send({{"expectedDbPath", expected},
              {"request", request("guardians_reconcile", payload, "r-" + std::to_string(n), object, expected, space.id)}},
             "fusion " + std::to_string(n), writes, reconciles);
    }
    std::ofstream(work / "reconcile.sql") << reconcile_script(pairs);
    const double reconcile_peer = bench::time_sqlite3("bench_contact_write", work / "pair-reconcile.db", work / "reconcile.sql");
    // Each side must be back to 600 contacts: 600 upserted plus 60 planted minus the 60 duplicates
    // merged away.
    if (scalar(db, "SELECT count(*) FROM contacts") != std::to_string(2 * kPupils) ||
        scalar(work / "pair-reconcile.db", "SELECT count(*) FROM contacts") != std::to_string(2 * kPupils))
        fail("les fusions n'ont pas toutes eu lieu : " + scalar(db, "SELECT count(*) FROM contacts") + " contacts, " +
             scalar(work / "pair-reconcile.db", "SELECT count(*) FROM contacts") + " pour le pair");

    std::sort(writes.begin(), writes.end());
    // With 660 writes the index is 660 × 0.95 = 627, the 628th fastest write.
    const double p95 = writes[static_cast<size_t>(writes.size() * 0.95)];
    // The ratio compares the sums of both phases, not each phase on its own.
    const double ratio = (upserts + reconciles) / (upsert_peer + reconcile_peer);
    std::printf("contact_write_atomic, %d new guardians: %.0f ms, sqlite3 %.0f ms; %d reconciled duplicates: %.0f ms, "
                "sqlite3 %.0f ms; ratio %.2fx (target <= %.0fx) %s\n",
                2 * kPupils, upserts, upsert_peer, kDuplicates, reconciles, reconcile_peer, ratio, kRatioTarget,
                ratio <= kRatioTarget ? "ok" : "OVER TARGET");
    std::printf("one write: median %.2f ms, p95 %.2f ms (target <= %.0f ms) %s\n", writes[writes.size() / 2], p95, kP95Target,
                p95 <= kP95Target ? "ok" : "OVER TARGET");
    // The error_code overload keeps a failed cleanup from throwing after the results are printed.
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
