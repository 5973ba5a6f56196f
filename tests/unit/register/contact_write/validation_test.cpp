// Requests of the contact writer judged before any database is opened: bounds, the framed
// request hash, every payload rule of the six kinds, the draft record and the context.
#include "register/contact_write/guardian.hpp"
#include "unit/register/contact_write/contact_fixture.hpp"
#include "util/text.hpp"

using namespace vantrel;
using namespace vantrel::test_support;

namespace {

// This is the path validate receives, and the path the request hash frames.
const std::string kPath = "/d/x.db";

json row_of(int64_t id) {
    // The image has every contact column null except id and status. The validation cases accept it
    // as the expected row for that id.
    json row = json::object();
    for (auto c : contact_write::kContactColumns) row[std::string(c)] = nullptr;
    row["id"] = id;
    row["status"] = "active";
    return row;
}

json merged_values() {
    // The result is a reconcile "merged" record: every guardian field null and status active.
    json m = json::object();
    for (auto f : contact_write::kGuardianFields) m[std::string(f)] = nullptr;
    m["status"] = "active";
    return m;
}

json draft_record(const std::string& id, json changes = json::object()) {
    // The member "extra" shows that a record may carry unknown members and still pass
    // ("preserve"). update replaces the top-level members named in changes.
    json r = {{"schema", 1}, {"draft_id", id}, {"school_id", "a"}, {"contact_id", 4}, {"base", nullptr},
              {"values", contact_values("a@b.fr")}, {"extra", "kept"}};
    r.update(changes);
    return r;
}

json without(json value, const std::string& member) {
    value.erase(member);
    return value;
}

std::string verdict(const json& request, const std::string& path = kPath) {
    // Validation needs only the path and the request, with no database. The result is "ok" or the
    // error code.
    auto plan = contact_write::validate(path, as_request(request));
    return plan ? "ok" : plan.error();
}

std::string verdict(const std::string& kind, const json& payload) {
    return verdict(contact_request_json(kind, payload, "op-1", kPath));
}

}  // namespace

TEST(ContactValidation, TheHashFramesThePathTheKindAndThePayloadByTheirLengths) {
    // Each part is framed by its length in bytes: "/d/x.db" has 7, "draft_retire" 12 and "{}" 2.
    // This gives "7:/d/x.db12:draft_retire2:{}", whose SHA-256 is compared as lowercase hex.
    const std::string digest = text::hex_lower(text::sha256("7:/d/x.db12:draft_retire2:{}"));
    json request = contact_request_text("draft_retire", "{}", "op-1", kPath, contact_context("op-1", "contacts:draft:"));
    ASSERT_EQ(request["requestHash"], digest);
    // The correct hash passes, and the empty payload is then refused: the hash is checked before
    // the payload rules.
    EXPECT_EQ(verdict(request), "contact_write_invalid_payload");

    std::string upper = digest;
    // Uppercase hex of the same digest is refused, so the hash is compared as exact text.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    request["requestHash"] = upper;
    EXPECT_EQ(verdict(request), "contact_write_hash_mismatch");
    // A hash that leaves out the framed path is refused.
    request["requestHash"] = text::hex_lower(text::sha256("12:draft_retire2:{}"));
    EXPECT_EQ(verdict(request), "contact_write_hash_mismatch");
    // The path as received, not resolved.
    request["requestHash"] = digest;
    // "/d/./x.db" names the same file but in different bytes, so it changes the hash.
    EXPECT_EQ(verdict(request, "/d/./x.db"), "contact_write_hash_mismatch");
}

TEST(ContactValidation, BoundsComeBeforeTheHash) {
    // An unknown kind, an operation id of 201 bytes, an empty operation id and an oversized
    // payload are all answered invalid_operation, even under the hash "x". The bounds are
    // therefore judged before the hash.
    json bad_kind = contact_request_json("contact_merge", json::object(), "op-1", kPath);
    bad_kind["requestHash"] = "x";
    EXPECT_EQ(verdict(bad_kind), "contact_write_invalid_operation");
    const std::string long_id(201, 'o');
    json long_op = contact_request_json("draft_retire", json::object(), long_id, kPath);
    long_op["requestHash"] = "x";
    EXPECT_EQ(verdict(long_op), "contact_write_invalid_operation");
    json empty_op = contact_request_json("draft_retire", json::object(), "", kPath);
    EXPECT_EQ(verdict(empty_op), "contact_write_invalid_operation");
    // The payload is kLargestPayload 'a' characters plus the 8 bytes of {"x":""}, so it is just
    // over the limit.
    const std::string big = "{\"x\":\"" + std::string(contact_write::kLargestPayload, 'a') + "\"}";
    EXPECT_EQ(verdict(contact_request_text("draft_retire", big, "op-1", kPath, contact_context("op-1", "x"))),
              "contact_write_invalid_operation");
}

