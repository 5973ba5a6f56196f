// The checks of a student-register request before any database work: one table per family,
// each case a change to a request that passes, and the code the first failing check gives.
#include <functional>

#include "register/student_entry/validation.hpp"
#include "util/text.hpp"
#include "unit/register/student_entry/register_fixture.hpp"

using namespace vantrel;
using namespace vantrel::test_support;
using operation_contract::WriteRequest;

namespace {

// Every baseline gets exactly the four members entity, key, revision and row. The revision is "r-"
// plus the key, so it is never empty. The cases below that add a fifth member or blank the
// revision are refused, so the checks want exactly this shape.
json base_row(const std::string& entity, const std::string& key, json row) {
    return {{"entity", entity}, {"key", key}, {"revision", "r-" + key}, {"row", std::move(row)}};
}

// Pupil 12 of class 3, guardian 40 linked, authorised person 9: a line that passes.
json pupil_line() {
    // The order of the arrays is relied on by index in the tests below. baselines[2] is the link
    // 12:40, baselines[4] is the person. mutations[0] is the pupil, [1] the contact and [2] the
    // person. Each mutated row has its baseline, and contact 40 is tied to pupil 12 only by the
    // link baseline.
    return {{"row_id", "r-12"},
            {"lookup_revision", "l"},
            {"year", kYear},
            {"year_revision", "y"},
            {"student_id", 12},
            {"baselines", json::array({base_row("student", "12", {{"id", 12}, {"class_id", 3}}),
                                       base_row("class", "3", {{"id", 3}, {"year", kYear}}),
                                       base_row("parent", "12:40", {{"id", 1}, {"student_id", 12}, {"contact_id", 40}}),
                                       base_row("contact", "40", {{"id", 40}}),
                                       base_row("person", "9", {{"id", 9}, {"student_id", 12}})})},
            {"mutations", json::array({{{"entity", "student"}, {"key", "12"}, {"id", 12}, {"values", {{"first_name", "Zoé"}, {"class_id", 3}}}},
                                       {{"entity", "contact"}, {"key", "40"}, {"id", 40}, {"values", {{"phone", "01"}}}},
                                       {{"entity", "person"}, {"key", "9"}, {"id", 9}, {"values", {{"student_id", 12}, {"phone", "02"}}}}})}};
}

// A new pupil -1 with a new class -4 of the year and a new guardian -2.
json new_line() {
    // Negative ids are provisional and there are no baselines, because no row exists yet. Each
    // mutation comes after the rows it names: class -4 before the pupil, and contact -2 before the
    // link keyed "-1:-2". Swapping the contact and the link is refused below. The link's own id,
    // -3, is separate from its two-part key.
    return {{"row_id", "r-new"},
            {"lookup_revision", "l"},
            {"year", kYear},
            {"year_revision", "y"},
            {"student_id", -1},
            {"baselines", json::array()},
            {"mutations", json::array({{{"entity", "class"}, {"key", "-4"}, {"id", -4}, {"values", {{"name", "CP"}, {"year", kYear}}}},
                                       {{"entity", "student"}, {"key", "-1"}, {"id", -1}, {"values", {{"last_name", "A"}, {"class_id", -4}}}},
                                       {{"entity", "contact"}, {"key", "-2"}, {"id", -2}, {"values", {{"full_name", "B"}}}},
                                       {{"entity", "parent"}, {"key", "-1:-2"}, {"id", -3}, {"values", {{"student_id", -1}, {"contact_id", -2}}}}})}};
}

// Holds only the members common to every roster kind. Each case adds the members of its own kind,
// such as name, class_id or student_ids.
json roster_base(json baselines) {
    return {{"row_id", "c-1"}, {"year", kYear}, {"year_revision", "y"}, {"baselines", std::move(baselines)}};
}
// The id is parsed from the key with std::stoll, so callers must pass a decimal key. The row's id
// then equals the key.
json class_base(const std::string& key) { return base_row("class", key, {{"id", std::stoll(key)}, {"year", kYear}}); }
json pupil_base(const std::string& key) { return base_row("student", key, {{"id", std::stoll(key)}}); }

// One request per case. An empty code means validate must succeed; otherwise it must fail with
// exactly that code.
struct Case {
    const char* name;
    std::string kind;
    json payload;
    // Runs on the built request, so it can reach what the payload cannot: operation id, context
    // and hash. A change that rewrites payloadJson must call rehash, or the hash check answers
    // before the check under test.
    std::function<void(WriteRequest&)> change = {};  // after the request is built
    std::string code = {};                           // empty: the request passes
};

// Every case uses operation id "op-1". On an unexpected pass, ASSERT_FALSE returns from this
// helper, so the remaining cases of that table are skipped. SCOPED_TRACE labels any failure with
// the case name.
void expect_codes(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        WriteRequest r = student_request(c.kind, c.payload, "op-1");
        if (c.change) c.change(r);
        auto checked = student_entry::validate(r);
        SCOPED_TRACE(c.name);
        if (c.code.empty()) {
            EXPECT_TRUE(checked.ok()) << checked.error();
        } else {
            ASSERT_FALSE(checked.ok());
            EXPECT_EQ(checked.error(), c.code);
        }
    }
}

