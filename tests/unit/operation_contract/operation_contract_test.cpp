// The native operation contract against the vectors that the interface twin runs too
// (ui/test/operationContract.test.js), plus the native-only readers.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "bridge/commands.hpp"
#include "operation_contract/context.hpp"
#include "operation_contract/write_request.hpp"
#include "util/text.hpp"

using namespace vantrel;
using namespace vantrel::operation_contract;

namespace {

// The file is read whole from VANTREL_TEST_VECTORS_DIR; the stream is not checked, so a missing
// file reaches Json::parse as empty text.
Json load_vectors() {
    std::ifstream in(std::string(VANTREL_TEST_VECTORS_DIR) + "/operation_contract.json");
    std::stringstream text;
    text << in.rdbuf();
    return Json::parse(text.str());
}

// A function-local static, loaded once on first use; the $context shorthand reads its bases from
// here, unexpanded.
const Json& raw_vectors() {
    static const Json v = load_vectors();
    return v;
}

// Expands the vectors' two shorthands ($repeat, $context).
Json expand(const Json& value) {
    // Arrays and objects are rebuilt element by element; any other value is returned as it is.
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& v : value) out.push_back(expand(v));
        return out;
    }
    if (!value.is_object()) return value;
    // {"$repeat":"ab","times":3,"then":"c"} gives "abababc"; without "then" nothing is appended.
    if (value.contains("$repeat")) {
        std::string out;
        for (int i = 0; i < value.at("times").get<int>(); ++i) out += value.at("$repeat").get<std::string>();
        return out + value.value("then", std::string());
    }
    if (value.contains("$context")) {
        // A copy of the named base, so the cached vectors stay unchanged. Members in "set" are
        // expanded first and then overwrite or add to the copy. Names in "drop" are removed.
        Json context = raw_vectors().at("bases").at(value.at("$context").get<std::string>());
        if (value.contains("set")) context.update(expand(value.at("set")));
        for (const auto& name : value.value("drop", Json::array())) context.erase(name.get<std::string>());
        return context;
    }
    Json out = Json::object();
    // An object without either shorthand keeps its keys and has each value expanded.
    for (const auto& [k, v] : value.items()) out[k] = expand(v);
    return out;
}

const Json& vectors() {
    // Expanded once on first use; the tests read this form, except where they take a base directly
    // from raw_vectors().
    static const Json v = expand(raw_vectors());
    return v;
}

// A null outcome in the vectors stands for no outcome, which maps to nullopt.
std::optional<std::string> outcome_or_null(const Json& v) {
    return v.is_null() ? std::nullopt : std::optional<std::string>(v.get<std::string>());
}

// Outcomes are compared as their text, the form the vectors store.
std::optional<std::string> text_of(std::optional<EffectOutcome> o) {
    return o ? std::optional<std::string>(std::string(outcome_text(*o))) : std::nullopt;
}

}  // namespace

// Validity and typed reading are checked separately, since each vector records both on their own.
// A canonical text, when given, must also read back to an equal context.
TEST(OperationContextVectors, ValidityTypedReadingAndCanonicalText) {
    for (const auto& c : vectors().at("contexts")) {
        const auto name = c.at("name").get<std::string>();
        const Json& context = c.at("context");
        EXPECT_EQ(valid_context(context), c.at("valid").get<bool>()) << name;
        auto read = OperationContext::from_json_value(context);
        EXPECT_EQ(read.ok(), c.at("reads").get<bool>()) << name << (read ? "" : ": " + read.error());
        if (c.contains("canonical")) {
            ASSERT_TRUE(read.ok()) << name;
            EXPECT_EQ(read.value().to_json_text(), c.at("canonical").get<std::string>()) << name;
            // The canonical text reads back as the same context.
            auto again = OperationContext::from_json_text(read.value().to_json_text());
            ASSERT_TRUE(again.ok()) << name;
            EXPECT_EQ(again.value(), read.value()) << name;
        }
    }
}

TEST(OperationContextVectors, ProofOutcomes) {
    for (const auto& c : vectors().at("proofs"))
        EXPECT_EQ(text_of(proof_effect(c.at("proof"))), outcome_or_null(c.at("outcome"))) << c.at("proof").dump();
}

