// The records of the sending commands: strict reading (defaults only for absent keys, null
// only where allowed, the other case style ignored), the written form without the password,
// the two forms of the direct send's argument, the sent-copy scope, and the result records.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "mail/smtp_client/records.hpp"
#include "util/json_record.hpp"

namespace vantrel::smtp_client {
namespace {

using nlohmann::json;

json minimal() {
    return {{"email", "directrice@ac-test.fr"}, {"password", "p"}, {"fromEmail", "directrice@ac-test.fr"},
            {"to", "parent@example.org"}, {"subject", "Sortie"}};
}

template <class T>
std::string refusal(const json& j) {
    try {
        (void)j.get<T>();
    } catch (const json_record::ShapeError& e) {
        return e.text;
    }
    return "(accepted)";
}

// With only the required keys present, each optional field shows the value it takes when its key
// is absent.
TEST(SendRecords, AbsentKeysTakeTheirDefaultsAndRequiredOnesAreNamed) {
    const auto o = minimal().get<SendMailOptions>();
    EXPECT_EQ(o.cc, "");
    EXPECT_EQ(o.bcc, "");
    EXPECT_EQ(o.body_text, "");
    EXPECT_EQ(o.body_html, "");
    EXPECT_TRUE(o.attachments.empty());
    // from_name and append_folder are optionals that stay empty when absent, whereas the plain
    // string fields become "" and attachments becomes an empty list.
    EXPECT_FALSE(o.from_name);
    EXPECT_FALSE(o.append_folder);

    // Each pass starts from a fresh minimal record and erases exactly one key, so the refusal must
    // name that key and no other. The name is given in its wire spelling, for example fromEmail
    // rather than from_email.
    for (const char* key : {"to", "subject", "email", "password", "fromEmail"}) {
        json j = minimal();
        j.erase(key);
        EXPECT_EQ(refusal<SendMailOptions>(j), std::string("missing field `") + key + "`");
    }
}

// Null is not a general way of saying "absent". Only the four optional keys take it; the string
// and list fields refuse it with an "invalid type" message.
TEST(SendRecords, NullIsAcceptedOnlyWhereTheRecordAllowsIt) {
    struct Case {
        const char* key;
        json value;
        bool accepted;
    };
    // The last two cases show that a wrong non-null type is refused in the same way: a one-element
    // array for to, and the number 3 for subject.
    const Case cases[] = {
        {"fromName", nullptr, true},   {"inReplyTo", nullptr, true}, {"references", nullptr, true},
        {"appendFolder", nullptr, true}, {"cc", nullptr, false},     {"bcc", nullptr, false},
        {"bodyText", nullptr, false},  {"attachments", nullptr, false}, {"to", nullptr, false},
        {"to", json::array({"a@x.fr"}), false}, {"subject", 3, false},
    };
    for (const auto& c : cases) {
        json j = minimal();
        j[c.key] = c.value;
        const std::string r = refusal<SendMailOptions>(j);
        // The key is streamed into the failure output, so a failing case names itself.
        if (c.accepted) EXPECT_EQ(r, "(accepted)") << c.key;
        else EXPECT_NE(r.find("invalid type"), std::string::npos) << c.key << ": " << r;
    }
}

TEST(SendRecords, AttachmentsAreReadStrictlyInTheirOwnCaseStyle) {
    // Attachment keys are snake_case, while the message keys around them are camelCase.
    json file = {{"filename", "a.pdf"}, {"content_type", "application/pdf"}, {"content_base64", "JVBERg=="}};
    json j = minimal();
    j["attachments"] = json::array({file});
    auto o = j.get<SendMailOptions>();
    ASSERT_EQ(o.attachments.size(), 1u);
    // When is_inline and content_id are absent, is_inline reads as false and content_id stays
    // empty.
    EXPECT_FALSE(o.attachments[0].is_inline);
    EXPECT_FALSE(o.attachments[0].content_id);

    // An explicit null for is_inline is refused, even though leaving the key out is accepted.
    file["is_inline"] = nullptr;
    j["attachments"] = json::array({file});
    EXPECT_NE(refusal<SendMailOptions>(j).find("invalid type: null"), std::string::npos);

    // camelCase inside an attachment is an unknown key: the required one is missing.
    json camel = {{"filename", "a.pdf"}, {"contentType", "application/pdf"}, {"content_base64", "JVBERg=="}};
    j["attachments"] = json::array({camel});
    // The unknown key contentType is ignored rather than refused, so the error reports the
    // required content_type as missing.
    EXPECT_EQ(refusal<SendMailOptions>(j), "missing field `content_type`");
    // snake_case for a message key is ignored the same way.
    json snake = minimal();
    snake.erase("fromEmail");
    snake["from_email"] = "directrice@ac-test.fr";
    EXPECT_EQ(refusal<SendMailOptions>(snake), "missing field `fromEmail`");
}

TEST(SendRecords, TheArrayFormTakesTheFieldsInDeclarationOrder) {
    // The array form has eight positional elements, with null in the fourth slot. The fifth slot
    // lands in to and the eighth in subject.
    const json a = json::array({"d@ac-test.fr", "", "d@ac-test.fr", nullptr, "p@example.org", "", "", "Objet"});
    const auto o = a.get<SendMailOptions>();
    EXPECT_EQ(o.to, "p@example.org");
    EXPECT_EQ(o.subject, "Objet");
    // A three-element array fails with "invalid length" instead of filling the remaining fields
    // with defaults.
    EXPECT_NE(refusal<SendMailOptions>(json::array({"d@ac-test.fr", "", "d@ac-test.fr"})).find("invalid length"),
              std::string::npos);
}

TEST(SendRecords, TheWrittenFormHasThirteenSortedKeysAndNeverThePassword) {
    json j = minimal();
    // The password gets a distinctive value so that both its key and its value can be searched for
    // in the dump.
    j["password"] = "Secret-planté-42";
    j["attachments"] = json::array({{{"filename", "i.png"},
                                     {"content_type", "image/png"},
                                     {"content_base64", "iVBO"},
                                     {"content_id", "img1"},
                                     {"is_inline", true}}});
    const auto o = j.get<SendMailOptions>();
    const json written = written_form(o);
    const std::string text = written.dump();
    EXPECT_EQ(text.find("password"), std::string::npos);
    EXPECT_EQ(text.find("Secret-planté-42"), std::string::npos);
    // Two dumps of the same record give identical text, so the written form can be compared byte
    // for byte.
    EXPECT_EQ(text, written_form(o).dump());
    std::vector<std::string> keys;
    // Keys come out in alphabetical order because nlohmann::json stores object members in a sorted
    // map.
    for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"appendFolder", "attachments", "bcc", "bodyHtml", "bodyText", "cc",
                                              "email", "fromEmail", "fromName", "inReplyTo", "references", "subject",
                                              "to"}));
    // Empty optionals are written as null rather than left out, which is why all thirteen keys
    // appear.
    EXPECT_TRUE(written["fromName"].is_null());
    EXPECT_TRUE(written["appendFolder"].is_null());
    // Attachment keys keep their snake_case spelling and are sorted too.
    EXPECT_EQ(written["attachments"][0].dump(),
              R"({"content_base64":"iVBO","content_id":"img1","content_type":"image/png","filename":"i.png","is_inline":true})");
}