// Takes the payload by value, so the const line of a test stays intact and each case edits its own
// copy.
json edited(json payload, const std::function<void(json&)>& edit) {
    edit(payload);
    return payload;
}

// Recomputes the hash with the line-joined scheme over kind and payload, the one validate accepts.
// A sha256 of the payload alone, or the length-framed scheme, both give
// student_entry_hash_mismatch below.
void rehash(WriteRequest& r) { r.requestHash = operation_contract::line_joined_request_hash(r.kind, r.payloadJson); }

}  // namespace

TEST(StudentEntryValidation, BoundsHashAndContextComeFirst) {
    const json line = pupil_line();
    // The cases that change the operation id also set intentId, because an intent different from
    // the operation id is itself refused. The empty row_id case also blanks the object id to
    // "student-entry:", so the context check passes and the row_id check gives the code.
    std::vector<Case> cases = {
        {"the line as sent", "row_apply", line},
        {"unknown kind", "row_delete", line, {}, "student_entry_operation_invalid"},
        {"operation id of 200 bytes", "row_apply", line,
         [](WriteRequest& r) { r.operationId = r.operationContext->intentId = std::string(200, 'o'); }},
        {"operation id of 201 bytes", "row_apply", line,
         [](WriteRequest& r) { r.operationId = r.operationContext->intentId = std::string(201, 'o'); },
         "student_entry_operation_invalid"},
        {"payload of exactly 16 MiB", "row_apply", line,
         [](WriteRequest& r) {
             // Trailing spaces keep the JSON valid. A payload of exactly kLargestPayload bytes
             // passes, so the bound is inclusive.
             r.payloadJson.resize(student_entry::kLargestPayload, ' ');
             rehash(r);
         }},
        {"payload one byte longer", "row_apply", line,
         [](WriteRequest& r) {
             // One byte over gives student_entry_operation_invalid, not a JSON error, so the size
             // is checked before the payload is parsed.
             r.payloadJson.resize(student_entry::kLargestPayload + 1, ' ');
             rehash(r);
         },
         "student_entry_operation_invalid"},
        {"hash over the payload only", "row_apply", line,
         [](WriteRequest& r) { r.requestHash = text::hex_lower(text::sha256(r.payloadJson)); }, "student_entry_hash_mismatch"},
        {"hash with the database path", "row_apply", line,
         [](WriteRequest& r) { r.requestHash = operation_contract::length_framed_request_hash("sqlite:/d/x.db", r.kind, r.payloadJson); },
         "student_entry_hash_mismatch"},
        {"hash in upper case", "row_apply", line,
         [](WriteRequest& r) { for (auto& ch : r.requestHash) ch = static_cast<char>(toupper(ch)); }, "student_entry_hash_mismatch"},
        {"wrong hash and an account: the hash first", "row_apply", line,
         [](WriteRequest& r) {
             // Flips the first hex digit so it surely differs: '0' becomes '1', anything else
             // becomes '0'. Paired with a set account, the expected code shows the hash is checked
             // before the context.
             r.requestHash[0] = r.requestHash[0] == '0' ? '1' : '0';
             r.operationContext->accountId = "dir@ecole.fr";
         },
         "student_entry_hash_mismatch"},
        {"account set", "row_apply", line, [](WriteRequest& r) { r.operationContext->accountId = "dir@ecole.fr"; },
         "student_entry_context_invalid"},
        {"target set", "row_apply", line, [](WriteRequest& r) { r.operationContext->targetId = "x"; }, "student_entry_context_invalid"},
        {"no school", "row_apply", line, [](WriteRequest& r) { r.operationContext->schoolId.reset(); }, "student_entry_context_invalid"},
        {"intent of another operation", "row_apply", line, [](WriteRequest& r) { r.operationContext->intentId = "op-2"; },
         "student_entry_context_invalid"},
        {"another step", "row_apply", line, [](WriteRequest& r) { r.operationContext->step = "smtp.send"; },
         "student_entry_context_invalid"},
        {"object of another row", "row_apply", line, [](WriteRequest& r) { r.operationContext->objectId = "student-entry:r-8"; },
         "student_entry_context_invalid"},
        {"payload not JSON", "row_apply", line,
         [](WriteRequest& r) {
             // Truncated JSON, rehashed so it gets past the hash check and fails at parsing.
             r.payloadJson = "{\"row_id\":";
             rehash(r);
         },
         "student_entry_json_invalid"},
        {"a member twice", "row_apply", line,
         [](WriteRequest& r) {
             // Inserts a second "year" right after the opening brace. A duplicate member is
             // refused as invalid JSON rather than one copy winning.
             r.payloadJson.insert(1, "\"year\":\"2024-2025\",");
             rehash(r);
         },
         "student_entry_json_invalid"},
        {"payload an array", "row_apply", json::array({line}), {}, "student_entry_payload_invalid"},
        {"rowId for row_id", "row_apply", edited(line, [](json& p) { p["rowId"] = p["row_id"]; p.erase("row_id"); }), {},
         "student_entry_payload_invalid"},
        {"empty row_id", "row_apply", edited(line, [](json& p) { p["row_id"] = ""; }),
         [](WriteRequest& r) { r.operationContext->objectId = "student-entry:"; }, "student_entry_invalid_row_id"},
    };
    // The table order follows the order of the checks: bounds, hash, context, JSON, then payload
    // shape.
    expect_codes(cases);
}

