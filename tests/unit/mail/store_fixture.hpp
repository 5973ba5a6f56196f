// The mail store's tests: a school space whose database the interface's own schema made,
// rows planted in it, commands run through the real router, and answers read with their
// member order.
#pragma once

#include <sqlite3.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/commands.hpp"
#include "db/sqlite.hpp"
#include "spaces/registry.hpp"
#include "support/invoke.hpp"
#include "support/mail_store_fixture.hpp"
#include "support/school_schema_db.hpp"
#include "support/temp_home.hpp"

namespace vantrel::mail_store_test {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
namespace fs = std::filesystem;

constexpr const char* kAccount = "directeur@ecole.fr";

// Two registered spaces, "a" (active, with a schema-current database) and "b" (with one too).
struct School {
    test_support::TempHome home;
    fs::path app = home.app_data();
    fs::path db = app / "spaces/a/vantrel.db";
    fs::path other_db = app / "spaces/b/vantrel.db";

    explicit School(bool with_database = true) {
        fs::create_directories(db.parent_path());
        fs::create_directories(other_db.parent_path());
        spaces::Registry r{1,
                           "a",
                           {{"a", "A", "spaces/a", "t", std::nullopt, std::nullopt},
                            {"b", "B", "spaces/b", "t", std::nullopt, std::nullopt}}};
        if (!spaces::save(app, r)) throw std::runtime_error("registre non écrit");
        if (with_database) {
            test_support::make_school_database(db);
            test_support::make_school_database(other_db);
        }
        commands::install();
    }
    std::string address() const { return "sqlite:" + db.string(); }
    std::string other_address() const { return "sqlite:" + other_db.string(); }
    db::Connection open() const { return test_support::open_plain(db); }
};

// A command's answer as JSON text parsed with its member order; a failure as its text.
struct Answer {
    bool ok = false;
    OrderedJson value;
    std::string error;
};
inline Answer call(const std::string& command, const Json& args) {
    auto r = test_support::invoke(command, args);
    if (!r) return {false, {}, r.error()};
    if (auto text = bridge::json_text_of(r.value())) return {true, OrderedJson::parse(*text), {}};
    return {true, OrderedJson::parse(r.value().dump()), {}};
}

// A mail row: the defaults of a synchronised INBOX message of kAccount, with `columns`
// replacing or adding columns (null = NULL). The identity key is the Message-ID, or syn:…
inline int64_t add_mail(db::Connection& conn, const Json& columns) {
    Json row = {{"provider", "zimbra"}, {"origin_account_email", kAccount}, {"origin_mailbox", "INBOX"},
                {"origin_uid", "1"},     {"origin_uidvalidity", 7},           {"folder", "INBOX"},
                {"to_json", "[]"},       {"received_at", "2025-01-06T08:00:00Z"}};
    for (const auto& [k, v] : columns.items()) row[k] = v;
    if (!row.contains("identity_key")) {
        const bool has_id = row.contains("origin_message_id") && row["origin_message_id"].is_string();
        row["identity_key"] = has_id ? row["origin_message_id"].get<std::string>()
                                     : "syn:" + row["origin_uidvalidity"].dump() + ":" +
                                           row["origin_uid"].get<std::string>();
    }
    std::string names, marks;
    int i = 0;
    for (const auto& [k, v] : row.items()) {
        names += (i ? ", " : "") + k;
        marks += (i ? ", ?" : "?") + std::to_string(i + 1);
        ++i;
    }
    auto stmt = conn.prepare("INSERT INTO mails (" + names + ") VALUES (" + marks + ")");
    if (!stmt) throw std::runtime_error(stmt.error());
    i = 0;
    for (const auto& [k, v] : row.items()) {
        ++i;
        if (v.is_null()) (void)stmt.value().bind_null(i);
        else if (v.is_string()) (void)stmt.value().bind_text(i, v.get<std::string>());
        else if (v.is_boolean()) (void)stmt.value().bind_int64(i, v.get<bool>() ? 1 : 0);
        else (void)stmt.value().bind_int64(i, v.get<int64_t>());
    }
    if (auto ran = stmt.value().run(); !ran) throw std::runtime_error(ran.error());
    return conn.last_insert_rowid();
}

inline void sql(db::Connection& conn, const std::string& text) {
    if (auto ran = conn.exec(text); !ran) throw std::runtime_error(ran.error() + "\n" + text);
}

using test_support::rows;

inline int64_t count(db::Connection& conn, const std::string& query) { return test_support::scalar(conn, query); }

}  // namespace vantrel::mail_store_test
