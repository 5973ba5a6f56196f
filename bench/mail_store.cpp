// The mail store on a school of realistic size: one account of 60,000 mails with bodies, in a
// database made by the interface's schema.
//   - bulk_sync_mails of 500-envelope batches, half new mail and half known rows whose marks
//     changed (target: at most 1.5 times the peer);
//   - bulk_dedup_stale_mail_duplicates with 1 % duplicates (target: at most 1.2).
// The peer is the sqlite3 shell replaying, on a copy in the same state, the very statements
// the command ran (recorded by a trace on an identical third copy), opening included.
#include <sqlite3.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "mail/sync_bulk/dedup.hpp"
#include "mail/sync_bulk/insert.hpp"
#include "spaces/registry.hpp"
#include "support/mail_store_fixture.hpp"
#include "support/migration_crash.hpp"
#include "support/school_schema_db.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace vantrel;
using Json = nlohmann::json;

namespace {

// Rows 1 to 60,000 are generated by fill, with uids equal to their position.
constexpr int64_t kMails = 60000;
constexpr int kBatch = 500;
// Seven batches of 500 each touch distinct rows (see batch).
constexpr int kBatches = 7;
constexpr int kDedupRounds = 3;
constexpr const char* kAccount = "directeur@ecole.fr";

// --- The statements a command runs, recorded on every connection opened while asked. ---------
// A statement is reported again each time it enters one of its foreign-key actions (once per
// row a cascade touches), under its own text; it is recorded once per run, from its start to
// the end the profile event reports.
bool recording = false;
// Filled by on_statement from any traced connection; cleared before each traced run and read by
// replay afterwards.
std::vector<std::string> recorded;
// Statements currently between their start and their profile event, so a re-report of the same run
// is skipped.
std::set<void*> running;

// The profile event marks the end of a run and frees the statement to be recorded again on its
// next run. A start event records the statement's expanded text.
int on_statement(unsigned event, void*, void* stmt, void* detail) {
    if (event == SQLITE_TRACE_PROFILE) {
        running.erase(stmt);
        return 0;
    }
    const char* text = static_cast<const char*>(detail);
    if (text && text[0] == '-' && text[1] == '-') return 0;  // a trigger's body or a nested statement
    if (!running.insert(stmt).second) return 0;              // the same run, entering an action
    // The expanded text has the bound parameter values written in, so the shell can run it without
    // bindings.
    char* expanded = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(stmt));
    if (expanded) recorded.emplace_back(expanded);
    sqlite3_free(expanded);
    return 0;
}

// Called by SQLite for each new connection; the trace is installed only on connections opened
// while recording is set, and stays on them.
int trace_when_recording(sqlite3* db, const char**, const void*) {
    if (recording) sqlite3_trace_v2(db, SQLITE_TRACE_STMT | SQLITE_TRACE_PROFILE, on_statement, nullptr);
    return SQLITE_OK;
}

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes the upper middle on even sizes; with 7 batches it is index 3, with 3 rounds index 1.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// std::exit skips destructors, so the temporary home is left in place after a failure.
void fail(const std::string& what) {
    std::fprintf(stderr, "%s\n", what.c_str());
    std::exit(1);
}

// The sqlite3 shell running `statements` on `file`.
double replay(const fs::path& file, const std::vector<std::string>& statements, const fs::path& script) {
    {
        // The script is written in its own scope, so it is flushed and closed before sqlite3 reads
        // it and before the timer starts.
        std::ofstream out(script);
        out << ".output /dev/null\n";  // the connection settings are among the recorded statements
        for (const auto& s : statements) out << s << ";\n";
    }
    const fs::path log = script.string() + ".log";
    const auto start = Clock::now();
    // With -bail the shell stops at the first failing statement and exits non-zero, which aborts
    // the run below. The time includes starting the shell and opening the file.
    const int pid = test_support::spawn_program("/usr/bin/sqlite3", {"-bail", file.string()}, script, log);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("sqlite3 a échoué sur " + script.string());
    return ms_since(start);
}

// Saves a registry naming either "ours" or "rec" as active, the two spaces whose files main
// prepares, so the next command acts on that space's database.
void activate(const fs::path& app, const std::string& id) {
    spaces::Registry r{1, id, {{"ours", "Nous", "spaces/ours", "t", std::nullopt, std::nullopt},
                               {"rec", "Trace", "spaces/rec", "t", std::nullopt, std::nullopt}}};
    if (!spaces::save(app, r)) fail("registre non écrit");
}