TEST(ContactValidation, PayloadRulesOfEveryKind) {
    const json values = contact_values("a@b.fr");
    // with returns a copy of base with one member replaced, leaving the shared values untouched.
    auto with = [](json base, const std::string& m, json v) { base[m] = std::move(v); return base; };
    const json row5 = row_of(5);
    struct Case {
        const char* name;
        std::string kind;
        json payload;
        std::string expected;
    };
    const std::string bad = "contact_write_invalid_payload";
    // The cases below show these rules. Ids are integers from 1 to 2^53 − 1, so 7.0 and "5" are
    // refused. A new upsert has id 0 and a null expected row; any other id needs a 25-member image
    // of the same id. Kind is lowercase and not empty, or null. Value members are all present and
    // are strings or null. Role is refused at 20001 bytes while 1000000 bytes of notes pass. A
    // merge needs two ids. In a reconcile, merged may not be "radiated", and proof must be one of
    // the named texts.
    const std::vector<Case> cases = {
        {"delete with an extra member", "contact_delete", {{"id", 5}, {"expected", row5}, {"values", values}}, bad},
        {"delete of id 0", "contact_delete", {{"id", 0}, {"expected", row_of(0)}}, bad},
        {"delete of a negative id", "contact_delete", {{"id", -5}, {"expected", row_of(-5)}}, bad},
        {"delete of 7.0", "contact_delete", {{"id", 7.0}, {"expected", row_of(7)}}, bad},
        {"delete of a string id", "contact_delete", {{"id", "5"}, {"expected", row5}}, bad},
        {"delete of 2^53 - 1", "contact_delete", {{"id", 9007199254740991}, {"expected", row_of(9007199254740991)}}, "ok"},
        {"delete of 2^53", "contact_delete", {{"id", 9007199254740992}, {"expected", row_of(9007199254740992)}}, bad},
        {"upsert new with an expected row", "contact_upsert", {{"id", 0}, {"expected", row_of(0)}, {"values", values}}, bad},
        {"upsert of 5 without expected row", "contact_upsert", {{"id", 5}, {"expected", nullptr}, {"values", values}}, bad},
        {"upsert new", "contact_upsert", {{"id", 0}, {"expected", nullptr}, {"values", values}}, "ok"},
        {"image of another id", "contact_upsert", {{"id", 5}, {"expected", row_of(6)}, {"values", values}}, bad},
        {"image of 24 members", "contact_upsert", {{"id", 5}, {"expected", without(row5, "pcs")}, {"values", values}}, bad},
        {"kind with a capital", "contact_upsert", {{"id", 0}, {"expected", nullptr}, {"values", with(values, "kind", "Parent")}}, bad},
        {"empty kind", "contact_upsert", {{"id", 0}, {"expected", nullptr}, {"values", with(values, "kind", "")}}, bad},
        {"role one byte too long", "contact_upsert", {{"id", 0}, {"expected", nullptr}, {"values", with(values, "role", std::string(20001, 'r'))}}, bad},
        {"notes of 1000000 bytes and no kind", "contact_upsert",
         {{"id", 0}, {"expected", nullptr}, {"values", with(with(values, "notes", std::string(1000000, 'n')), "kind", nullptr)}}, "ok"},
        {"a value that is a number", "contact_upsert", {{"id", 0}, {"expected", nullptr}, {"values", with(values, "phone", 612)}}, bad},
        {"values without notes", "contact_upsert", {{"id", 0}, {"expected", nullptr}, {"values", without(values, "notes")}}, bad},
        {"merge of one contact", "guardians_merge", {{"keep_id", 5}, {"drop_id", 5}, {"keep_expected", row5}, {"drop_expected", row5}}, bad},
        {"merge", "guardians_merge", {{"keep_id", 5}, {"drop_id", 6}, {"keep_expected", row5}, {"drop_expected", row_of(6)}}, "ok"},
        {"reconcile with a struck-off status", "guardians_reconcile",
         {{"keep_id", 5}, {"drop_id", 6}, {"keep_expected", row5}, {"drop_expected", row_of(6)}, {"merged", with(merged_values(), "status", "radiated")}, {"proof", "phone"}}, bad},
        {"reconcile with an unknown proof", "guardians_reconcile",
         {{"keep_id", 5}, {"drop_id", 6}, {"keep_expected", row5}, {"drop_expected", row_of(6)}, {"merged", merged_values()}, {"proof", "email"}}, bad},
        {"reconcile with a proof that is no text", "guardians_reconcile",
         {{"keep_id", 5}, {"drop_id", 6}, {"keep_expected", row5}, {"drop_expected", row_of(6)}, {"merged", merged_values()}, {"proof", 1}}, bad},
        {"reconcile with a merged number", "guardians_reconcile",
         {{"keep_id", 5}, {"drop_id", 6}, {"keep_expected", row5}, {"drop_expected", row_of(6)}, {"merged", with(merged_values(), "pcs", 3)}, {"proof", "child"}}, bad},
        {"reconcile", "guardians_reconcile",
         {{"keep_id", 5}, {"drop_id", 6}, {"keep_expected", row5}, {"drop_expected", row_of(6)}, {"merged", merged_values()}, {"proof", "renamed"}}, "ok"},
        {"draft id with a space", "draft_retire", {{"draft_id", "a b"}, {"expected_record", "{}"}}, bad},
        {"draft id with an underscore", "draft_retire", {{"draft_id", "a_b"}, {"expected_record", "{}"}}, bad},
        {"draft id with an accent", "draft_retire", {{"draft_id", "brouillon-é"}, {"expected_record", "{}"}}, bad},
        {"draft id of 201 bytes", "draft_retire", {{"draft_id", std::string(201, 'd')}, {"expected_record", "{}"}}, bad},
        {"retire without expected record", "draft_retire", {{"draft_id", "d-1"}, {"expected_record", nullptr}}, bad},
        {"retire", "draft_retire", {{"draft_id", "d-1"}, {"expected_record", "{}"}}, "ok"},
        {"preserve", "draft_preserve", {{"draft_id", "d-1"}, {"record_json", draft_record("d-1").dump()}, {"expected_record", nullptr}}, "ok"},
        {"record of schema 2", "draft_preserve", {{"draft_id", "d-1"}, {"record_json", draft_record("d-1", {{"schema", 2}}).dump()}, {"expected_record", nullptr}}, bad},
        {"record of another draft", "draft_preserve", {{"draft_id", "d-1"}, {"record_json", draft_record("d-2").dump()}, {"expected_record", nullptr}}, bad},
        {"record of another school", "draft_preserve", {{"draft_id", "d-1"}, {"record_json", draft_record("d-1", {{"school_id", "b"}}).dump()}, {"expected_record", nullptr}}, bad},
        {"record without base", "draft_preserve", {{"draft_id", "d-1"}, {"record_json", without(draft_record("d-1"), "base").dump()}, {"expected_record", nullptr}}, bad},
        {"record of contact 0", "draft_preserve", {{"draft_id", "d-1"}, {"record_json", draft_record("d-1", {{"contact_id", 0}}).dump()}, {"expected_record", nullptr}}, bad},
        {"record with invalid values", "draft_preserve", {{"draft_id", "d-1"}, {"record_json", draft_record("d-1", {{"values", with(values, "kind", "Parent")}}).dump()}, {"expected_record", nullptr}}, bad},
        {"record that is not JSON", "draft_preserve", {{"draft_id", "d-1"}, {"record_json", "{"}, {"expected_record", nullptr}}, bad},
    };
    for (const auto& c : cases) EXPECT_EQ(verdict(c.kind, c.payload), c.expected) << c.name;

    // The raw text repeats "id". It is sent unchanged through contact_request_text, and a
    // duplicate member makes the payload invalid.
    EXPECT_EQ(verdict(contact_request_text("contact_delete", "{\"id\":5,\"id\":5}", "op-1", kPath,
                                           contact_context("op-1", "contacts:contact:5"))),
              bad);
}

