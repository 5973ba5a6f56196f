// Typing in a school of 300 pupils with 600 guardians: 300 pupil lines ("row_apply": the pupil
// in an existing class, two new guardian contacts, two links) built as the entry screen builds
// them, a fresh lookup revision read before each, and sent one by one through the command path
// (router, command table, blocking pool, the receipted writer). The peer is the sqlite3 tool
// running the same inserts (with the schema's triggers) in one transaction on a copy of the same
// database, in the same run. Prints the ratio (target ≤ 4×) and the 95th percentile of one
// write (target ≤ 30 ms).
//   bench_student_entry SCHOOL_DB   (a database with the interface's schema)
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
#include "register/student_entry/catalogue.hpp"
#include "spaces/registry.hpp"
#include "writer_bench.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
using namespace vantrel;

namespace {

constexpr int kPupils = 300;
constexpr int kRounds = 3;
constexpr double kRatioTarget = 4.0;
constexpr double kP95Target = 30.0;
constexpr const char* kYear = "2025-2026";

[[noreturn]] void fail(const std::string& why) { bench::fail("bench_student_entry", why); }

void exec(const fs::path& db, const std::string& sql) {
    auto conn = db::Connection::open(db, SQLITE_OPEN_READWRITE);
    if (!conn) fail(conn.error());
    if (auto done = conn.value().exec(sql); !done) fail(done.error());
}

std::string scalar(db::Connection& conn, const std::string& sql) {
    auto s = conn.prepare(sql);
    if (!s || !s.value().step().value_or(false)) fail("lecture : " + sql);
    return std::string(s.value().column_text(0));
}

// What the entry screen reads before it sends a line: the revisions and the class's baseline.
json pupil_line(db::Connection& conn, int i, int64_t class_id) {
    const std::string n = std::to_string(i);
    return {{"row_id", "ligne-" + n},
            {"lookup_revision", scalar(conn, "SELECT revision FROM student_entry_lookup WHERE id=1")},
            {"year", kYear},
            {"year_revision", scalar(conn, "SELECT revision FROM student_entry_revisions WHERE entity='year' AND entity_key='2025-2026'")},
            {"student_id", -1},
            {"baselines", json::array({student_entry::preimage(conn, "class", std::to_string(class_id)).value()})},
            {"mutations",
             json::array({
                 {{"entity", "student"}, {"key", "-1"}, {"id", -1},
                  {"values", {{"last_name", "Élève" + n}, {"first_name", "Prénom"}, {"class_id", class_id}, {"level", "CP"}}}},
                 {{"entity", "contact"}, {"key", "-2"}, {"id", -2},
                  {"values", {{"full_name", "Mère " + n}, {"email", "mere" + n + "@exemple.fr"}, {"kind", "parent"}}}},
                 {{"entity", "contact"}, {"key", "-3"}, {"id", -3},
                  {"values", {{"full_name", "Père " + n}, {"email", "pere" + n + "@exemple.fr"}, {"kind", "parent"}}}},
                 {{"entity", "parent"}, {"key", "-1:-2"}, {"id", -4}, {"values", {{"student_id", -1}, {"contact_id", -2}}}},
                 {{"entity", "parent"}, {"key", "-1:-3"}, {"id", -5}, {"values", {{"student_id", -1}, {"contact_id", -3}}}},
             })}};
}

json request(const json& payload, const std::string& op, const std::string& school) {
    const std::string text = payload.dump();
    return {{"kind", "row_apply"},
            {"payloadJson", text},
            {"requestHash", operation_contract::line_joined_request_hash("row_apply", text)},
            {"operationId", op},
            {"operationContext",
             {{"intentId", op}, {"schoolId", school}, {"accountId", nullptr}, {"objectId", "student-entry:" + payload["row_id"].get<std::string>()},
              {"generation", op}, {"ownerId", "saisie-eleves"}, {"step", "local.commit"}, {"targetId", nullptr}}}};
}

// The same rows in one transaction: the pupil, its two guardians and links, its placement of
// the year and a receipt row, the schema's triggers firing as they do for the writer.
std::string peer_script(int64_t class_id) {
    std::string sql = "BEGIN IMMEDIATE;\n";
    const std::string c = std::to_string(class_id);
    for (int i = 0; i < kPupils; ++i) {
        const std::string n = std::to_string(i);
        sql += "INSERT INTO students(class_id,first_name,last_name,level) VALUES(" + c + ",'Prénom','Élève" + n + "','CP');\n"
               "INSERT INTO contacts(email,full_name,kind) VALUES('mere" + n + "@exemple.fr','Mère " + n + "','parent');\n"
               "INSERT INTO contacts(email,full_name,kind) VALUES('pere" + n + "@exemple.fr','Père " + n + "','parent');\n"
               "INSERT INTO student_parents(contact_id,student_id) VALUES((SELECT max(id) FROM contacts)-1,(SELECT max(id) FROM students));\n"
               "INSERT INTO student_parents(contact_id,student_id) VALUES((SELECT max(id) FROM contacts),(SELECT max(id) FROM students));\n"
               "INSERT INTO student_years(student_id,year,level,class_id,status,departure_date,sort_order) "
               "SELECT id,'2025-2026',level,class_id,status,departure_date,sort_order FROM students WHERE id=(SELECT max(id) FROM students);\n"
               "INSERT INTO student_entry_receipts VALUES('pair-" + n + "',lower(hex(randomblob(32))),'row_apply','{}',lower(hex(randomblob(600))));\n";
    }
    return sql + "COMMIT;\n";
}

struct Round {
    double ours = 0, building = 0, peer = 0;
    std::vector<double> writes;
};

// One import of the 300 lines into a fresh copy of the school database, and the peer's run on
// another copy of the same starting file.
Round import_round(const fs::path& app, const spaces::SpaceEntry& space, const fs::path& school, const fs::path& work, int n) {
    const fs::path db = spaces::space_dir(app, space).value() / "vantrel.db";
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(db.string() + suffix);
    fs::create_directories(db.parent_path());
    fs::copy_file(school, db, fs::copy_options::overwrite_existing);
    exec(db, std::string("PRAGMA journal_mode=WAL; INSERT INTO school_years(year,status) VALUES('") + kYear +
                 "','open'); INSERT INTO classes(name,year,level) VALUES('CP A','" + kYear + "','CP');");
    const fs::path peer_db = work / ("pair-" + std::to_string(n) + ".db");
    fs::copy_file(db, peer_db);
    const int64_t class_id = 1;

    Round round;
    auto reader = db::Connection::open(db, SQLITE_OPEN_READONLY);
    if (!reader) fail(reader.error());
    const auto start = Clock::now();
    for (int i = 0; i < kPupils; ++i) {
        const auto built = Clock::now();
        json args = {{"expectedDbPath", "sqlite:" + db.string()},
                     {"request", request(pupil_line(reader.value(), i, class_id),
                                         "import-" + std::to_string(n) + "-" + std::to_string(i), space.id)}};
        const auto sent = Clock::now();
        round.building += std::chrono::duration<double, std::milli>(sent - built).count();
        auto answer = bench::invoke("student_entry_write_atomic", std::move(args));
        round.writes.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
        if (!answer) fail("ligne " + std::to_string(i) + " : " + answer.error());
        auto text = bridge::json_text_of(answer.value());
        if (!text || json::parse(*text)["outcome"] != "accepted") fail("ligne " + std::to_string(i) + " refusée");
    }
    round.ours = std::chrono::duration<double, std::milli>(Clock::now() - start).count();

    const fs::path script = work / "pair.sql";
    std::ofstream(script) << peer_script(class_id);
    round.peer = bench::time_sqlite3("bench_student_entry", peer_db, script);
    auto check = db::Connection::open(peer_db, SQLITE_OPEN_READONLY);
    if (!check || scalar(check.value(), "SELECT count(*) FROM student_parents") != std::to_string(2 * kPupils))
        fail("le pair n'a pas tout écrit");
    return round;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) fail("usage : bench_student_entry BASE_AU_SCHEMA");
    const bench::Home home = bench::writer_home("bench_student_entry");
    const fs::path& work = home.work;
    const auto& space = home.space;