// Each case builds a state at `from` with an unknown outcome, plus storage_committed evidence at
// `to`. A case either does not settle or settles as accepted, never as anything else.
TEST(OperationContextVectors, ExecutionNeverGoesBack) {
    const Json& context = raw_vectors().at("bases").at("commit");
    for (const auto& c : vectors().at("executionTransitions").at("cases")) {
        auto from = execution_from_text(c.at("from").get<std::string>());
        auto to = execution_from_text(c.at("to").get<std::string>());
        ASSERT_TRUE(from && to);
        auto settled = settle_operation(operation_state(context, *from, EffectOutcome::Unknown),
                                        operation_evidence(context, *to, Json{{"kind", "storage_committed"}}));
        EXPECT_EQ(settled.has_value(), c.at("settles").get<bool>()) << c.dump();
        if (settled) EXPECT_EQ(*settled, EffectOutcome::Accepted);
    }
}

TEST(OperationContextVectors, SettlementCases) {
    for (const auto& c : vectors().at("settlement"))
        EXPECT_EQ(text_of(settle_operation(c.at("state"), c.at("evidence"))), outcome_or_null(c.at("outcome")))
            << c.at("name").get<std::string>();
}

TEST(OperationContextVectors, DraftValidation) {
    for (const auto& c : vectors().at("drafts").at("cases")) {
        const auto name = c.at("name").get<std::string>();
        auto context = OperationContext::from_json_value(c.at("context"));
        ASSERT_TRUE(context.ok()) << name;
        EXPECT_EQ(context.value().validates_draft(c.at("draftId").get<std::string>(), c.at("email").get<std::string>(),
                                                  c.at("folder").get<std::string>()),
                  c.at("validates").get<bool>())
            << name;
    }
}

// The draft base settles an append for each of the four outcomes; once its targetId is removed it
// no longer settles one, checked here with accepted.
TEST(OperationContextVectors, DraftAppendSettlesEveryOutcome) {
    auto draft = OperationContext::from_json_value(raw_vectors().at("bases").at("draft")).value();
    for (auto o : {EffectOutcome::NotAttempted, EffectOutcome::Rejected, EffectOutcome::Accepted, EffectOutcome::Unknown})
        EXPECT_TRUE(draft.settles_append(o)) << outcome_text(o);
    draft.targetId.reset();
    EXPECT_FALSE(draft.settles_append(EffectOutcome::Accepted));
    auto commit = OperationContext::from_json_value(raw_vectors().at("bases").at("commit")).value();
    EXPECT_FALSE(commit.settles_append(EffectOutcome::Accepted));  // local.commit takes no protocol proof
}

// request_hash must equal the vector's hash, and that hash must be the lowercase hex SHA-256 of
// the vector's framed text, which ties each framing to an exact byte string.
TEST(OperationContextVectors, RequestHashesInBothFramings) {
    for (const auto& c : vectors().at("requestHashes")) {
        auto framing = c.at("framing") == "line" ? RequestFraming::LineJoined : RequestFraming::LengthFramed;
        auto hash = request_hash(framing, c.at("expectedDbPath").get<std::string>(), c.at("kind").get<std::string>(),
                                 c.at("payloadJson").get<std::string>());
        EXPECT_EQ(hash, c.at("hash").get<std::string>()) << c.at("framed").get<std::string>();
        EXPECT_EQ(text::hex_lower(text::sha256(c.at("framed").get<std::string>())), hash);
    }
}

TEST(OperationContextReader, RefusesDuplicatesAndNamesTheFault) {
    // Dropping the last character removes the closing brace, so a member can be appended to the
    // commit base's text.
    const std::string base = raw_vectors().at("bases").at("commit").dump();
    struct Case {
        std::string text, error;
    } cases[] = {
        {base.substr(0, base.size() - 1) + ",\"intentId\":\"op-2\"}", "duplicate field `intentId`"},
        {base.substr(0, base.size() - 1) + ",\"extra\":1}", "unknown field `extra`, expected one of `intentId`, "
                                                             "`schoolId`, `accountId`, `objectId`, `generation`, "
                                                             "`ownerId`, `step`, `targetId`"},
        {R"({"intentId":"i","accountId":null,"objectId":"o","generation":"g","ownerId":"w","step":"s","targetId":null})",
         "missing field `schoolId`"},
        {R"({"intentId":1,"schoolId":null,"accountId":null,"objectId":"o","generation":"g","ownerId":"w","step":"s","targetId":null})",
         "invalid type: integer `1`, expected a string"},
        {R"({"intentId":"i","schoolId":true,"accountId":null,"objectId":"o","generation":"g","ownerId":"w","step":"s","targetId":null})",
         "invalid type: boolean `true`, expected a string or null"},
        {"[\"i\"]", "invalid length 1, expected struct OperationContext with 8 elements"},
        {"\"op-1\"", "invalid type: string \"op-1\", expected struct OperationContext"},
    };
    // Each text is refused with the reader's exact message, which names the field, the type or the
    // length that does not fit.
    for (const auto& c : cases) {
        auto r = OperationContext::from_json_text(c.text);
        ASSERT_FALSE(r.ok()) << c.text;
        EXPECT_EQ(r.error(), c.error) << c.text;
    }
}