TEST(ContactValidation, ContextRules) {
    const json payload = {{"id", 5}, {"expected", row_of(5)}};
    // Each call sets one context member of an otherwise valid delete of contact 5. Setting
    // schoolId to "a" passes.
    auto with_context = [&](const std::string& member, json value, const std::string& op = "op-1") {
        json request = contact_request_json("contact_delete", payload, op, kPath);
        request["operationContext"][member] = std::move(value);
        return verdict(request);
    };
    EXPECT_EQ(with_context("schoolId", "a"), "ok");
    const std::string bad = "contact_write_context_invalid";
    // The values given here for step, accountId and targetId are refused.
    EXPECT_EQ(with_context("step", "smtp.send"), bad);
    EXPECT_EQ(with_context("accountId", "direction@ecole.fr"), bad);
    EXPECT_EQ(with_context("targetId", "x"), bad);
    // An objectId naming contact 6 is refused for a delete of contact 5, and an intentId other
    // than the operation id is refused too.
    EXPECT_EQ(with_context("objectId", "contacts:contact:6"), bad);
    EXPECT_EQ(with_context("intentId", "op-2"), bad);
    // A schoolId that is null or empty is refused.
    EXPECT_EQ(with_context("schoolId", nullptr), bad);
    EXPECT_EQ(with_context("schoolId", ""), bad);
    // A draft record without a school passes the payload, and the missing school is the context's fault.
    json record = draft_record("d-1");
    record.erase("school_id");
    json request = contact_request_json("draft_preserve", {{"draft_id", "d-1"}, {"record_json", record.dump()}, {"expected_record", nullptr}}, "op-1", kPath);
    // While the context names a school, the record without school_id is refused as a payload. Once
    // the context's schoolId is null, the answer becomes context_invalid, so the context's school
    // is judged first.
    EXPECT_EQ(verdict(request), "contact_write_invalid_payload");
    request["operationContext"]["schoolId"] = nullptr;
    EXPECT_EQ(verdict(request), bad);
}