TEST(StudentEntryValidation, PupilLineMembers) {
    const json line = pupil_line();
    auto with_student = [&](json id) { return edited(line, [&](json& p) { p["student_id"] = id; }); };
    auto with_mutation = [&](size_t i, json m) { return edited(line, [&](json& p) { p["mutations"][i] = m; }); };
    auto values_of = [&](size_t i, json values) { return edited(line, [&](json& p) { p["mutations"][i]["values"] = values; }); };
    // Repeats the first baseline (pupil 12) until there are 256. Those identical duplicates still
    // pass, and 256 is the largest count allowed.
    json many = line;
    while (many["baselines"].size() < 256) many["baselines"].push_back(many["baselines"][0]);
    // student_id must be an exact integer: 12.0 and 2^53 are refused like 0 and 1.5. A negative id
    // passes that check and fails only because no mutation creates pupil -3. A fraction in a value
    // passes here; the writer refuses it later. A person may be deleted through a line with values
    // null, a contact may not.
    std::vector<Case> cases = {
        {"pupil 0", "row_apply", with_student(0), {}, "student_entry_target_invalid"},
        {"pupil 1.5", "row_apply", with_student(1.5), {}, "student_entry_target_invalid"},
        {"pupil 12.0", "row_apply", with_student(12.0), {}, "student_entry_target_invalid"},
        {"pupil 2^53", "row_apply", with_student(9007199254740992LL), {}, "student_entry_target_invalid"},
        {"pupil -3 passes the target check", "row_apply", with_student(-3), {}, "student_entry_line_scope_invalid"},
        {"256 baselines", "row_apply", many},
        {"257 baselines", "row_apply", edited(many, [](json& p) { p["baselines"].push_back(p["baselines"][0]); }), {},
         "student_entry_invalid_baselines"},
        {"a baseline with a fifth member", "row_apply", edited(line, [](json& p) { p["baselines"][1]["seen"] = true; }), {},
         "student_entry_preimage_invalid"},
        {"a baseline with an empty revision", "row_apply", edited(line, [](json& p) { p["baselines"][1]["revision"] = ""; }), {},
         "student_entry_preimage_invalid"},
        {"a baseline of an unknown entity", "row_apply", edited(line, [](json& p) { p["baselines"][1]["entity"] = "Class"; }), {},
         "student_entry_entity_invalid"},
        {"a mutation of the year", "row_apply", with_mutation(1, {{"entity", "year"}, {"key", kYear}, {"id", 0}, {"values", json::object()}}),
         {}, "student_entry_mutation_invalid"},
        {"entity Student", "row_apply", with_mutation(1, {{"entity", "Student"}, {"key", "12"}, {"id", 12}, {"values", json::object()}}),
         {}, "student_entry_entity_invalid"},
        {"a mutation without values", "row_apply", with_mutation(1, {{"entity", "contact"}, {"key", "40"}, {"id", 40}}), {},
         "student_entry_mutation_invalid"},
        {"an id written as text", "row_apply",
         with_mutation(1, {{"entity", "contact"}, {"key", "40"}, {"id", "40"}, {"values", json::object()}}), {},
         "student_entry_mutation_invalid"},
        {"values of another type", "row_apply", values_of(1, json::array()), {}, "student_entry_mutation_invalid"},
        {"id is no catalogue column", "row_apply",
         with_mutation(1, {{"entity", "class"}, {"key", "3"}, {"id", 3}, {"values", {{"id", 4}}}}), {}, "student_entry_column_invalid"},
        {"a boolean value", "row_apply", values_of(1, {{"phone", true}}), {}, "student_entry_column_invalid"},
        {"a protected pupil column", "row_apply", values_of(0, {{"class_id", 3}, {"onde_seen_at", "2025-09-01"}}), {},
         "student_entry_column_invalid"},
        {"a fraction passes here", "row_apply", values_of(1, {{"phone", 2.5}})},
        {"a contact deleted through a line", "row_apply", values_of(1, nullptr), {}, "student_entry_delete_invalid"},
        {"a person deleted through a line", "row_apply", values_of(2, nullptr)},
    };
    // The cases cover the member checks only; how the mutations fit together is in PupilLinePlan.
    expect_codes(cases);
}