void fill(const fs::path& file, bool with_duplicates) {
    db::Connection conn = test_support::open_plain(file);
    // A recursive CTE generates the 60,000 rows in one insert: every tenth (i % 10 = 0) goes to
    // Sent, the rest to INBOX, all unread, with uidvalidity 7 and a body of 1500 'x' characters
    // (SQLite's printf repeats %c to the precision) followed by i.
    std::string sql =
        "BEGIN; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kMails) +
        ") INSERT INTO mails (provider, origin_account_email, origin_mailbox, origin_uid, origin_uidvalidity, "
        "origin_message_id, identity_key, folder, is_unread, flagged, from_name, from_email, to_json, cc_json, subject, "
        "received_at, body_text, headers_json, state) SELECT 'zimbra', '" +
        std::string(kAccount) +
        "', CASE WHEN i % 10 = 0 THEN 'Sent' ELSE 'INBOX' END, CAST(i AS TEXT), 7, '<m' || i || '@ecole.fr>', '<m' || "
        "i || '@ecole.fr>', CASE WHEN i % 10 = 0 THEN 'Sent' ELSE 'INBOX' END, 1, 0, 'Parent ' || i, 'parent' || i || "
        "'@famille.fr', '[\"Direction <directeur@ecole.fr>\"]', '[]', 'Objet ' || i, '2025-01-06T08:00:00Z', "
        "printf('%.*c', 1500, 'x') || i, '{\"List-Unsubscribe\":\"x\"}', 'done' FROM n;";
    if (with_duplicates)
        sql += "INSERT INTO mails (provider, origin_account_email, origin_mailbox, origin_uid, origin_uidvalidity, "
               "origin_message_id, identity_key, folder, to_json, received_at, state) SELECT provider, "
               "origin_account_email, origin_mailbox, CAST(100000 + internal_id AS TEXT), 7, origin_message_id, "
               "'dup:' || internal_id, folder, to_json, received_at, 'todo' FROM mails WHERE internal_id % 100 = 0;"
               "INSERT INTO imap_outbox (mail_internal_id, action, payload, status) SELECT internal_id, 'flag', "
               "'{\"is_unread\":false}', 'pending' FROM mails WHERE CAST(origin_uid AS INTEGER) >= 100000 AND internal_id % 3 = 0;";
    // The TRUNCATE checkpoint moves everything into the main file, so copying that file alone
    // carries the whole state.
    sql += "COMMIT; PRAGMA wal_checkpoint(TRUNCATE);";
    if (auto ran = conn.exec(sql); !ran) fail("remplissage : " + ran.error());
}

// Batch `k`: 250 known rows of INBOX now read, and 250 new messages.
std::vector<sync_bulk::FetchedMailLite> batch(int k) {
    Json mails = Json::array();
    for (int j = 0; j < kBatch; ++j) {
        // Even positions are known rows sent as read; odd ones are new mail sent unread, so each
        // batch has 250 flag changes and 250 inserts.
        const bool known = j % 2 == 0;
        // Known uids are 1 + 3 × (500k + j): batch 0 sends 1, 7, 13 …, batch 1 starts at 1501, so
        // no row is touched twice. New uids start after 60,000: batch 0 gives 60002, 60004 ….
        int64_t uid = known ? 1 + (k * kBatch + j) * 3 : kMails + 1 + k * kBatch + j;
        if (known && uid % 10 == 0) ++uid;  // stays in INBOX
        mails.push_back({{"uid", uid},
                         {"uidvalidity", 7},
                         {"message_id", "<m" + std::to_string(uid) + "@ecole.fr>"},
                         {"folder", "INBOX"},
                         {"from_name", "Parent"},
                         {"from_email", "parent@famille.fr"},
                         {"to_json", "[\"Direction <directeur@ecole.fr>\"]"},
                         {"subject", "Objet"},
                         {"received_at", "2025-01-07T08:00:00Z"},
                         {"headers_json", "{\"List-Unsubscribe\":\"x\"}"},
                         {"is_unread", !known},
                         {"flagged", false}});
    }
    // The JSON array is converted through FetchedMailLite's JSON conversion.
    return mails.get<std::vector<sync_bulk::FetchedMailLite>>();
}

void put(const fs::path& from, const std::vector<fs::path>& to) {
    for (const auto& t : to) test_support::put_in_place(from, t);
}

// The ratio is ours over the peer: 30 ms against 25 ms gives 1.20, which holds a 1.2 target.
void print_ratio(const char* what, double ours, double peer, double target) {
    const double ratio = ours / peer;
    std::printf("  %s : %.1f ms   sqlite3 (mêmes instructions) : %.1f ms   rapport : %.2f   cible ≤ %.1f : %s\n", what,
                ours, peer, ratio, target, ratio <= target ? "tenue" : "MANQUÉE");
}

// The query plan of the duplicate cleanup's plan statement, as the sqlite3 shell gives it, on
// a database in the state the cleanup found.
void explain_plan_statement(const fs::path& file, const std::vector<std::string>& statements, const fs::path& script) {
    // The prefix is stripped so that only the plan query behind the temporary table is explained.
    constexpr std::string_view kCreate = "CREATE TEMP TABLE _dedup_plan AS ";
    std::ofstream out(script);
    bool found = false;
    for (const auto& s : statements) {
        if (s.rfind(kCreate, 0) == 0) {
            out << "EXPLAIN QUERY PLAN " << s.substr(kCreate.size()) << ";\n";
            found = true;
            break;
        }
        // Earlier statements are kept only when they name _dedup_confirmed_generations, so
        // whatever they create under that name exists in the shell before the plan is explained.
        if (s.find("_dedup_confirmed_generations") != std::string::npos) out << s << ";\n";
    }
    out.close();
    if (!found) fail("instruction du plan de dédoublonnage absente de la trace");
    const fs::path log = script.string() + ".log";
    const int pid = test_support::spawn_program("/usr/bin/sqlite3", {"-bail", file.string()}, script, log);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fail("EXPLAIN QUERY PLAN a échoué : " + test_support::read_file(log));
    std::printf("  plan de requête du plan de dédoublonnage (EXPLAIN QUERY PLAN) :\n%s", test_support::read_file(log).c_str());
}

}  // namespace