    std::vector<Round> rounds;
    for (int n = 0; n < kRounds; ++n) rounds.push_back(import_round(home.app, space, argv[1], work, n));
    std::vector<double> ours, peers, building, writes;
    for (const auto& r : rounds) {
        ours.push_back(r.ours);
        peers.push_back(r.peer);
        building.push_back(r.building);
        writes.insert(writes.end(), r.writes.begin(), r.writes.end());
    }
    std::sort(writes.begin(), writes.end());
    const double p95 = writes[static_cast<size_t>(writes.size() * 0.95)];
    const double ratio = median(ours) / median(peers);
    std::printf("student_entry_write_atomic, %d pupil lines (600 guardians), median of %d imports: %.0f ms "
                "(building the lines %.0f ms); sqlite3, same inserts in one transaction: %.0f ms; "
                "ratio %.2fx (target <= %.0fx) %s\n",
                kPupils, kRounds, median(ours), median(building), median(peers), ratio, kRatioTarget,
                ratio <= kRatioTarget ? "ok" : "OVER TARGET");
    std::printf("one write: median %.2f ms, p95 %.2f ms (target <= %.0f ms) %s\n", writes[writes.size() / 2], p95,
                kP95Target, p95 <= kP95Target ? "ok" : "OVER TARGET");
    std::error_code ec;
    fs::remove_all(work, ec);
    return 0;
}