TEST(StudentEntryValidation, PupilLinePlan) {
    const json line = pupil_line();
    auto edit = [&](const std::function<void(json&)>& f) { return edited(line, f); };
    // Calls new_line for each case, so every edit starts from a fresh line of provisional ids.
    auto edit_new = [&](const std::function<void(json&)>& f) { return edited(new_line(), f); };
    // The pupil's values must contain class_id, though it may be null. The pupil's own class may
    // get a level but not a new name. No other existing class may change. A link must be keyed
    // "pupil:contact" with this pupil's id; a one-part key is refused for scope, and an empty part
    // is refused as a bad key.
    std::vector<Case> cases = {
        {"a new pupil with its class and guardian", "row_apply", new_line()},
        {"no pupil mutation", "row_apply", edit([](json& p) { p["mutations"].erase(0); }), {}, "student_entry_line_scope_invalid"},
        {"two pupil mutations", "row_apply", edit([](json& p) { p["mutations"].push_back(p["mutations"][0]); }), {},
         "student_entry_line_scope_invalid"},
        {"an existing pupil without its baseline", "row_apply", edit([](json& p) { p["baselines"].erase(0); }), {},
         "student_entry_preimage_missing"},
        {"pupil values without class_id", "row_apply", edit([](json& p) { p["mutations"][0]["values"].erase("class_id"); }), {},
         "student_entry_line_scope_invalid"},
        {"pupil class_id null", "row_apply", edit([](json& p) { p["mutations"][0]["values"]["class_id"] = nullptr; })},
        {"a link before its contact", "row_apply",
         edit_new([](json& p) { std::swap(p["mutations"][2], p["mutations"][3]); }), {}, "student_entry_reference_type_invalid"},
        {"one provisional id for two entities", "row_apply",
         edit_new([](json& p) {
             // Reuses -2, already the new contact, for a person; one provisional id may not stand
             // for two entities.
             p["mutations"].push_back({{"entity", "person"}, {"key", "-2"}, {"id", -2}, {"values", {{"student_id", -1}}}});
         }),
         {}, "student_entry_reference_type_invalid"},
        {"a contact linked by no link", "row_apply",
         edit([](json& p) {
             // Drops the baseline of link 12:40. Contact 40 is still mutated but is no longer tied
             // to pupil 12, so it is out of the line's scope.
             p["baselines"].erase(2);
         }),
         {}, "student_entry_line_scope_invalid"},
        {"a contact linked by a link mutation", "row_apply",
         edit([](json& p) {
             // The same contact without the link baseline.
             p["baselines"].erase(2);
             // A link mutation keyed "12:40" ties the contact again, and the line passes. The
             // link's own id, -7, plays no part in the key.
             p["mutations"].push_back({{"entity", "parent"}, {"key", "12:40"}, {"id", -7}, {"values", {{"student_id", 12}, {"contact_id", 40}}}});
         })},
        {"a link of another pupil", "row_apply",
         edit([](json& p) { p["mutations"].push_back({{"entity", "parent"}, {"key", "13:40"}, {"id", 0}, {"values", nullptr}}); }), {},
         "student_entry_line_scope_invalid"},
        {"a link keyed by one number", "row_apply",
         edit([](json& p) { p["mutations"].push_back({{"entity", "parent"}, {"key", "12"}, {"id", 0}, {"values", nullptr}}); }), {},
         "student_entry_line_scope_invalid"},
        {"a link key with an empty part", "row_apply",
         edit([](json& p) { p["mutations"].push_back({{"entity", "unlinked"}, {"key", "12:"}, {"id", 0}, {"values", nullptr}}); }), {},
         "student_entry_key_invalid"},
        {"the pupil's class renamed", "row_apply",
         edit([](json& p) { p["mutations"].push_back({{"entity", "class"}, {"key", "3"}, {"id", 3}, {"values", {{"name", "CP B"}}}}); }),
         {}, "student_entry_line_scope_invalid"},
        {"the pupil's class given a level", "row_apply",
         edit([](json& p) { p["mutations"].push_back({{"entity", "class"}, {"key", "3"}, {"id", 3}, {"values", {{"level", "CE1"}}}}); })},
        {"another class", "row_apply",
         edit([](json& p) { p["mutations"].push_back({{"entity", "class"}, {"key", "5"}, {"id", 5}, {"values", {{"level", "CE1"}}}}); }),
         {}, "student_entry_line_scope_invalid"},
        {"a new class of another year", "row_apply",
         edit_new([](json& p) { p["mutations"][0]["values"]["year"] = "2026-2027"; }), {}, "student_entry_line_scope_invalid"},
        {"a person of another pupil", "row_apply",
         edit([](json& p) { p["baselines"][4]["row"]["student_id"] = 13; }), {}, "student_entry_line_scope_invalid"},
        {"a person given to another pupil", "row_apply",
         edit([](json& p) { p["mutations"][2]["values"]["student_id"] = 13; }), {}, "student_entry_line_scope_invalid"},
        {"an id of 2^53", "row_apply",
         edit([](json& p) {
             // The key is changed too, so only the id's size can trigger the code. 2^53 is past
             // the exact-integer range.
             p["mutations"][1]["id"] = 9007199254740992LL;
             p["mutations"][1]["key"] = "9007199254740992";
         }),
         {}, "student_entry_id_invalid"},
        {"an id of 2^53 - 1 passes that check", "row_apply",
         edit([](json& p) {
             // 2^53 - 1 passes the id check. The line then fails only on scope, because no link
             // ties that contact to the pupil. The largest id allowed is therefore 2^53 - 1.
             p["mutations"][1]["id"] = 9007199254740991LL;
             p["mutations"][1]["key"] = "9007199254740991";
         }),
         {}, "student_entry_line_scope_invalid"},
        {"a key that is not the id", "row_apply", edit([](json& p) { p["mutations"][1]["key"] = "+40"; }), {},
         "student_entry_key_invalid"},
        {"a link to a contact no one created", "row_apply",
         edit_new([](json& p) {
             // Names contact -9, which no mutation creates. That is
             // student_entry_reference_invalid, unlike the misordered link, which gets
             // reference_type_invalid. A class_id written as text "3" falls in the same reference
             // family.
             p["mutations"].push_back({{"entity", "parent"}, {"key", "-1:-9"}, {"id", -8}, {"values", {{"student_id", -1}, {"contact_id", -9}}}});
         }),
         {}, "student_entry_reference_invalid"},
        {"a class written as text", "row_apply", edit([](json& p) { p["mutations"][0]["values"]["class_id"] = "3"; }), {},
         "student_entry_reference_invalid"},
    };
    // The key "+40" above is refused as a bad key, so a key must be the plain decimal text of its
    // id.
    expect_codes(cases);
}

