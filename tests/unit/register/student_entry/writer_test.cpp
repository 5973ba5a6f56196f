// The student-register writer's transaction on real school databases: receipts and replays,
// stale requests, refusals before any effect, row application failures, drafts, scope and
// concurrency.
#include <algorithm>
#include <functional>
#include <latch>
#include <set>
#include <sstream>
#include <thread>

#include "unit/register/student_entry/register_fixture.hpp"

using namespace vantrel;
using namespace vantrel::test_support;
namespace fs = std::filesystem;

namespace {

// A distinct name for the writer tests; every helper they use comes from StudentRegister.
class StudentEntryWriter : public StudentRegister {};

// ordered_json keeps member order when dumped, so comparing these texts also compares member
// order.
std::string text_of(const nlohmann::ordered_json& j) { return j.dump(); }

// The dump's lines that one database has and the other has not, each way.
std::pair<std::vector<std::string>, std::vector<std::string>> dump_difference(const std::string& before,
                                                                              const std::string& after) {
    // A multiset keeps repeated lines and sorts them, which std::set_difference needs. A line
    // present twice before and once after appears once in removed.
    auto lines = [](const std::string& text) {
        std::multiset<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) out.insert(line);
        return out;
    };
    const auto a = lines(before), b = lines(after);
    std::vector<std::string> removed, added;
    std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(removed));
    std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(added));
    return {removed, added};
}

}  // namespace

