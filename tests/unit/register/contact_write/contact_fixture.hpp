// The contact writer's requests built as the interface builds them (the length-framed request
// hash over the expected database path, kind and payload; a running local commit whose object
// is the request's scope key), on the two school spaces of the register fixture.
#pragma once

#include <string>

#include "register/contact_write/rows.hpp"
#include "register/contact_write/writer.hpp"
#include "unit/register/student_entry/register_fixture.hpp"

namespace vantrel::test_support {

// The scope key the context's `objectId` names for a payload of `kind`.
inline std::string contact_scope(const std::string& kind, const json& p) {
    auto id = [&](const char* m) { return p.contains(m) ? p[m].dump() : std::string("?"); };
    if (kind == "contact_upsert") return id("id") == "0" ? "contacts:contact:new" : "contacts:contact:" + id("id");
    if (kind == "contact_delete") return "contacts:contact:" + id("id");
    if (kind == "guardians_merge") return "contacts:merge:" + id("keep_id") + ":" + id("drop_id");
    if (kind == "guardians_reconcile") return "contacts:reconcile:" + id("keep_id") + ":" + id("drop_id");
    return "contacts:draft:" + (p.contains("draft_id") && p["draft_id"].is_string() ? p["draft_id"].get<std::string>() : "");
}

inline json contact_context(const std::string& op, const std::string& object, const std::string& school = "a") {
    return {{"intentId", op},      {"schoolId", school}, {"accountId", nullptr}, {"objectId", object},
            {"generation", "g-1"}, {"ownerId", "contacts"}, {"step", "local.commit"}, {"targetId", nullptr}};
}

// A request as JSON with a payload text exactly as given.
inline json contact_request_text(const std::string& kind, const std::string& payload, const std::string& op,
                                 const std::string& expected, const json& context) {
    return {{"kind", kind},
            {"payloadJson", payload},
            {"requestHash", operation_contract::length_framed_request_hash(expected, kind, payload)},
            {"operationId", op},
            {"operationContext", context}};
}

inline json contact_request_json(const std::string& kind, const json& payload, const std::string& op,
                                 const std::string& expected, const std::string& school = "a") {
    return contact_request_text(kind, payload.dump(), op, expected, contact_context(op, contact_scope(kind, payload), school));
}

inline WriteRequest as_request(const json& request) {
    auto read = WriteRequest::from_json_value(request);
    if (!read) throw std::runtime_error(read.error());
    return read.value();
}

// The eight contact values of an upsert.
inline json contact_values(const std::string& email, const std::string& full_name = "Marie Dupont",
                           const json& kind = "parent") {
    return {{"email", email}, {"full_name", full_name}, {"phone", ""},    {"role", ""},
            {"structure", ""}, {"kind", kind},          {"category", ""}, {"notes", ""}};
}

class ContactBook : public StudentRegister {
protected:
    Result<nlohmann::ordered_json> write(const json& request) const {
        return contact_write::execute_in(app, config, address(), as_request(request));
    }
    Result<nlohmann::ordered_json> send(const std::string& kind, const json& payload, const std::string& op) const {
        return write(contact_request_json(kind, payload, op, address()));
    }
    // The result of an accepted or rejected receipt (the test fails on an error).
    json result_of(const std::string& kind, const json& payload, const std::string& op) const {
        auto r = send(kind, payload, op);
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
        return r.ok() ? json(r.value()["result"]) : json();
    }
    std::string error_of(const std::string& kind, const json& payload, const std::string& op) const {
        auto r = send(kind, payload, op);
        return r.ok() ? "accepted: " + r.value().dump() : r.error();
    }

    // A contact row with `fields` (text columns), its id.
    int64_t contact(const json& fields) const {
        std::string columns, values;
        for (auto it = fields.begin(); it != fields.end(); ++it) {
            columns += (columns.empty() ? "" : ",") + it.key();
            const std::string v = it->is_string() ? it->get<std::string>() : it->dump();
            std::string quoted;
            for (char c : v) quoted += c == '\'' ? std::string("''") : std::string(1, c);
            values += (values.empty() ? "" : ",") + (it->is_null() ? std::string("NULL") : "'" + quoted + "'");
        }
        sql("INSERT INTO contacts(" + columns + ") VALUES(" + values + ")");
        return last_id("contacts");
    }
    int64_t pupil(const std::string& last_name) const {
        sql("INSERT INTO students(last_name,first_name,status) VALUES('" + last_name + "','Léa','active')");
        return last_id("students");
    }
    void link(int64_t student, int64_t contact_id, const std::string& table = "student_parents") const {
        sql("INSERT INTO " + table + "(student_id,contact_id) VALUES(" + std::to_string(student) + "," +
            std::to_string(contact_id) + ")");
    }
    json image(int64_t id) const {
        auto c = connection();
        auto i = contact_write::row_image(c, id);
        if (!i || !i.value()) return json();
        return *i.value();
    }
    int64_t receipts() const { return count("contact_write_receipts"); }
};

}  // namespace vantrel::test_support