TEST(StudentEntryValidation, Drafts) {
    // expected_raw null means no draft is expected to exist yet. record_json is text that must
    // itself parse. Its rowId, draftId and schoolId must agree with the request: a schoolId of "b"
    // or a draftId of "d-2" is refused.
    const json preserve = {{"row_id", "r-9"},
                           {"draft_id", "d-1"},
                           {"expected_raw", nullptr},
                           {"record_json", R"({"rowId":"r-9","draftId":"d-1","schoolId":"a","nom":"Martin"})"}};
    // A retire carries no record_json. Even a null record_json is refused. expected_raw may be
    // left out, but when present it must be a string or null; a number is refused.
    const json retire = {{"row_id", "r-9"}, {"draft_id", "d-1"}, {"expected_raw", "{}"}};
    auto record = [&](const std::string& text) { return edited(preserve, [&](json& p) { p["record_json"] = text; }); };
    // A record that does not parse and an empty record get different codes. A member of another
    // kind, such as year, is refused in a draft payload.
    std::vector<Case> cases = {
        {"a draft kept", "draft_preserve", preserve},
        {"a draft retired", "draft_retire", retire},
        {"expected_raw absent", "draft_retire", edited(retire, [](json& p) { p.erase("expected_raw"); })},
        {"retire with record_json null", "draft_retire", edited(retire, [](json& p) { p["record_json"] = nullptr; }), {},
         "student_entry_payload_invalid"},
        {"expected_raw 5", "draft_retire", edited(retire, [](json& p) { p["expected_raw"] = 5; }), {}, "student_entry_preimage_invalid"},
        {"no draft_id", "draft_retire", edited(retire, [](json& p) { p.erase("draft_id"); }), {}, "student_entry_invalid_draft_id"},
        {"record of another school", "draft_preserve", record(R"({"rowId":"r-9","draftId":"d-1","schoolId":"b"})"), {},
         "student_entry_record_invalid"},
        {"record of another draft", "draft_preserve", record(R"({"rowId":"r-9","draftId":"d-2","schoolId":"a"})"), {},
         "student_entry_record_invalid"},
        {"record naming the row by a number", "draft_preserve", record(R"({"rowId":9,"draftId":"d-1","schoolId":"a"})"), {},
         "student_entry_record_invalid"},
        {"record not JSON", "draft_preserve", record("{"), {}, "student_entry_record_invalid"},
        {"empty record", "draft_preserve", record(""), {}, "student_entry_invalid_record_json"},
        {"a member of another kind", "draft_preserve", edited(preserve, [](json& p) { p["year"] = kYear; }), {},
         "student_entry_payload_invalid"},
    };
    // A rowId given as a number fails, so the record's members are compared as strings.
    expect_codes(cases);
}

