// The managed send's records and the judgements made before any database is opened: strict
// decoding (unknown keys, array forms, 64-bit ranges), the request validation in its order,
// the request and proof hashes against an independent Python computation, the receipt's
// coherence and transition rules, the sorting of submission failures and the in-flight guard.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mail/smtp_client/managed/in_flight.hpp"
#include "mail/smtp_client/managed/network.hpp"
#include "mail/smtp_client/managed/receipt.hpp"
#include "mail/smtp_client/managed/records.hpp"
#include "mail/smtp_client/managed/validation.hpp"
#include "support/temp_home.hpp"
#include "util/json_record.hpp"
#include "util/subprocess.hpp"
#include "util/text.hpp"

#ifndef VANTREL_SOURCE_DIR
#error "VANTREL_SOURCE_DIR must name the source tree"
#endif

namespace vantrel::smtp_client::managed {
namespace {

using nlohmann::json;

json payload() {
    return {{"subject", "Réunion"}, {"body_text", "Bonjour"}, {"body_html", "<p>Bonjour</p>"},
            {"to", "Parent Un <Parent1@AC-test.fr>, parent2@ac-test.fr"}, {"cc", ""}, {"bcc", ""},
            {"attachments", json::array()}};
}

json request_json() {
    const json p = payload();
    return {{"expectedDbPath", "sqlite:/tmp/x/vantrel.db"},
            {"schoolId", "ecole-1"},
            {"attemptToken", "0123456789abcdef0123456789abcdef"},
            {"pending",
             {{"id", 7}, {"clientMsgId", "c-7"}, {"payload", p.dump()}, {"retryCount", 0}, {"createdAt", "2026-01-01 08:00:00"},
              {"sendAt", nullptr}, {"nextRetryAt", nullptr}, {"attemptToken", nullptr}}},
            {"message",
             {{"email", "dir@ac-test.fr"}, {"password", ""}, {"fromEmail", "dir@ac-test.fr"}, {"to", "parent1@ac-test.fr,parent2@ac-test.fr"},
              {"subject", "Réunion"}, {"bodyText", "Bonjour"}, {"bodyHtml", "<p>Bonjour</p>"}}},
            {"sentScope", nullptr},
            {"sentPayload", R"({"slimmed":true})"}};
}

ManagedSendRequest read(const json& j) { return j.get<ManagedSendRequest>(); }

std::string decode_error(const json& j) {
    try {
        (void)j.get<ManagedCall>();
        return "";
    } catch (const json_record::ShapeError& e) {
        return e.text;
    } catch (const nlohmann::json::exception& e) {
        return e.what();
    }
}

TEST(SmtpManagedRecords, DecodingIsStrictAndTakesTheArrayForms) {
    const json good = request_json();
    EXPECT_EQ(decode_error({{"send", good}}), "");
    // The array form lists the seven request fields by position, in the order this loop names
    // them, so the loop's order is the order the decoder expects.
    json as_array = json::array();
    for (const char* k : {"expectedDbPath", "schoolId", "attemptToken", "pending", "message", "sentScope", "sentPayload"})
        as_array.push_back(good[k]);
    json pending_array = json::array();
    for (const char* k : {"id", "clientMsgId", "payload", "retryCount", "createdAt", "sendAt", "nextRetryAt", "attemptToken"})
        pending_array.push_back(good["pending"][k]);
    // The pending element is swapped for its own positional array, so one call tests both the
    // outer and the nested array form.
    as_array[3] = pending_array;
    EXPECT_EQ(decode_error({{"send", as_array}}), "");
    // Reading the field back shows the positional pending record lands in the same member as the
    // keyed one.
    EXPECT_EQ(read(as_array).pending.client_msg_id, "c-7");

    // Each refused case copies the good request, applies one change and wraps it in the single
    // "send" key. Every other refusal therefore comes from that change alone.
    auto with = [&](auto change) {
        json j = good;
        change(j);
        return json{{"send", j}};
    };
    struct Case {
        const char* name;
        json call;
        std::string error_part;
    };
    // Seven is the only accepted length for the outer array; six drops sentPayload and eight
    // appends a stray element.
    json six = as_array, eight = as_array;
    six.erase(six.end() - 1);
    eight.push_back("x");
    // Each case needs only a substring of the decoder's message to match, so the wording of the
    // rest of the message can vary. The cases cover variant keys, which are case-sensitive and
    // must be alone; unknown fields at every level; null or missing required fields; and integer
    // range and type.
    const std::vector<Case> refused{
        {"two keys", {{"send", good}, {"reconcile", {{"expectedDbPath", "a"}, {"schoolId", "b"}}}}, "single key"},
        {"capital Send", {{"Send", good}}, "unknown variant `Send`"},
        {"bare string", "send", "invalid type"},
        {"send as text", {{"send", "x"}}, "invalid type"},
        {"unknown key", with([](json& j) { j["extra"] = 1; }), "unknown field `extra`"},
        {"unknown pending key", with([](json& j) { j["pending"]["status"] = "pending"; }), "unknown field `status`"},
        {"createdAt null", with([](json& j) { j["pending"]["createdAt"] = nullptr; }), "invalid type: null"},
        {"createdAt missing", with([](json& j) { j["pending"].erase("createdAt"); }), "missing field `createdAt`"},
        {"id above i64", with([](json& j) { j["pending"]["id"] = 9223372036854775808ULL; }), "invalid value"},
        {"id with a fraction", with([](json& j) { j["pending"]["id"] = 7.0; }), "invalid type"},
        {"six elements", {{"send", six}}, "invalid length 6"},
        {"eight elements", {{"send", eight}}, "invalid length 8"},
        {"scope with a third key", with([](json& j) { j["sentScope"] = {{"role", "school"}, {"schoolRoot", ""}, {"x", 1}}; }),
         "unknown field `x`"},
        {"scope of another role", with([](json& j) { j["sentScope"] = {{"role", "other"}, {"schoolRoot", ""}}; }),
         "unknown variant `other`"},
        {"reconcile with a third key", {{"reconcile", {{"expectedDbPath", "a"}, {"schoolId", "b"}, {"x", 1}}}}, "unknown field `x`"},
    };
    // On failure the case name and the full message are printed, because the substring alone does
    // not say which case broke.
    for (const auto& c : refused) {
        const std::string e = decode_error(c.call);
        EXPECT_NE(e.find(c.error_part), std::string::npos) << c.name << ": " << e;
    }
    // INT64_MAX is accepted while INT64_MAX + 1 is refused above, so the id range ends exactly at
    // the signed 64-bit limit.
    EXPECT_EQ(read(good).pending.id, 7);
    json big = good;
    big["pending"]["id"] = INT64_MAX;
    EXPECT_EQ(read(big).pending.id, INT64_MAX);
}

TEST(SmtpManagedRecords, ValidationRefusesInOrder) {
    // Collapses the validation result into one string: "ok" on success, otherwise the refusal
    // code, so each case compares one value.
    auto code = [](const json& j) {
        auto v = validate(read(j));
        return v ? std::string("ok") : v.error();
    };
    auto with = [](auto change) {
        json j = request_json();
        change(j);
        return j;
    };
    // Each U+1F4DA is four UTF-8 bytes but two UTF-16 units, so 256 of them make 512 units.
    // Passing that while "one more" (513 units) fails shows the school id limit is counted in
    // UTF-16 units, the same 512 limit the clientMsgId cases show with ASCII.
    const std::string astral = [] {
        std::string s;
        for (int i = 0; i < 256; ++i) s += "\xF0\x9F\x93\x9A";  // U+1F4DA, two UTF-16 units
        return s;
    }();
    struct Case {
        const char* name;
        json request;
        std::string code;
    };
    // Each case changes one field of a valid request and checks the code of the first refusal. The
    // attempt token must be exactly 32 lowercase hex characters and differ from the pending
    // record's token. The pending token's own length is not checked. An id of 0 is refused, and a
    // school id made only of spaces, including the ideographic space, counts as empty.
    const std::vector<Case> cases{
        {"valid", request_json(), "ok"},
        {"upper-case token", with([](json& j) { j["attemptToken"] = "0123456789ABCDEF0123456789ABCDEF"; }), "smtp_invalid_attempt"},
        {"31 long", with([](json& j) { j["attemptToken"] = std::string(31, 'a'); }), "smtp_invalid_attempt"},
        {"33 long", with([](json& j) { j["attemptToken"] = std::string(33, 'a'); }), "smtp_invalid_attempt"},
        {"the pending token", with([](json& j) { j["pending"]["attemptToken"] = j["attemptToken"]; }), "smtp_invalid_attempt"},
        {"a 31-long pending token", with([](json& j) { j["pending"]["attemptToken"] = std::string(31, 'a'); }), "ok"},
        {"id 0", with([](json& j) { j["pending"]["id"] = 0; }), "smtp_invalid_attempt"},
        {"school of spaces", with([](json& j) { j["schoolId"] = " \u3000 "; }), "smtp_invalid_attempt"},
        {"512 units", with([](json& j) { j["pending"]["clientMsgId"] = std::string(512, 'c'); }), "ok"},
        {"513 units", with([](json& j) { j["pending"]["clientMsgId"] = std::string(513, 'c'); }), "smtp_invalid_attempt"},
        {"256 astral characters", with([&](json& j) { j["schoolId"] = astral; }), "ok"},
        {"one more", with([&](json& j) { j["schoolId"] = astral + "x"; }), "smtp_invalid_attempt"},
        {"sent payload array", with([](json& j) { j["sentPayload"] = "[]"; }), "smtp_invalid_sent_payload"},
        {"sent payload with a debt", with([](json& j) { j["sentPayload"] = R"({"archive_debt":null})"; }), "smtp_invalid_sent_payload"},
        {"payload not JSON", with([](json& j) { j["pending"]["payload"] = "{"; }), "smtp_invalid_payload"},
        {"other subject", with([](json& j) { j["message"]["subject"] = "Autre"; }), "smtp_payload_mismatch"},
        {"recipients reordered", with([](json& j) { j["message"]["to"] = "parent2@ac-test.fr,parent1@ac-test.fr"; }),
         "smtp_recipient_mismatch"},
        {"a file on one side", with([](json& j) {
             // The queued payload lists no attachments, so one file on the message side alone is
             // enough for an attachment mismatch.
             j["message"]["attachments"] = {{{"filename", "a.pdf"}, {"content_type", "application/pdf"}, {"content_base64", "QUJD"}}};
         }), "smtp_attachment_mismatch"},
    };
    for (const auto& c : cases) EXPECT_EQ(code(c.request), c.code) << c.name;

    // A subject that is a number reads as the empty text.
    json numbered = request_json();
    // A payload whose subject is the number 5 is compared as if its subject were empty. It fails
    // against "Réunion" and passes once the message subject is "" too.
    json p = payload();
    p["subject"] = 5;
    numbered["pending"]["payload"] = p.dump();
    EXPECT_EQ(code(numbered), "smtp_payload_mismatch");
    numbered["message"]["subject"] = "";
    EXPECT_EQ(code(numbered), "ok");
}

TEST(SmtpManagedRecords, AttachmentsArePairedByBytesNameAndPlacement) {
    // The file on the message side, matched against the entry listed in the queued payload.
    const AttachmentInput pdf{"fichier", "application/pdf", "QUJD", std::nullopt, false};
    struct Case {
        const char* name;
        std::vector<AttachmentInput> files;
        json listed;
        bool ok;
    };
    // A listed entry with no filename is taken as "fichier", and content_type is not compared. A
    // listed entry without content_base64 still pairs. Null entries are skipped. The message-side
    // bytes must be non-empty, canonical base64. A non-array list is refused, while a null list
    // pairs with no files.
    const std::vector<Case> cases{
        {"no name means fichier", {pdf}, json::array({{{"content_type", "x"}}}), true},
        {"another name", {{"a.pdf", "", "QUJD", std::nullopt, false}}, json::array({json::object()}), false},
        {"nulls dropped", {pdf}, json::array({nullptr, {{"content_base64", "QUJD"}}, nullptr}), true},
        {"other bytes", {pdf}, json::array({{{"content_base64", "QUJE"}}}), false},
        {"inline differs", {pdf}, json::array({{{"is_inline", true}}}), false},
        {"empty bytes", {{"fichier", "", "", std::nullopt, false}}, json::array({json::object()}), false},
        {"not base64", {{"fichier", "", "QUJ", std::nullopt, false}}, json::array({json::object()}), false},
        {"stray trailing bits", {{"fichier", "", "QUJ=", std::nullopt, false}}, json::array({json::object()}), false},
        {"not a list", {}, json::object(), false},
        {"null list", {}, nullptr, true},
    };
    for (const auto& c : cases) {
        // Only the "attachments" key of the queued payload is consulted here, so the rest of the
        // payload is left out.
        json queued = {{"attachments", c.listed}};
        EXPECT_EQ(validate_attachments(c.files, queued).ok(), c.ok) << c.name;
    }
}

TEST(SmtpManagedRecords, RefusalsTheUserCanActOnBecomeResults) {
    const auto request = read(request_json());
    // A mismatch the user can fix comes back as a success holding a result, not as an error.
    auto r = refused(request, "smtp_recipient_mismatch");
    ASSERT_TRUE(r);
    // The result reports that nothing was sent or reserved: smtp_outcome "not_attempted",
    // reserved, receipt_committed and outbox_projected false, and no message id or archive
    // outcome. The code is repeated with its error kind, "recipients" for this mismatch.
    EXPECT_EQ(to_json(r.value()).dump(),
              R"({"attempt_token":"0123456789abcdef0123456789abcdef","message_id":null,"smtp_outcome":"not_attempted",)"
              R"("archive_outcome":null,"reserved":false,"receipt_committed":false,"outbox_projected":false,)"
              R"("error":"smtp_recipient_mismatch","error_kind":"recipients"})");
    // The archive scope change is also turned into a result, with the kind "client".
    EXPECT_EQ(refused(request, "smtp_archive_scope_changed").value().error_kind, "client");
    // These codes stay errors, with the code itself as the error value, and never become a result.
    for (const char* code : {"smtp_invalid_attempt", "smtp_showcase_blocked", "smtp_claim_changed"})
        EXPECT_EQ(refused(request, code).error(), code);
}

// ---- Hashes ---------------------------------------------------------------------------------

Receipt sample_receipt() {
    // The fields hold quotes, a backslash, a tab, a control byte, non-ASCII and astral text. The
    // hashes must therefore agree with Python on JSON escaping, not just on plain ASCII.
    Receipt r;
    r.token = "0123456789abcdef0123456789abcdef";
    r.outbox_id = 42;
    r.client_msg_id = "c-\"42\"\\/é";
    r.school_id = "école\t1\x01";
    r.account = "dir@ac-test.fr";
    r.request_hash = std::string(64, 'a');
    r.message_id = "<1.2.3@ac-test.fr>";
    r.school_account = true;
    r.sent_scope_json = R"({"role":"school","schoolRoot":"Ecole/"})";
    r.sent_payload = "{\"subject\":\"R\u00e9union \U0001F4DA\\n\"}";
    r.started_at = "2026-01-01 08:00:00";
    r.completed_at = "2026-01-01 08:00:02";
    r.smtp_outcome = "accepted";
    r.archive_outcome = "rejected";
    r.archive_target = "Ecole/Envoyés";
    // The length 16 makes the string keep the bytes after the embedded NUL. Built from the literal
    // alone, it would stop at "From: a\r\n\r\n".
    r.archive_mime = std::string("From: a\r\n\r\n\0body", 16);
    return r;
}

json python_hashes(const json& request, const Receipt& r) {
    // Unset optional fields become JSON null, so Python sees absent and empty as different values.
    auto opt = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
    // archive_mime is binary and may hold a NUL, so it is passed to Python as base64 and not as a
    // JSON string.
    json receipt = {{"token", r.token}, {"outbox_id", r.outbox_id}, {"client_msg_id", r.client_msg_id},
                    {"school_id", r.school_id}, {"account", r.account}, {"request_hash", r.request_hash},
                    {"message_id", r.message_id}, {"school_account", r.school_account},
                    {"sent_scope_json", opt(r.sent_scope_json)}, {"archive_folder", opt(r.archive_folder)},
                    {"sent_payload", r.sent_payload}, {"started_at", r.started_at}, {"completed_at", opt(r.completed_at)},
                    {"smtp_outcome", r.smtp_outcome}, {"failure_kind", opt(r.failure_kind)},
                    {"archive_outcome", opt(r.archive_outcome)}, {"archive_target", opt(r.archive_target)},
                    {"archive_mime", r.archive_mime ? json(text::base64_encode(*r.archive_mime)) : json(nullptr)}};
    test_support::TempHome home;
    const auto input = home.home() / "case.json";
    test_support::write_file(input, json{{"request", request}, {"receipt", receipt}}.dump());
    // The case file is written to a temporary home and its path is handed to the script. The run
    // is limited to 30 seconds, and the script's stdout must be a JSON object with request_hash
    // and proof_hash.
    auto run = subprocess::run("python3", {std::string(VANTREL_SOURCE_DIR) + "/tests/support/managed_hashes.py"},
                               std::chrono::seconds(30), input.string());
    // A failed run throws with the script's stderr, so the test fails loudly and never compares
    // against an empty result.
    if (!run.succeeded()) throw std::runtime_error("managed_hashes.py: " + run.err);
    return json::parse(run.out);
}

TEST(SmtpManagedRecords, RequestAndProofHashesEqualAnIndependentComputation) {
    json j = request_json();
    // The subject holds every class of JSON escape: quote, backslash, slash, the five short
    // escapes, a raw control byte and a character outside the BMP.
    j["message"]["subject"] = "Ré\"union\"\\ / \b\f\n\r\t\x01 \U0001F4DA";
    j["message"]["fromName"] = "Mme <la> Directrice";
    j["message"]["appendFolder"] = "Envoyés";
    j["message"]["attachments"] = {{{"filename", "a.pdf"}, {"content_type", "application/pdf"}, {"content_base64", "QUJD"},
                                    {"content_id", "<x>"}, {"is_inline", true}}};
    j["pending"]["sendAt"] = "2026-01-02 00:00:00";
    j["pending"]["attemptToken"] = std::string(32, 'f');
    // A negative retry count is decoded and hashed as is, so the hash covers signed values.
    j["pending"]["retryCount"] = -3;
    j["sentScope"] = {{"role", "personal"}, {"schoolRoot", "Ecole/"}};
    j["sentPayload"] = "{\"k\":\"\u00e9\\u0000\"}";
    Receipt with_mime = sample_receipt();
    const json expected = python_hashes(j, with_mime);
    EXPECT_EQ(request_hash(read(j)), expected["request_hash"]);
    EXPECT_EQ(with_mime.compute_hash().value(), expected["proof_hash"]);

    // A second receipt with no archive copy and no scope checks that nulls hash the same way on
    // both sides.
    Receipt bare = sample_receipt();
    bare.archive_mime.reset();
    bare.archive_outcome = "accepted";
    bare.sent_scope_json.reset();
    EXPECT_EQ(bare.compute_hash().value(), python_hashes(request_json(), bare)["proof_hash"]);
    EXPECT_EQ(request_hash(read(request_json())), python_hashes(request_json(), bare)["request_hash"]);
}

TEST(SmtpManagedRecords, WhatTheHashesBindAndWhatTheyLeaveOut) {
    const json base = request_json();
    const std::string h = request_hash(read(base));
    // The attempt token is left out of the request hash, so a retry with a new token still hashes
    // the same.
    json other_token = base;
    other_token["attemptToken"] = std::string(32, 'b');
    EXPECT_EQ(request_hash(read(other_token)), h);
    json other_payload = base;
    // The sent payload and the sent scope are both bound, so changing either changes the hash.
    other_payload["sentPayload"] = R"({"slimmed":false})";
    EXPECT_NE(request_hash(read(other_payload)), h);
    json scoped = base;
    scoped["sentScope"] = {{"role", "school"}, {"schoolRoot", ""}};
    EXPECT_NE(request_hash(read(scoped)), h);
    json password = base;
    // The password is left out of the hash, so the same request hashes equal whatever password it
    // carries.
    password["message"]["password"] = "secret";
    EXPECT_EQ(request_hash(read(password)), h);

    Receipt a = sample_receipt();
    Receipt b = a;
    b.archive_mime.reset();
    // The proof hash covers whether the archive message is still held, not only the outcome
    // fields.
    EXPECT_NE(a.compute_hash().value(), b.compute_hash().value());
    // An unset failure kind and an empty one give different proof hashes, so null is encoded apart
    // from "".
    Receipt null_kind = a, empty_kind = a;
    null_kind.failure_kind.reset();
    empty_kind.failure_kind = "";
    EXPECT_NE(null_kind.compute_hash().value(), empty_kind.compute_hash().value());
    // The proof tag is 32 bytes and ends in a NUL byte.
    EXPECT_EQ(kProofTag.size(), 32u);
    EXPECT_EQ(kProofTag.back(), '\0');
}

// ---- Coherence and transitions ---------------------------------------------------------------

Receipt sealed(Receipt r) { return Receipt::seal(std::move(r)).value(); }

// The receipt as it stands before any outcome: not completed, SMTP outcome "unknown", no archive
// outcome, target or message. It is sealed so its hash is current.
Receipt opening() {
    Receipt r = sample_receipt();
    r.completed_at.reset();
    r.smtp_outcome = "unknown";
    r.archive_outcome.reset();
    r.archive_target.reset();
    r.archive_mime.reset();
    return sealed(r);
}

// Starts from the opening receipt so every fixed fact is the same, then records an outcome and
// reseals. archive_target stays unset, because opening cleared it and it is not set again here.
Receipt closed(std::string outcome, std::optional<std::string> archive = std::nullopt, std::optional<std::string> mime = std::nullopt) {
    Receipt r = opening();
    r.completed_at = "2026-01-01 08:00:02";
    r.smtp_outcome = std::move(outcome);
    r.archive_outcome = std::move(archive);
    r.archive_mime = std::move(mime);
    return sealed(r);
}

TEST(SmtpManagedRecords, CoherenceOfEveryReceiptState) {
    struct Case {
        const char* name;
        Receipt receipt;
        bool coherent;
    };
    // failure_kind is changed after closed() sealed the receipt, so the stored seal no longer
    // matches its contents.
    Receipt unsealed = closed("rejected");
    unsealed.failure_kind = "permanent";
    // A message id without angle brackets makes the receipt incoherent, even when freshly sealed.
    Receipt no_brackets = opening();
    no_brackets.message_id = "1.2.3@ac-test.fr";
    // An SMTP outcome other than unknown, accepted or rejected is incoherent. A rejected SMTP send
    // must carry a completion time. An accepted one needs an archive outcome. An owed copy
    // ("not_attempted") keeps the message, a made copy must drop it, and a refused copy must keep
    // a non-empty message.
    const std::vector<Case> cases{
        {"open", opening(), true},
        {"closed unknown", closed("unknown"), true},
        {"rejected", closed("rejected"), true},
        {"rejected without completion", [] { Receipt r = closed("rejected"); r.completed_at.reset(); return sealed(r); }(), false},
        {"accepted, copy owed", closed("accepted", "not_attempted", "mime"), true},
        {"accepted, copy made", closed("accepted", "accepted"), true},
        {"accepted, copy made, message kept", closed("accepted", "accepted", "mime"), false},
        {"accepted, refused copy, empty message", closed("accepted", "rejected", ""), false},
        {"accepted, refused copy, message", closed("accepted", "rejected", "mime"), true},
        {"accepted without archive outcome", closed("accepted"), false},
        {"another outcome", closed("sent"), false},
        {"edited after sealing", unsealed, false},
        {"no angle brackets", sealed(no_brackets), false},
    };
    for (const auto& c : cases) EXPECT_EQ(c.receipt.coherent(), c.coherent) << c.name;
}

TEST(SmtpManagedRecords, TransitionRules) {
    // The archive states step from "not_attempted" to "unknown" and then to "accepted" or
    // "rejected", each sealed with the same fixed facts.
    const Receipt open = opening();
    const Receipt owed = closed("accepted", "not_attempted", "mime");
    const Receipt trying = closed("accepted", "unknown", "mime");
    const Receipt done = closed("accepted", "accepted");
    const Receipt refused_copy = closed("accepted", "rejected", "mime");
    // The account is changed after sealing, so this receipt differs from the opening one in a fact
    // that must never change.
    Receipt other_fact = closed("unknown");
    other_fact.account = "autre@ac-test.fr";
    struct Case {
        const char* name;
        Receipt from, to;
        bool allowed;
    };
    // An open receipt may close once, and an unchanged open receipt is not a transition. After an
    // accepted send, the archive may only go from not_attempted to unknown and then to a final
    // outcome; skipping the unknown step is refused. A final archive outcome, or a receipt closed
    // as rejected or unknown, never moves again.
    const std::vector<Case> cases{
        {"open closed accepted", open, owed, true},
        {"open closed unknown", open, closed("unknown"), true},
        {"open to open", open, open, false},
        {"a fixed fact changed", open, other_fact, false},
        {"not_attempted to accepted", owed, done, false},
        {"not_attempted to unknown", owed, trying, true},
        {"unknown to accepted", trying, done, true},
        {"unknown to rejected", trying, refused_copy, true},
        {"accepted never moves", done, trying, false},
        {"rejected copy never moves", refused_copy, trying, false},
        {"closed rejected never moves", closed("rejected"), closed("unknown"), false},
        {"closed unknown never moves", closed("unknown"), owed, false},
    };
    for (const auto& c : cases) EXPECT_EQ(monotone(c.from, c.to), c.allowed) << c.name;
}

// ---- Submission failures and the in-flight guard --------------------------------------------

TEST(SmtpManagedRecords, SubmissionFailuresAreSortedByTheirRecord) {
    using Case = SubmitOutcome::Case;
    // Builds a failed SendResult. When a phase is given it goes into the diagnostic's first field,
    // with the other diagnostic values fixed.
    auto failure = [](std::optional<std::string> kind, std::string error, std::optional<std::string> phase = std::nullopt) {
        SendResult r;
        r.error = std::move(error);
        r.error_kind = std::move(kind);
        if (phase) r.smtp_diagnostic = SmtpDiagnostic{*phase, "x", 465, "ssl", 1, std::nullopt, "2.0.0"};
        return r;
    };
    struct Row {
        const char* name;
        SendResult failure;
        Case outcome;
    };
    // The "transport_build" phase outranks the kind: even "permanent" becomes not attempted.
    // Without a kind the outcome is unknown. TLS, auth and connect failures are never attempted. A
    // "client" failure counts as not attempted only when its error begins with the exact,
    // case-sensitive "SMTP send: internal client error"; otherwise it is unknown. Permanent and
    // transient are rejected, and network is unknown.
    const std::vector<Row> rows{
        {"transport build wins", failure("permanent", "SMTP relay: x", "transport_build"), Case::NotAttempted},
        {"no kind", failure(std::nullopt, "SMTP send: internal client error"), Case::Unknown},
        {"tls", failure("tls", "x"), Case::NotAttempted},
        {"auth", failure("auth", "AUTH_FAILED: x"), Case::NotAttempted},
        {"connect", failure("connect", "x"), Case::NotAttempted},
        {"internal client error", failure("client", "SMTP send: internal client error: details"), Case::NotAttempted},
        {"lower case", failure("client", "smtp send: internal client error: details"), Case::Unknown},
        {"too short", failure("client", "SMTP send: internal client"), Case::Unknown},
        {"permanent", failure("permanent", "x", "smtp_send"), Case::Rejected},
        {"transient", failure("transient", "x"), Case::Rejected},
        {"network", failure("network", "x"), Case::Unknown},
    };
    for (const auto& r : rows) EXPECT_EQ(classify_failure(r.failure), r.outcome) << r.name;
}

TEST(SmtpManagedRecords, OneHoldPerDatabaseAndToken) {
    test_support::TempHome home;
    // Two database paths share one token, to show the hold is keyed by database and token
    // together.
    const auto a = home.home() / "a.db", b = home.home() / "b.db";
    const std::string token(32, 'c');
    {
        // The hold lasts as long as the returned guard. While it lives, a second hold on the same
        // database and token fails, but a hold on another database succeeds.
        auto first = InFlight::hold(a, token);
        ASSERT_TRUE(first);
        EXPECT_TRUE(in_flight(a, token));
        EXPECT_FALSE(InFlight::hold(a, token));
        EXPECT_TRUE(in_flight(a, token));
        // The hold is backed by a file on disk that exists while the guard lives.
        EXPECT_TRUE(std::filesystem::exists(in_flight_file(a, token)));
        auto other = InFlight::hold(b, token);
        EXPECT_TRUE(other);
    }
    // Leaving the scope releases the hold and removes its file, so the same database and token can
    // be held again.
    EXPECT_FALSE(in_flight(a, token));
    EXPECT_FALSE(std::filesystem::exists(in_flight_file(a, token)));
    EXPECT_TRUE(InFlight::hold(a, token));
}

}  // namespace
}  // namespace vantrel::smtp_client::managed