TEST_F(StudentEntryWriter, AClassCreatedAnswersTheNineMembersAndTheSameBytesWhenSentAgain) {
    // The create sends no baselines and no class id; the new class is reported under the
    // provisional key "-1".
    const auto r = student_request("class_create", merged(roster_payload("c-1", json::array()), {{"name", "CP A"}}), "op-1");
    auto first = roster(r);
    ASSERT_TRUE(first.ok()) << first.error();
    const auto& receipt = first.value();
    // Checks the receipt's member order, not just its members.
    std::vector<std::string> members;
    for (auto it = receipt.begin(); it != receipt.end(); ++it) members.push_back(it.key());
    EXPECT_EQ(members, (std::vector<std::string>{"operation_id", "request_hash", "kind", "operation_context", "outcome",
                                                 "revision", "student_id", "ids", "baselines"}));
    const int64_t id = last_id("classes");
    EXPECT_EQ(receipt["outcome"], "accepted");
    EXPECT_EQ(receipt["ids"], (nlohmann::ordered_json{{"-1", id}}));
    // Roster receipts carry student_id 0, as no pupil line is involved.
    EXPECT_EQ(receipt["student_id"], 0);
    // The context is echoed as the same JSON text the request's context renders.
    EXPECT_EQ(receipt["operation_context"].dump(), r.operationContext->to_json_text());
    const std::string revision = receipt["revision"].get<std::string>();
    // The revision must be 32 lowercase hexadecimal characters.
    EXPECT_EQ(revision.size(), 32u);
    EXPECT_EQ(revision.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The one baseline is the created class in its state after the write. Members not sent, such
    // as cycle and level, are null.
    ASSERT_EQ(receipt["baselines"].size(), 1u);
    EXPECT_EQ(receipt["baselines"][0]["key"], std::to_string(id));
    EXPECT_EQ(receipt["baselines"][0]["row"]["cycle"], nullptr);
    EXPECT_EQ(receipt["baselines"][0]["row"]["level"], nullptr);

    // Sent again under the same operation id, the request gets byte-identical text. No second
    // class and no second receipt are written, and the stored result_json is that same text.
    auto again = roster(r);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(text_of(again.value()), text_of(receipt));
    EXPECT_EQ(count("student_entry_receipts"), 1);
    EXPECT_EQ(count("classes"), 1);
    EXPECT_EQ(scalar("SELECT result_json FROM student_entry_receipts"), text_of(receipt));
}

TEST_F(StudentEntryWriter, APupilLineCreatesItsRowsAndMapsEveryProvisionalId) {
    const int64_t cls = make_class("CP A");
    json line = new_pupil_line("r-1", cls, "Martin");
    auto r = student_request("row_apply", line, "op-1");
    auto written = entry(r);
    ASSERT_TRUE(written.ok()) << written.error();
    const auto& receipt = written.value();
    const int64_t pupil = last_id("students");
    // Finds the two new contacts by their email addresses, to match them with the provisional ids
    // -2 and -3.
    const int64_t mother = std::stoll(scalar("SELECT id FROM contacts WHERE email='mere.r-1@exemple.fr'"));
    const int64_t father = std::stoll(scalar("SELECT id FROM contacts WHERE email='pere.r-1@exemple.fr'"));
    EXPECT_EQ(receipt["outcome"], "accepted");
    EXPECT_EQ(receipt["student_id"], pupil);
    EXPECT_EQ(receipt["ids"]["-1"], pupil);
    EXPECT_EQ(receipt["ids"]["-2"], mother);
    EXPECT_EQ(receipt["ids"]["-3"], father);
    // Five provisional ids are mapped in all; only the pupil and the two contacts are checked by
    // value.
    EXPECT_EQ(receipt["ids"].size(), 5u);
    EXPECT_EQ(count("student_parents"), 2);
    EXPECT_EQ(scalar("SELECT class_id || ':' || status FROM student_years WHERE student_id=" + std::to_string(pupil) +
                     " AND year='2025-2026'"),
              std::to_string(cls) + ":active");
    // Every row written, in its state after the write, in the order of "entity:key".
    std::vector<std::string> keys;
    // The receipt lists baselines sorted as strings, so "class:10" would come before "class:9".
    // Sorting the expected list with std::sort gives the same order.
    for (const auto& b : receipt["baselines"]) keys.push_back(b["entity"].get<std::string>() + ":" + b["key"].get<std::string>());
    std::vector<std::string> expected = {"class:" + std::to_string(cls), "contact:" + std::to_string(mother),
                                         "contact:" + std::to_string(father),
                                         "parent:" + std::to_string(pupil) + ":" + std::to_string(mother),
                                         "parent:" + std::to_string(pupil) + ":" + std::to_string(father),
                                         "student:" + std::to_string(pupil)};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(keys, expected);
    // Each reported row must equal what baseline reads from the database now.
    for (const auto& b : receipt["baselines"])
        EXPECT_EQ(json::parse(b.dump()), baseline(b["entity"], b["key"])) << b.dump();

    // A link before the contact it names is refused before anything is opened.
    json misordered = new_pupil_line("r-2", cls, "Durand");
    auto& m = misordered["mutations"];
    // Keeps three mutations and puts the one at index 3 before the one at index 1, dropping index
    // 2.
    m = json::array({m[0], m[3], m[1]});
    auto refused = entry(student_request("row_apply", misordered, "op-2"));
    ASSERT_FALSE(refused.ok());
    // A refusal found before the database is opened carries the prefix
    // student_entry_refused_before_effect: in front of the validation code.
    EXPECT_EQ(refused.error(), "student_entry_refused_before_effect:student_entry_reference_type_invalid");
}

TEST_F(StudentEntryWriter, RefusalsBeforeEffectCarryThePrefixAndOpenNothing) {
    // The file sits under a directory that does not exist. The check after the loop shows that no
    // refusal creates it.
    const std::string nowhere = "sqlite:" + (home.home() / "nulle-part/vantrel.db").string();
    const int64_t cls = 7;
    // A new pupil with class_id null, which validation accepts. It is the passing base for the
    // entry cases.
    const json line = {{"row_id", "r-1"},      {"lookup_revision", "l"}, {"year", kYear},
                       {"year_revision", "y"}, {"student_id", -1},       {"baselines", json::array()},
                       {"mutations", json::array({{{"entity", "student"},
                                                   {"key", "-1"},
                                                   {"id", -1},
                                                   {"values", {{"last_name", "A"}, {"class_id", nullptr}}}}})}};
    auto create = [&](json name) {
        json p = {{"row_id", "c-1"}, {"year", kYear}, {"year_revision", "y"}, {"baselines", json::array()}, {"name", name}};
        return student_request("class_create", p, "op-1");
    };
    auto delete_with_key = [&](const std::string& key) {
        json p = {{"row_id", "c-1"},      {"year", kYear},  {"year_revision", "y"},
                  {"baselines", json::array({{{"entity", "class"}, {"key", key}, {"revision", nullptr}, {"row", nullptr}}})},
                  {"class_id", cls}};
        return student_request("class_delete", p, "op-1");
    };
    std::string accented;
    for (int i = 0; i < 200; ++i) accented += "é";
    json many = json::array();
    for (int i = 0; i < 257; ++i)
        many.push_back({{"entity", "class"}, {"key", std::to_string(i + 1)}, {"revision", nullptr}, {"row", nullptr}});

    // Takes the request by value and returns the changed copy, so each case owns its request.
    auto with = [](WriteRequest r, auto change) {
        change(r);
        return r;
    };
    // roster selects which kind list execute_in is given. The first two cases show that a kind
    // outside that list is refused even when it is valid elsewhere.
    struct Case {
        const char* name;
        WriteRequest request;
        bool roster;
        std::string code;
    } cases[] = {
        {"roster kind to the entry command", create("CP"), false, "student_entry_operation_invalid"},
        {"pupil line to the roster command", student_request("row_apply", line, "op-1"), true, "student_entry_operation_invalid"},
        {"length-framed hash", with(student_request("row_apply", line, "op-1"),
                                    [&](WriteRequest& r) {
                                        r.requestHash = operation_contract::length_framed_request_hash(
                                            nowhere, r.kind, r.payloadJson);
                                    }),
         false, "student_entry_hash_mismatch"},
        {"account set", with(student_request("row_apply", line, "op-1"),
                             [](WriteRequest& r) { r.operationContext->accountId = "dir@ecole.fr"; }),
         false, "student_entry_context_invalid"},
        {"key 007", delete_with_key("007"), true, "student_entry_preimage_invalid"},
        {"key +7", delete_with_key("+7"), true, "student_entry_preimage_invalid"},
        {"key 2^53", delete_with_key("9007199254740992"), true, "student_entry_preimage_invalid"},
        {"name with a leading space", create(" CP"), true, "student_entry_payload_invalid"},
        {"name of 201 characters", create(std::string(201, 'c')), true, "student_entry_payload_invalid"},
        {"257 baselines", student_request("class_create", json{{"row_id", "c-1"},
                                                               {"year", kYear},
                                                               {"year_revision", "y"},
                                                               {"baselines", many},
                                                               {"name", "CP"}},
                                          "op-1"),
         true, "student_entry_invalid_baselines"},
        {"operation id of 201 bytes", student_request("row_apply", line, std::string(201, 'o')), false,
         "student_entry_operation_invalid"},
    };
    for (const auto& c : cases) {
        // kRosterKinds and kEntryKinds are the lists that decide which kinds each command takes.
        auto kinds = c.roster ? std::span<const std::string_view>(student_entry::kRosterKinds)
                              : std::span<const std::string_view>(student_entry::kEntryKinds);
        auto refused = student_entry::execute_in(app, config, nowhere, c.request, kinds);
        ASSERT_FALSE(refused.ok()) << c.name;
        EXPECT_EQ(refused.error(), "student_entry_refused_before_effect:" + c.code) << c.name;
    }
    // Every refusal above happened without the database path being created.
    EXPECT_FALSE(fs::exists(home.home() / "nulle-part"));
    // Within the bounds the same requests pass the checks and meet the missing file.
    auto accepted_name = student_entry::execute_in(app, config, nowhere, create(accented), student_entry::kRosterKinds);
    EXPECT_EQ(accepted_name.error(), "database_missing");
    auto accepted_id = student_entry::execute_in(app, config, nowhere, student_request("row_apply", line, std::string(200, 'o')),
                                                 student_entry::kEntryKinds);
    EXPECT_EQ(accepted_id.error(), "database_missing");
}

TEST_F(StudentEntryWriter, AStaleRequestIsARejectedReceiptWithTheCurrentStateAndNothingElseWritten) {
    const int64_t cls = make_class("CP A");
    const int64_t emptied = make_class("CE1 B");
    const int64_t placed = make_class("CE2 C");
    // A struck-off pupil in emptied, and a placement of moved into placed. Deleting either class
    // is refused as stale below.
    make_pupil("Parti", emptied, "radiated");
    const int64_t moved = make_pupil("Suivi", cls);
    sql("INSERT INTO student_years(student_id,year,class_id,status) VALUES(" + std::to_string(moved) + ",'2025-2026'," +
        std::to_string(placed) + ",'active')");

    struct Case {
        const char* name;
        // Runs inside the loop after the year is reopened, so each baseline is read from the state
        // at that moment.
        std::function<WriteRequest()> request;  // built from what the caller read
        std::function<void()> meanwhile;        // what changed after the read
        bool roster;
    };
    auto class_baseline = [&](int64_t id) { return baseline("class", std::to_string(id)); };
    auto delete_class = [&](int64_t id) {
        // Captures the id by value and defers the request. The baseline is then read when the case
        // runs, not when the table is built.
        return [=, this] {
            return student_request("class_delete", merged(roster_payload("d", json::array({class_baseline(id)})), {{"class_id", id}}),
                                   "op-del-" + std::to_string(id));
        };
    };
    const std::vector<Case> cases = {
        {"old lookup revision", [&] { return student_request("row_apply", new_pupil_line("r-1", cls, "A"), "op-1"); },
         [&] { sql("INSERT INTO contacts(full_name) VALUES('Ajouté ailleurs')"); }, false},
        {"closed year",
         [&] {
             // Closes the year before the request is built. The loop reopens it at the start of
             // every case, so only this case sees a closed year.
             sql("UPDATE school_years SET status='closed', closed_at=datetime('now') WHERE year='2025-2026'");
             return student_request("row_apply", new_pupil_line("r-2", cls, "B"), "op-2");
         },
         [] {}, false},
        {"class created meanwhile",
         [&] {
             // The create names every class of the year as read. A class made in the meantime
             // makes that set stale.
             json all = json::array({class_baseline(cls), class_baseline(emptied), class_baseline(placed)});
             return student_request("class_create", merged(roster_payload("c", all), {{"name", "CM1"}}), "op-3");
         },
         [&] { make_class("Autre fenêtre"); }, true},
        {"an id seen as 3.0 is not the stored 3",
         [&] {
             json all = json::array();  // every class of the year, as read
             auto c = connection();
             auto s = c.prepare("SELECT id FROM classes ORDER BY id").value();
             while (s.step().value()) all.push_back(class_baseline(s.column_int64(0)));
             // Turns the first class's id into a double. The request is rejected, so a number of
             // another JSON type does not match the stored row.
             all[0]["row"]["id"] = static_cast<double>(all[0]["row"]["id"].get<int64_t>());
             return student_request("class_create", merged(roster_payload("c", all), {{"name", "CM2"}}), "op-4");
         },
         [] {}, true},
        {"class holding a struck-off pupil", delete_class(emptied), [] {}, true},
        {"class named by a placement", delete_class(placed), [] {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reopens the year, since an earlier case may have closed it.
        sql("UPDATE school_years SET status='open', closed_at=NULL WHERE year='2025-2026'");
        const WriteRequest r = c.request();
        c.meanwhile();
        const std::string before = sqlite_dump(db());
        // A stale request is not an error: the answer is ok with outcome rejected.
        auto answer = c.roster ? roster(r) : entry(r);
        ASSERT_TRUE(answer.ok()) << answer.error();
        const auto& receipt = answer.value();
        EXPECT_EQ(receipt["outcome"], "rejected");
        EXPECT_EQ(receipt["ids"], nlohmann::ordered_json::object());
        EXPECT_EQ(receipt["student_id"], 0);
        // The current preimage of every row the caller named.
        const json sent = json::parse(r.payloadJson)["baselines"];
        ASSERT_EQ(receipt["baselines"].size(), sent.size());
        for (const auto& b : receipt["baselines"]) EXPECT_EQ(json::parse(b.dump()), baseline(b["entity"], b["key"]));
        // The rejection's only write is one receipt row for this operation id. rfind with position
        // 0 tests that the inserted line starts with that text.
        auto [removed, added] = dump_difference(before, sqlite_dump(db()));
        EXPECT_TRUE(removed.empty());
        ASSERT_EQ(added.size(), 1u);
        EXPECT_EQ(added[0].rfind("INSERT INTO student_entry_receipts VALUES('" + r.operationId + "'", 0), 0u) << added[0];
    }
}

TEST_F(StudentEntryWriter, AKnownOperationIdServesOnlyItsOwnRequestAndAReadableReceipt) {
    const auto r = student_request("class_create", merged(roster_payload("c-1", json::array()), {{"name", "CP A"}}), "op-1");
    ASSERT_TRUE(roster(r).ok());
    // Same operation id and payload, but another generation in the context. The stored receipt is
    // not served; the call fails with student_entry_operation_mismatch.
    WriteRequest other_generation = r;
    other_generation.operationContext->generation = "g-autre";
    auto mismatch = roster(other_generation);
    ASSERT_FALSE(mismatch.ok());
    EXPECT_EQ(mismatch.error(), "student_entry_operation_mismatch");

    const std::string stored = scalar("SELECT result_json FROM student_entry_receipts");
    auto altered = [&](const std::string& result_json) {
        // sqlite3_mprintf's %Q quotes the text and doubles any single quotes, so the JSON can be
        // put into the statement.
        char* q = sqlite3_mprintf("UPDATE student_entry_receipts SET result_json=%Q", result_json.c_str());
        sql(q);
        sqlite3_free(q);
    };
    nlohmann::ordered_json extra = nlohmann::ordered_json::parse(stored);
    extra["note"] = "ajout";
    nlohmann::ordered_json unknown = nlohmann::ordered_json::parse(stored);
    unknown["outcome"] = "unknown";
    nlohmann::ordered_json other_op = nlohmann::ordered_json::parse(stored);
    other_op["operation_id"] = "op-2";
    // An extra member, an unknown outcome, another operation id, or text that does not parse each
    // make the stored receipt unreadable. None of them leads to a new write.
    for (const auto& result_json : {extra.dump(), unknown.dump(), other_op.dump(), std::string("{")}) {
        altered(result_json);
        auto refused = roster(r);
        ASSERT_FALSE(refused.ok()) << result_json;
        EXPECT_EQ(refused.error(), "student_entry_receipt_unreadable") << result_json;
    }
    // Still one class, so no replay ran the create again.
    EXPECT_EQ(count("classes"), 1);
}

TEST_F(StudentEntryWriter, ARowApplicationThatFailsLeavesTheDatabaseAsItWas) {
    const int64_t cls = make_class("CP A");
    const int64_t pupil = make_pupil("Martin", cls);
    sql("INSERT INTO contacts(full_name,email,kind) VALUES('Déjà là','pris@exemple.fr','parent')");
    const int64_t known = last_id("contacts");
    sql("INSERT INTO student_parents(student_id,contact_id) VALUES(" + std::to_string(pupil) + "," + std::to_string(known) + ")");
    const std::string p = std::to_string(pupil), k = std::to_string(known);

    // Uses the current lookup and year revisions and fresh baselines, so the line is not stale
    // when sent.
    auto existing_line = [&](json mutations) {
        return json{{"row_id", "r-" + p},
                    {"lookup_revision", lookup_revision()},
                    {"year", kYear},
                    {"year_revision", year_revision()},
                    {"student_id", pupil},
                    {"baselines", json::array({baseline("student", p), baseline("class", std::to_string(cls)),
                                               baseline("contact", k), baseline("parent", p + ":" + k)})},
                    {"mutations", std::move(mutations)}};
    };
    const json pupil_update = {{"entity", "student"}, {"key", p}, {"id", pupil}, {"values", {{"first_name", "Zoé"}, {"class_id", cls}}}};
    struct Case {
        const char* name;
        json payload;
        std::string trigger;  // an outside change made while the line is written
        std::string error;
    } cases[] = {
        {"a later mutation breaks a unique index",
         with_mutation(new_pupil_line("r-new", cls, "Nouveau"), 2, "email", "PRIS@exemple.fr"),
         "", "error returned from database: (code: 2067) UNIQUE constraint failed: contacts.email"},
        {"an outside change to a row read",
         existing_line(json::array({pupil_update, {{"entity", "contact"}, {"key", k}, {"id", known}, {"values", {{"phone", "0102"}}}}})),
         "CREATE TRIGGER test_dehors AFTER UPDATE ON students BEGIN UPDATE contacts SET notes='ailleurs' WHERE id=" + k +
             "; END",
         "student_entry_preimage_changed"},
        {"an insert without values",
         [&] {
             json line = new_pupil_line("r-empty", cls, "Vide");
             line["mutations"][1]["values"] = json::object();
             return line;
         }(),
         "", "student_entry_mutation_invalid"},
        {"a value that is no integer",
         with_mutation(new_pupil_line("r-frac", cls, "Virgule"), 0, "level", 2.5),
         "", "student_entry_value_invalid"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Installs the trigger before the dump, so the trigger is part of the state compared
        // afterwards.
        if (!c.trigger.empty()) sql(c.trigger);
        const std::string before = sqlite_dump(db());
        // Each case uses its own operation id, so no receipt from an earlier case can answer.
        auto failed = entry(student_request("row_apply", c.payload, std::string("op-") + c.name));
        ASSERT_FALSE(failed.ok());
        EXPECT_EQ(failed.error(), c.error);
        // The dump is unchanged and there is no receipt, so a failure partway through leaves no
        // row and no receipt behind.
        EXPECT_EQ(sqlite_dump(db()), before);
        EXPECT_EQ(count("student_entry_receipts"), 0);
        if (!c.trigger.empty()) sql("DROP TRIGGER test_dehors");
    }
    // Without the outside change the same line is written.
    auto written = entry(student_request("row_apply", cases[1].payload, "op-ok"));
    ASSERT_TRUE(written.ok()) << written.error();
    EXPECT_EQ(scalar("SELECT phone FROM contacts WHERE id=" + k), "0102");
}

TEST_F(StudentEntryWriter, DraftsChangeOnlyByCompareAndSet) {
    // A draft_retire is sent without record_json.
    auto draft = [&](const std::string& kind, const std::string& op, json expected_raw, std::optional<std::string> record) {
        json p = {{"row_id", "r-9"}, {"draft_id", "d-1"}, {"expected_raw", expected_raw}};
        if (record) p["record_json"] = *record;
        return entry(student_request(kind, p, op));
    };
    const std::string record = R"({"rowId":"r-9","draftId":"d-1","schoolId":"a","nom":"Martin"})";
    const std::string key = "SELECT value FROM settings WHERE key='student_entry_record_v1:d-1'";
    // Maps a failure to its error text, so one comparison covers both outcomes and errors.
    auto outcome = [](const Result<nlohmann::ordered_json>& r) { return r.ok() ? r.value()["outcome"].get<std::string>() : r.error(); };

    // null means no draft may exist yet, so the first preserve is accepted. Sent again with null,
    // it is rejected because the draft now exists.
    auto created = draft("draft_preserve", "op-1", nullptr, record);
    EXPECT_EQ(outcome(created), "accepted");
    EXPECT_EQ(scalar(key), record);
    EXPECT_EQ(outcome(draft("draft_preserve", "op-2", nullptr, record)), "rejected");
    // A trailing space is enough to make expected_raw differ from the stored text, so the
    // comparison is exact.
    EXPECT_EQ(outcome(draft("draft_preserve", "op-3", record + " ", record)), "rejected");
    EXPECT_EQ(outcome(draft("draft_retire", "op-4", record + " ", std::nullopt)), "rejected");
    EXPECT_EQ(scalar(key), record);
    // Only the exact stored text retires the draft; the value then reads as empty.
    auto retired = draft("draft_retire", "op-5", record, std::nullopt);
    EXPECT_EQ(outcome(retired), "accepted");
    EXPECT_EQ(scalar(key), "");
    // Draft receipts carry no pupil, no ids and no baselines.
    for (const auto* r : {&created, &retired}) {
        EXPECT_EQ((*r).value()["student_id"], 0);
        EXPECT_EQ((*r).value()["ids"], nlohmann::ordered_json::object());
        EXPECT_EQ((*r).value()["baselines"], nlohmann::ordered_json::array());
    }
}

TEST_F(StudentEntryWriter, OnlyTheRegisteredDatabaseOfTheContextsSchoolIsWritten) {
    const auto r = student_request("class_create", merged(roster_payload("c-1", json::array()), {{"name", "CP A"}}), "op-1");
    // Sends school "a"'s request to school "b"'s database. It is refused, and neither a class nor
    // a receipt is written there.
    auto other_school = student_entry::execute_in(app, config, address("b"), r, student_entry::kRosterKinds);
    ASSERT_FALSE(other_school.ok());
    EXPECT_EQ(other_school.error(), "database_scope_changed");
    EXPECT_EQ(count("classes", "b"), 0);
    EXPECT_EQ(count("student_entry_receipts", "b"), 0);

    // With a's database removed, the write fails with database_missing and the file is not created
    // again.
    fs::remove(db("a"));
    auto missing = roster(r);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "database_missing");
    EXPECT_FALSE(fs::exists(db("a")));
}

TEST_F(StudentEntryWriter, ThirtyTwoThreadsSendingOneLineWriteOnePupil) {
    const int64_t cls = make_class("CP A");
    const auto r = student_request("row_apply", new_pupil_line("r-1", cls, "Ensemble"), "op-1");
    constexpr int kThreads = 32;
    std::vector<std::optional<Result<nlohmann::ordered_json>>> answers(kThreads);
    // Each of the 32 threads waits at the latch until all have arrived, so the calls start
    // together.
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            answers[i].emplace(entry(r));
        });
    for (auto& t : threads) t.join();
    for (const auto& a : answers) {
        ASSERT_TRUE(a->ok()) << a->error();
        // Every thread gets the first thread's receipt text byte for byte. The counts that follow
        // show one pupil and one receipt were written.
        EXPECT_EQ(text_of(a->value()), text_of(answers[0]->value()));
    }
    EXPECT_EQ(count("students"), 1);
    EXPECT_EQ(count("student_entry_receipts"), 1);
}