TEST(StudentEntryValidation, RosterPayloadsAndTheirBaselines) {
    // The level member is added only when given, so creates without it test that level is
    // optional.
    auto create = [](json baselines, json name, std::optional<json> level = std::nullopt) {
        json p = roster_base(std::move(baselines));
        p["name"] = std::move(name);
        if (level) p["level"] = *level;
        return p;
    };
    // The class_id value and the baseline key are set separately, so cases can make them disagree
    // or give class_id a non-integer type.
    auto delete_of = [](json class_id, const std::string& key) {
        json p = roster_base(json::array({class_base(key)}));
        p["class_id"] = std::move(class_id);
        return p;
    };
    // The baseline row is null and class_id is 7. These cases test only the key's form: leading
    // zeros, a sign, a negative, a decimal point and 2^53 are each refused.
    auto with_key = [](const std::string& key) {
        json p = roster_base(json::array({base_row("class", key, nullptr)}));
        p["class_id"] = 7;
        return p;
    };
    auto levels = [](json level) {
        json p = roster_base(json::array({class_base("7")}));
        p["class_id"] = 7;
        p["level"] = std::move(level);
        return p;
    };
    // class_level defaults to null. An empty class_level passes on a move, though an empty level
    // on a create or a level set is refused.
    auto move = [](json ids, json baselines, json class_level = nullptr) {
        json p = roster_base(std::move(baselines));
        p["class_id"] = 7;
        p["student_ids"] = std::move(ids);
        p["class_level"] = std::move(class_level);
        return p;
    };
    // 200 two-byte UTF-8 characters make 400 bytes and pass, while 201 one-byte characters fail.
    // The name bound counts characters, not bytes.
    std::string accented;
    for (int i = 0; i < 200; ++i) accented += "é";
    // 257 ids, one past the bound. The count code comes first even though most of these pupils
    // have no baseline.
    json many_ids = json::array();
    for (int i = 1; i <= 257; ++i) many_ids.push_back(i);
    // The baselines list pupil 5 before pupil 3, while the moves send [3, 5], and the move passes.
    // Baseline order need not follow the ids.
    const json move_baselines = json::array({class_base("7"), pupil_base("5"), pupil_base("3")});

    // Each roster kind accepts only the baselines it needs. A class delete takes its own class and
    // no person. A create takes none or distinct classes, never a pupil. A pupil delete takes only
    // that pupil. An empty name gets student_entry_invalid_name, not the payload code, and a
    // trailing no-break space counts as a space.
    std::vector<Case> cases = {
        {"key 007", "class_delete", with_key("007"), {}, "student_entry_preimage_invalid"},
        {"key +7", "class_delete", with_key("+7"), {}, "student_entry_preimage_invalid"},
        {"key -7", "class_delete", with_key("-7"), {}, "student_entry_preimage_invalid"},
        {"key 7.0", "class_delete", with_key("7.0"), {}, "student_entry_preimage_invalid"},
        {"key 2^53", "class_delete", with_key("9007199254740992"), {}, "student_entry_preimage_invalid"},
        {"key 2^53 - 1", "class_delete", delete_of(9007199254740991LL, "9007199254740991")},
        {"a baseline with a fifth member", "class_delete",
         edited(delete_of(7, "7"), [](json& p) { p["baselines"][0]["seen"] = 1; }), {}, "student_entry_preimage_invalid"},
        {"a baseline without revision", "class_delete",
         edited(with_key("7"), [](json& p) { p["baselines"][0].erase("revision"); }), {}, "student_entry_preimage_invalid"},
        {"a person baseline", "class_delete",
         edited(delete_of(7, "7"), [](json& p) { p["baselines"].push_back(base_row("person", "4", nullptr)); }), {},
         "student_entry_preimage_invalid"},
        {"no year", "class_delete", edited(delete_of(7, "7"), [](json& p) { p.erase("year"); }), {}, "student_entry_invalid_year"},
        {"class_id 1.0", "class_delete", delete_of(7.0, "7"), {}, "student_entry_target_invalid"},
        {"class_id as text", "class_delete", delete_of("7", "7"), {}, "student_entry_target_invalid"},
        {"another class's baseline", "class_delete", delete_of(7, "8"), {}, "student_entry_preimage_invalid"},
        {"a class created with no baseline", "class_create", create(json::array(), "CP A")},
        {"a name with a leading space", "class_create", create(json::array(), " CP A"), {}, "student_entry_payload_invalid"},
        {"a name ending in a no-break space", "class_create", create(json::array(), "CP A\u00a0"), {}, "student_entry_payload_invalid"},
        {"a name of 201 characters", "class_create", create(json::array(), std::string(201, 'c')), {}, "student_entry_payload_invalid"},
        {"200 accented characters", "class_create", create(json::array(), accented)},
        {"an empty name", "class_create", create(json::array(), ""), {}, "student_entry_invalid_name"},
        {"an empty level", "class_create", create(json::array(), "CP", json("")), {}, "student_entry_payload_invalid"},
        {"a level of 100 bytes", "class_create", create(json::array(), "CP", json(std::string(100, 'n')))},
        {"a level of 101 bytes", "class_create", create(json::array(), "CP", json(std::string(101, 'n'))), {},
         "student_entry_payload_invalid"},
        {"a pupil baseline on a class created", "class_create", create(json::array({pupil_base("3")}), "CP"), {},
         "student_entry_preimage_invalid"},
        {"one class twice", "class_create", create(json::array({class_base("3"), class_base("3")}), "CP"), {},
         "student_entry_preimage_invalid"},
        {"a rename without its class's baseline", "class_rename",
         edited(create(json::array({class_base("3")}), "CP B"), [](json& p) { p["class_id"] = 7; }), {},
         "student_entry_preimage_invalid"},
        {"an empty level set", "class_levels_set", levels(""), {}, "student_entry_payload_invalid"},
        {"a level set to null", "class_levels_set", levels(nullptr)},
        {"pupils moved", "students_move", move(json::array({3, 5}), move_baselines)},
        {"an empty class level on a move", "students_move", move(json::array({3, 5}), move_baselines, "")},
        {"a class level of 101 bytes", "students_move", move(json::array({3, 5}), move_baselines, std::string(101, 'n')), {},
         "student_entry_payload_invalid"},
        {"one pupil twice", "students_move", move(json::array({3, 3}), move_baselines), {}, "student_entry_target_invalid"},
        {"no pupil", "students_move", move(json::array(), move_baselines), {}, "student_entry_target_invalid"},
        {"257 pupils", "students_move", move(many_ids, move_baselines), {}, "student_entry_invalid_student_ids"},
        {"a pupil without baseline", "students_move", move(json::array({3, 5, 6}), move_baselines), {},
         "student_entry_preimage_invalid"},
        {"a pupil deleted", "student_delete", edited(roster_base(json::array({pupil_base("4")})), [](json& p) { p["student_id"] = 4; })},
        {"a pupil deleted with a class baseline", "student_delete",
         edited(roster_base(json::array({pupil_base("4"), class_base("3")})), [](json& p) { p["student_id"] = 4; }), {},
         "student_entry_preimage_invalid"},
    };
    // The 2^53 - 1 delete passes, so the key bound matches the id bound of the pupil lines.
    expect_codes(cases);
}