// The scoped form is tried first; when it fails, the plain message keys are read instead.
TEST(SendRecords, TheDirectSendTakesTheScopedFormFirstThenThePlainOne) {
    const json scope = {{"schoolRoot", "E.E.PU-Test/"}, {"role", "school"}};
    auto scoped = json{{"scoped", {{"message", minimal()}, {"sentScope", scope}}}}.get<SendMailRequest>();
    ASSERT_TRUE(scoped.sent_scope);
    EXPECT_EQ(scoped.sent_scope->role, imap_client::SentScope::Role::School);
    EXPECT_EQ(scoped.sent_scope->school_root, "E.E.PU-Test/");
    EXPECT_EQ(scoped.message.subject, "Sortie");

    auto plain = minimal().get<SendMailRequest>();
    EXPECT_FALSE(plain.sent_scope);

    // A broken scoped member beside plain keys: the plain form.
    json both = minimal();
    // The scoped member here lacks sentScope, so that form fails and the request falls back to the
    // plain keys, dropping the broken member.
    both["scoped"] = {{"message", minimal()}};
    EXPECT_FALSE(both.get<SendMailRequest>().sent_scope);

    // One fixed message covers every input that fits no form. The cases are: a scoped member with
    // no plain keys beside it, an empty array, and a role spelled with a capital letter.
    const std::string none = "data did not match any variant of untagged enum SendMailRequest";
    EXPECT_EQ(refusal<SendMailRequest>(json{{"scoped", {{"message", minimal()}}}}), none);
    EXPECT_EQ(refusal<SendMailRequest>(json::array()), none);
    EXPECT_EQ(refusal<SendMailRequest>(json{{"scoped", {{"message", minimal()}, {"sentScope", {{"role", "School"}, {"schoolRoot", "E/"}}}}}}),
              none);
}

