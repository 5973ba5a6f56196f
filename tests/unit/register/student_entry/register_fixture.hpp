// Two school spaces ("a", active, and "b") whose databases carry the interface's real schema,
// an open school year 2025-2026, and the requests of the student-register writer built as the
// interface builds them: baselines read from the database, the line-joined request hash, a
// running local commit of the row as context.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "db/sqlite.hpp"
#include "operation_contract/write_request.hpp"
#include "register/student_entry/catalogue.hpp"
#include "register/student_entry/writer.hpp"
#include "spaces/registry.hpp"
#include "support/school_db.hpp"
#include "support/settings_db.hpp"
#include "support/temp_home.hpp"

namespace vantrel::test_support {

using nlohmann::json;
using operation_contract::WriteRequest;

inline constexpr const char* kYear = "2025-2026";

// `base` with the members of `changes` set over it.
inline json merged(json base, const json& changes) {
    base.update(changes);
    return base;
}

// A pupil line whose mutation `index` has `member` set to `value`.
inline json with_mutation(json line, size_t index, const std::string& member, json value) {
    line["mutations"][index]["values"][member] = std::move(value);
    return line;
}

// A request of the writer as JSON: the payload written as the interface writes it.
inline json student_request_json(const std::string& kind, const json& payload, const std::string& operation_id,
                                 const std::string& school = "a") {
    const std::string text = payload.dump();
    const std::string row = payload.contains("row_id") && payload["row_id"].is_string() ? payload["row_id"].get<std::string>() : "";
    json request = {{"kind", kind},
                    {"payloadJson", text},
                    {"requestHash", operation_contract::line_joined_request_hash(kind, text)},
                    {"operationId", operation_id},
                    {"operationContext",
                     {{"intentId", operation_id},
                      {"schoolId", school},
                      {"accountId", nullptr},
                      {"objectId", "student-entry:" + row},
                      {"generation", "g-" + operation_id},
                      {"ownerId", "saisie-eleves"},
                      {"step", "local.commit"},
                      {"targetId", nullptr}}}};
    return request;
}

// The same request as the writer reads it.
inline WriteRequest student_request(const std::string& kind, const json& payload, const std::string& operation_id,
                                    const std::string& school = "a") {
    auto read = WriteRequest::from_json_value(student_request_json(kind, payload, operation_id, school));
    if (!read) throw std::runtime_error(read.error());
    return read.value();
}

class StudentRegister : public ::testing::Test {
protected:
    void SetUp() override {
        spaces::Registry r{1, "a", {{"a", "A", "spaces/a", "t", std::nullopt, std::nullopt},
                                    {"b", "B", "spaces/b", "t", std::nullopt, std::nullopt}}};
        ASSERT_TRUE(spaces::save(app, r).ok());
        for (const char* s : {"a", "b"}) install_school_db(db(s));
        sql(std::string("INSERT INTO school_years(year,status) VALUES('") + kYear + "','open')");
    }

    std::filesystem::path db(const char* space = "a") const { return app / "spaces" / space / "vantrel.db"; }
    std::string address(const char* space = "a") const { return "sqlite:" + db(space).string(); }

    void sql(const std::string& text, const char* space = "a") const { run_sql(db(space), text); }

    db::Connection connection(const char* space = "a") const {
        return db::Connection::open(db(space), SQLITE_OPEN_READWRITE).value();
    }

    // The first column of the first row, as text ("" when there is none).
    std::string scalar(const std::string& query, const char* space = "a") const {
        auto c = connection(space);
        auto s = c.prepare(query).value();
        return s.step().value() ? std::string(s.column_text(0)) : std::string();
    }
    int64_t count(const std::string& table, const char* space = "a") const {
        return std::stoll(scalar("SELECT count(*) FROM " + table, space));
    }
    int64_t last_id(const std::string& table) const { return std::stoll(scalar("SELECT max(id) FROM " + table)); }

    std::string lookup_revision() const { return scalar("SELECT revision FROM student_entry_lookup WHERE id=1"); }
    std::string year_revision(const std::string& year = kYear) const {
        return scalar("SELECT revision FROM student_entry_revisions WHERE entity='year' AND entity_key='" + year + "'");
    }

    // The baseline of a row as the interface reads it.
    json baseline(const std::string& entity, const std::string& key) const {
        auto c = connection();
        return student_entry::preimage(c, entity, key).value();
    }

    int64_t make_class(const std::string& name, const std::string& year = kYear) const {
        sql("INSERT INTO classes(name,year,level) VALUES('" + name + "','" + year + "','CP')");
        return last_id("classes");
    }
    int64_t make_pupil(const std::string& last_name, int64_t class_id, const std::string& status = "active") const {
        sql("INSERT INTO students(last_name,first_name,class_id,status,level) VALUES('" + last_name + "','Léa'," +
            std::to_string(class_id) + ",'" + status + "','CP')");
        return last_id("students");
    }

    // The roster payload's common members, with the caller's view of `baselines`.
    json roster_payload(const std::string& row_id, json baselines) const {
        return {{"row_id", row_id}, {"year", kYear}, {"year_revision", year_revision()}, {"baselines", std::move(baselines)}};
    }

    // A new pupil in an existing class with two new guardians, as the entry screen sends it.
    json new_pupil_line(const std::string& row_id, int64_t class_id, const std::string& last_name) const {
        const std::string cls = std::to_string(class_id);
        return {{"row_id", row_id},
                {"lookup_revision", lookup_revision()},
                {"year", kYear},
                {"year_revision", year_revision()},
                {"student_id", -1},
                {"baselines", json::array({baseline("class", cls)})},
                {"mutations",
                 json::array({
                     {{"entity", "student"},
                      {"key", "-1"},
                      {"id", -1},
                      {"values", {{"last_name", last_name}, {"first_name", "Léa"}, {"class_id", class_id}, {"level", "CP"}}}},
                     {{"entity", "contact"},
                      {"key", "-2"},
                      {"id", -2},
                      {"values", {{"full_name", "Mère " + last_name}, {"email", "mere." + row_id + "@exemple.fr"}, {"kind", "parent"}}}},
                     {{"entity", "contact"},
                      {"key", "-3"},
                      {"id", -3},
                      {"values", {{"full_name", "Père " + last_name}, {"email", "pere." + row_id + "@exemple.fr"}, {"kind", "parent"}}}},
                     {{"entity", "parent"}, {"key", "-1:-2"}, {"id", -4}, {"values", {{"student_id", -1}, {"contact_id", -2}}}},
                     {{"entity", "parent"}, {"key", "-1:-3"}, {"id", -5}, {"values", {{"student_id", -1}, {"contact_id", -3}}}},
                 })}};
    }

    Result<nlohmann::ordered_json> entry(const WriteRequest& r, const std::string& expected) const {
        return student_entry::execute_in(app, config, expected, r, student_entry::kEntryKinds);
    }
    Result<nlohmann::ordered_json> entry(const WriteRequest& r) const { return entry(r, address()); }
    Result<nlohmann::ordered_json> roster(const WriteRequest& r) const {
        return student_entry::execute_in(app, config, address(), r, student_entry::kRosterKinds);
    }

    TempHome home;
    const std::filesystem::path app = home.app_data();
    const std::filesystem::path config = home.home() / ".config/fr.vantrel.tableaudebord";
};

}  // namespace vantrel::test_support