int main() {
    // Registered before any connection opens, so every connection in the run passes through
    // trace_when_recording.
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(trace_when_recording));
    test_support::TempHome home;
    const fs::path app = home.app_data(), ours = app / "spaces/ours/vantrel.db", rec = app / "spaces/rec/vantrel.db",
                   shell = home.home() / "shell.db", pristine = home.home() / "pristine.db",
                   script = home.home() / "replay.sql";
    fs::create_directories(ours.parent_path());
    fs::create_directories(rec.parent_path());
    // The build time includes the schema and the 60,000-row fill.
    const auto built = Clock::now();
    test_support::make_school_database(pristine);
    fill(pristine, false);
    std::printf("magasin de courrier : %lld messages avec leur corps, %.1f Mo, base construite en %.0f ms\n",
                static_cast<long long>(kMails), fs::file_size(pristine) / 1e6, ms_since(built));

    // --- bulk_sync_mails, batch after batch on three files kept in the same state. ------------
    put(pristine, {ours, rec, shell});
    std::vector<double> sync_ours, sync_peer;
    for (int k = 0; k < kBatches; ++k) {
        const auto mails = batch(k);
        // The traced run goes to rec first so the trace's cost stays out of ours' timing; both
        // files are in the same state before each batch.
        activate(app, "rec");
        recorded.clear();
        running.clear();
        recording = true;
        auto traced = sync_bulk::bulk_sync_mails_blocking(kAccount, mails, std::nullopt, std::nullopt, {});
        recording = false;
        if (!traced) fail("bulk_sync_mails (trace) : " + traced.error());
        activate(app, "ours");
        auto start = Clock::now();
        auto synced = sync_bulk::bulk_sync_mails_blocking(kAccount, mails, std::nullopt, std::nullopt, {});
        sync_ours.push_back(ms_since(start));
        if (!synced) fail("bulk_sync_mails : " + synced.error());
        // Exactly 250 new and 250 flag updates are required; any other count means the files no
        // longer hold the planned state.
        if (synced.value().new_count != kBatch / 2 || synced.value().flags_updated != kBatch / 2)
            fail("lot " + std::to_string(k) + " : " + synced.value().to_json().dump());
        // The statements traced on rec are replayed on shell, which was in the same state before
        // the batch.
        sync_peer.push_back(replay(shell, recorded, script));
    }
    // The count printed is that of the last batch.
    std::printf("  %d lots de %d enveloppes, %zu instructions par lot\n", kBatches, kBatch, recorded.size());
    print_ratio("bulk_sync_mails (médiane)", median(sync_ours), median(sync_peer), 1.5);

    // --- bulk_dedup_stale_mail_duplicates, 1 % duplicates. -------------------------------------
    test_support::make_school_database(pristine);
    // The pristine file is rebuilt with the 1 % duplicates before the cleanup rounds.
    fill(pristine, true);
    std::vector<double> dedup_ours, dedup_peer;
    int64_t deleted = 0;
    for (int round = 0; round < kDedupRounds; ++round) {
        // Each round restarts all three files from the pristine copy, since the cleanup deletes
        // the duplicates it finds.
        put(pristine, {ours, rec, shell});
        activate(app, "rec");
        recorded.clear();
        running.clear();
        recording = true;
        auto traced = sync_bulk::bulk_dedup_stale_mail_duplicates_blocking(std::nullopt, {}, {});
        recording = false;
        if (!traced) fail("dedup (trace) : " + traced.error());
        activate(app, "ours");
        auto start = Clock::now();
        auto done = sync_bulk::bulk_dedup_stale_mail_duplicates_blocking(std::nullopt, {}, {});
        dedup_ours.push_back(ms_since(start));
        if (!done) fail("dedup : " + done.error());
        // Only the last round's count is kept for printing.
        deleted = done.value();
        dedup_peer.push_back(replay(shell, recorded, script));
    }
    std::printf("  %lld doublons supprimés par passe, %zu instructions\n", static_cast<long long>(deleted),
                recorded.size());
    print_ratio("bulk_dedup_stale_mail_duplicates (médiane)", median(dedup_ours), median(dedup_peer), 1.2);
    // Explained on the pristine file, which is still in the state the cleanup found, since put
    // only copied it.
    explain_plan_statement(pristine, recorded, script);
    return 0;
}