TEST(SendRecords, TheSentScopeIsTaggedByItsRole) {
    using imap_client::SentScope;
    struct Case {
        json j;
        std::string refusal;
    };
    // The unknown key "other" is ignored. The role value must be lowercase, and schoolRoot is
    // required even for the personal role.
    const Case cases[] = {
        {{{"role", "personal"}, {"schoolRoot", "E.E.PU-Test/"}, {"other", 1}}, "(accepted)"},
        {{{"role", "School"}, {"schoolRoot", "E/"}}, "unknown variant `School`, expected `school` or `personal`"},
        {{{"schoolRoot", "E/"}}, "missing field `role`"},
        {{{"role", "school"}}, "missing field `schoolRoot`"},
        {{{"role", "school"}, {"schoolRoot", 5}}, "invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal<SentScope>(c.j), c.refusal) << c.j.dump();
}

TEST(SendRecords, TheConnectionTestOptionsCheckThePortRange) {
    json j = {{"email", "d@ac-test.fr"}};
    auto o = j.get<SmtpTestOptions>();
    EXPECT_EQ(o.password, "");
    EXPECT_FALSE(o.smtp_port);
    // The four refused values are: 70000, which is above 65535; -1, which is negative; 587.5,
    // which is fractional; and "587", which is a string. Each is refused as an invalid type.
    for (const json& port : {json(70000), json(-1), json(587.5), json("587")}) {
        j["smtpPort"] = port;
        EXPECT_NE(refusal<SmtpTestOptions>(j).find("invalid type"), std::string::npos) << port.dump();
    }
    j["smtpPort"] = 65535u;  // as the parser reads a positive number
    // 65535, the top of the port range, is accepted.
    EXPECT_EQ(*j.get<SmtpTestOptions>().smtp_port, 65535);
    // A null port reads the same as an absent one.
    j["smtpPort"] = nullptr;
    EXPECT_FALSE(j.get<SmtpTestOptions>().smtp_port);
}

TEST(SendRecords, ResultsLeaveOutWhatIsAbsentButTheDiagnosticWritesItsNullCode) {
    // fail sets ok to false along with error and error_kind. The unset fields are left out of the
    // dump entirely, and the keys follow field order rather than being sorted.
    EXPECT_EQ(to_json(SendResult::fail("Aucun destinataire", "recipients")).dump(),
              R"({"ok":false,"error":"Aucun destinataire","error_kind":"recipients"})");
    SendResult sent;
    sent.ok = true;
    sent.message_id = "<1.2.3@ac-test.fr>";
    sent.append_error = "APPEND Sent: Connection Lost";
    sent.append_outcome = AppendOutcome::Unknown;
    sent.archive_mime_base64 = "QQ==";
    EXPECT_EQ(to_json(sent).dump(),
              R"({"ok":true,"message_id":"<1.2.3@ac-test.fr>","append_error":"APPEND Sent: Connection Lost","append_outcome":"unknown","archive_mime_base64":"QQ=="})");
    SendResult failed = SendResult::fail("SMTP send: refus", "permanent");
    // The diagnostic's last argument is nullopt and is still written, as "status_code":null. The
    // output also carries engine_version, which is not among the arguments.
    failed.smtp_diagnostic = SmtpDiagnostic{"smtp_send", "permanent", 587, "starttls", 12, std::nullopt};
    EXPECT_EQ(to_json(failed)["smtp_diagnostic"].dump(),
              R"({"phase":"smtp_send","cause":"permanent","port":587,"security":"starttls","elapsed_ms":12,"status_code":null,"engine_version":"2.0.0"})");
}

}  // namespace
}  // namespace vantrel::smtp_client