// An absent or null argument gives nullopt. A full context reads and converts back to the same
// JSON. A context lacking targetId is refused.
TEST(OperationContextReader, OptionalCommandArgument) {
    commands::Command row{.name = "contract_probe",
                          .owner = "test",
                          .mode = commands::Mode::Immediate,
                          .args = {"operationContext"},
                          .run = [](commands::CommandCall& call) -> Result<Json> {
                              auto ctx = call.optional_arg<OperationContext>("operationContext");
                              return ctx ? Json(*ctx) : Json("none");
                          }};
    // Each call runs the row through commands::execute with an invocation named after the command.
    auto call = [&](Json args) { return commands::execute(row, bridge::Invocation{"contract_probe", std::move(args), {}}); };
    EXPECT_EQ(call(Json::object()).value(), "none");
    EXPECT_EQ(call(Json{{"operationContext", nullptr}}).value(), "none");
    const Json& base = raw_vectors().at("bases").at("commit");
    EXPECT_EQ(call(Json{{"operationContext", base}}).value(), base);
    Json seven = base;
    seven.erase("targetId");
    auto refused = call(Json{{"operationContext", seven}});
    ASSERT_FALSE(refused.ok());
    // The reader's own message is wrapped with the argument and command names.
    EXPECT_EQ(refused.error(), "invalid args `operationContext` for command `contract_probe`: missing field `targetId`");
}

// The reader takes exactly kind, payloadJson, requestHash, operationId and operationContext; an
// extra, a missing or a mistyped member is refused.
TEST(WriteRequestReader, ExactlyTheFiveMembers) {
    const Json context = raw_vectors().at("bases").at("commit");
    const Json request = {{"kind", "create"}, {"payloadJson", "{}"}, {"requestHash", "h"}, {"operationId", "op-1"},
                          {"operationContext", context}};
    auto read = WriteRequest::from_json_value(request);
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read.value().operationContext->intentId, "op-1");

    Json sixth = request;
    sixth["note"] = "x";
    Json missing = request;
    missing.erase("operationContext");
    Json null_context = request;
    null_context["operationContext"] = nullptr;
    Json wrong_type = request;
    wrong_type["requestHash"] = 7;
    // Under the default rule a null context is refused like a missing one.
    for (const Json& bad : {sixth, missing, null_context, wrong_type})
        EXPECT_FALSE(WriteRequest::from_json_value(bad).ok()) << bad.dump();
    EXPECT_EQ(WriteRequest::from_json_value(missing).error(), "missing field `operationContext`");

    // The Nullable rule accepts a null context but still needs the member present.
    auto nullable = WriteRequest::from_json_value(null_context, ContextRule::Nullable);
    ASSERT_TRUE(nullable.ok());
    EXPECT_FALSE(nullable.value().operationContext);
    EXPECT_FALSE(WriteRequest::from_json_value(missing, ContextRule::Nullable).ok());

    std::string text = request.dump();
    // Position 1 is just after the opening brace, so a second kind becomes the first member.
    text.insert(1, "\"kind\":\"delete\",");
    EXPECT_EQ(WriteRequest::from_json_text(text).error(), "duplicate field `kind`");
}

// The bounds are payloadJson up to the given size inclusive, and an operationId of 1 to 200 bytes.
TEST(WriteRequestBounds, OperationIdAndPayloadLimits) {
    WriteRequest r{.kind = "create", .payloadJson = std::string(16'777'216, ' '), .operationId = std::string(200, 'o')};
    // 16,777,216 bytes at a limit of 16,777,216 pass; one byte more fails.
    EXPECT_TRUE(within_bounds(r, 16'777'216));
    r.payloadJson.push_back(' ');
    EXPECT_FALSE(within_bounds(r, 16'777'216));
    // A nullopt limit leaves the payload size unchecked.
    EXPECT_TRUE(within_bounds(r, std::nullopt));
    r.payloadJson = "{}";
    r.operationId = std::string(201, 'o');
    EXPECT_FALSE(within_bounds(r, 1'048'576));
    r.operationId.clear();
    EXPECT_FALSE(within_bounds(r, 1'048'576));
    r.operationId = std::string(200, '\xC3');  // bytes, not characters: 200 bytes pass
    EXPECT_TRUE(within_bounds(r, 1'048'576));
}
