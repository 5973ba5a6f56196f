// Building outgoing mail: the recipient grammar and its messages, the sender, the Message-ID,
// the bodies and their four trees (read back by Python's email package), the Bcc header kept
// only in the archive copy, files, and header values that try to start headers of their own.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "formats/mime/mime.hpp"
#include "mail/smtp_client/prepare.hpp"
#include "support/temp_home.hpp"
#include "util/subprocess.hpp"
#include "util/text.hpp"

namespace vantrel::smtp_client {
namespace {

using nlohmann::json;

// Every case starts from the same sender, subject and two-line text body, and overrides only the
// fields it tests; the sender's domain, ac-test.fr, is what the Message-ID checks below expect.
SendMailOptions mail(std::string to, std::string cc = "", std::string bcc = "") {
    SendMailOptions o;
    o.email = "directrice@ac-test.fr";
    o.from_email = "directrice@ac-test.fr";
    o.from_name = "Mme la Directrice";
    o.to = std::move(to);
    o.cc = std::move(cc);
    o.bcc = std::move(bcc);
    o.subject = "Sortie au musée";
    o.body_text = "Bonjour,\nla sortie a lieu jeudi.\n";
    return o;
}

// When preparation fails, the failure is recorded with its text and an empty PreparedMail is
// returned, so the test keeps running and its later expectations fail too.
PreparedMail prepared(const SendMailOptions& o) {
    auto p = prepare_smtp_mail(o);
    if (!p) ADD_FAILURE() << *p.error().error;
    return p ? std::move(p).value() : PreparedMail{};
}

// Returns "(built)" on success, so comparing against an expected refusal shows that nothing was
// refused. Otherwise it gives the error text followed by its kind in brackets, for example "Aucun
// destinataire [recipients]".
std::string failure(const SendMailOptions& o) {
    auto p = prepare_smtp_mail(o);
    if (p) return "(built)";
    EXPECT_FALSE(p.error().ok);
    return *p.error().error + " [" + *p.error().error_kind + "]";
}

// Renders each mailbox as "Name <addr>" or "<addr>", so a parse result compares as plain strings.
// A quoted display name such as "Dupont, Jean" comes back without its quotes.
std::vector<std::string> addresses(const std::vector<Mailbox>& list) {
    std::vector<std::string> out;
    for (const auto& m : list) out.push_back((m.name ? *m.name + " " : std::string()) + "<" + m.address.text() + ">");
    return out;
}

// The top-level header values of a built message, by lower-cased name.
std::multimap<std::string, std::string> headers_of(const std::string& bytes) {
    // Keeps repeated headers in a multimap. If the bytes do not parse, the map is empty.
    std::multimap<std::string, std::string> out;
    auto m = mime::Message::parse(bytes);
    if (!m) return out;
    for (const auto& h : m->headers()) out.emplace(text::to_lower_ascii(h.name), h.text);
    return out;
}

TEST(RecipientGrammar, FieldsReadIntoMailboxesOrNameTheirUnreadableEntries) {
    // A 65-byte local part is still accepted by the cases below. Only the underscore in the domain
    // rejects the 64-byte and 65-byte addresses at x_y.fr.
    const std::string long_local(65, 'l');
    // Inside the quotes are 63 q bytes, a space and an x, which makes 65 bytes. The two quotes
    // bring it to 67, and the address is still expected to be read.
    const std::string quoted_local = "\"" + std::string(63, 'q') + " x\"";  // 67 bytes with its quotes
    // An address of 255 bytes: 65-byte local part, "@", a 189-byte domain.
    const std::string long_domain = std::string(60, 'd') + "." + std::string(60, 'e') + "." + std::string(59, 'f') + ".ac-x.fr";
    // When `unreadable` is empty, the field must parse into exactly `mailboxes`. Otherwise it must
    // fail with that text, which lists each bad entry in « » joined by ", ".
    struct Case {
        std::string field;
        std::vector<std::string> mailboxes;
        std::string unreadable;
    };
    // Commas and semicolons both separate entries, and empty entries between separators are
    // dropped. A blank field gives no mailboxes and no error. One bad entry rejects the whole
    // field, and every bad entry is named in order.
    const std::vector<Case> cases = {
        {"", {}, ""},
        {"   ", {}, ""},
        {"a@x.fr, b@y.fr", {"<a@x.fr>", "<b@y.fr>"}, ""},
        {"a@x.fr; b@y.fr", {"<a@x.fr>", "<b@y.fr>"}, ""},
        {"\"Dupont, Jean\" <jean@x.fr>", {"Dupont, Jean <jean@x.fr>"}, ""},
        {"\"Dupont, Jean\" <jean@x.fr>; b@y.fr", {"Dupont, Jean <jean@x.fr>", "<b@y.fr>"}, ""},
        {"Jean Dupont <jean@x.fr>,, b@y.fr;", {"Jean Dupont <jean@x.fr>", "<b@y.fr>"}, ""},
        {"a@x.fr, parent", {}, "« parent »"},
        {"a@x.fr garbage", {}, "« a@x.fr garbage »"},
        {"a@, @x.fr, a..b@x.fr", {}, "« a@ », « @x.fr », « a..b@x.fr »"},
        {"Jean <jean@x.fr", {}, "« Jean <jean@x.fr »"},
        {long_local + "@x.fr", {"<" + long_local + "@x.fr>"}, ""},
        {"Long Nom <" + long_local + "@x.fr>", {"Long Nom <" + long_local + "@x.fr>"}, ""},
        {quoted_local + "@x.fr", {"<" + quoted_local + "@x.fr>"}, ""},
        {std::string(64, 'l') + "@x_y.fr", {}, "« " + std::string(64, 'l') + "@x_y.fr »"},
        {long_local + "@x_y.fr", {}, "« " + long_local + "@x_y.fr »"},
        {long_local + "@" + long_domain.substr(1), {"<" + long_local + "@" + long_domain.substr(1) + ">"}, ""},
        {long_local + "@" + long_domain, {}, "« " + long_local + "@" + long_domain + " »"},
    };
    // The domain is 60+1+60+1+59+8 = 189 bytes, so the full address is 65+1+189 = 255 bytes and is
    // refused. Dropping one domain byte with substr(1) gives 254 bytes, which is accepted.
    ASSERT_EQ(long_local.size() + 1 + long_domain.size(), 255u);
    for (const auto& c : cases) {
        // The variant holds the mailboxes on success or the text naming the unreadable entries on
        // failure, never both.
        auto r = parse_addresses_strict(c.field);
        if (c.unreadable.empty()) {
            ASSERT_TRUE(std::holds_alternative<std::vector<Mailbox>>(r)) << c.field << ": " << std::get<std::string>(r);
            EXPECT_EQ(addresses(std::get<std::vector<Mailbox>>(r)), c.mailboxes) << c.field;
        } else {
            ASSERT_TRUE(std::holds_alternative<std::string>(r)) << c.field;
            EXPECT_EQ(std::get<std::string>(r), c.unreadable);
        }
    }
}

TEST(RecipientGrammar, BareAddressesAreLowerCasedInOrderWithRepeats) {
    EXPECT_EQ(recipient_addresses("Jean <Jean.DUPONT@X.fr>, ; b@y.fr, b@y.fr"),
              (std::vector<std::string>{"jean.dupont@x.fr", "b@y.fr", "b@y.fr"}));
    // Separators inside a quoted name, inside angle brackets or after an escaped quote do not
    // split. Each entry comes back verbatim, without the spaces around it.
    EXPECT_EQ(split_recipients_field(R"("a;b" <a@x.fr>; <c,d@x.fr>, "e\"f,g" <e@x.fr>)"),
              (std::vector<std::string>{R"("a;b" <a@x.fr>)", "<c,d@x.fr>", R"("e\"f,g" <e@x.fr>)"}));
}

TEST(PrepareMail, RefusalsComeBackWithTheirTextsAndKinds) {
    // Only the unreadable fields are listed, under À and Cci. The valid Cc address is not
    // mentioned. The kind is "recipients".
    const std::string unreadable_to_and_bcc =
        "Adresse(s) illisible(s) — À : « parent » · Cci : « x@ » — corrigez le champ (séparez les adresses par des "
        "virgules), rien n'a été envoyé. [recipients]";
    EXPECT_EQ(failure(mail("a@x.fr, parent", "c@x.fr", "x@")), unreadable_to_and_bcc);
    // Empty To and Bcc fields together with a whitespace-only Cc count as no recipient at all.
    EXPECT_EQ(failure(mail("", " ", "")), "Aucun destinataire [recipients]");

    auto bad_from = mail("a@x.fr");
    bad_from.from_name = "Dupont <direction>";
    // rfind(prefix, 0) == 0 tests whether the text starts with the prefix. Angle brackets in the
    // display name make the sender invalid, with the kind "client".
    EXPECT_EQ(failure(bad_from).rfind("From invalide: ", 0), 0u) << failure(bad_from);
    EXPECT_NE(failure(bad_from).find("[client]"), std::string::npos);

    auto bad_file = mail("a@x.fr");
    // A newline inside the base64 content is refused, and the refusal names the file.
    bad_file.attachments.push_back({"rapport.pdf", "application/pdf", "JVBE\nRg==", std::nullopt, false});
    const std::string f = failure(bad_file);
    EXPECT_EQ(f.rfind("Body: base64 rapport.pdf: ", 0), 0u) << f;
    EXPECT_NE(f.find("[client]"), std::string::npos);
    // Three malformed paddings, each refused the same way: a group of 7 characters, leftover
    // non-zero bits before "==", and "=" in the middle of the text.
    for (const char* b64 : {"JVBERg=", "JVBERh==", "JV=ERg=="}) {
        bad_file.attachments[0].content_base64 = b64;
        EXPECT_EQ(failure(bad_file).rfind("Body: base64 rapport.pdf: ", 0), 0u) << b64;
    }
}

TEST(PrepareMail, TheSenderAndTheMessageId) {
    auto o = mail("a@x.fr");
    // With a blank display name, From carries the bare address, with no quotes or brackets.
    o.from_name = "   ";
    auto p = prepared(o);
    EXPECT_EQ(headers_of(p.message.bytes).find("from")->second, "directrice@ac-test.fr");
    EXPECT_EQ(p.message.envelope.from.text(), "directrice@ac-test.fr");

    // The form is <a.b.c@domain>. The second number is the process id, and the third goes up by
    // exactly one between two consecutive preparations.
    const std::regex form(R"(<(\d+)\.(\d+)\.(\d+)@ac-test\.fr>)");
    std::smatch first, second;
    const auto next = prepared(o);
    ASSERT_TRUE(std::regex_match(p.message_id, first, form)) << p.message_id;
    ASSERT_TRUE(std::regex_match(next.message_id, second, form)) << next.message_id;
    EXPECT_EQ(std::stoull(second[3]), std::stoull(first[3]) + 1);
    EXPECT_EQ(first[2], std::to_string(getpid()));
    EXPECT_EQ(headers_of(p.message.bytes).find("message-id")->second, p.message_id);

    // The domain is whatever follows the last "@". When nothing follows it, the domain is
    // "localhost", and with no "@" at all the whole string is used.
    EXPECT_NE(generate_message_id("directrice@").find("@localhost>"), std::string::npos);
    const std::string last_at = generate_message_id("a@b@ac-test.fr");
    EXPECT_TRUE(text::ends_with(last_at, "@ac-test.fr>")) << last_at;
    EXPECT_EQ(last_at.find("@b"), std::string::npos);
    EXPECT_NE(generate_message_id("sans-arobase").find("@sans-arobase>"), std::string::npos);
    o.from_name = "Mme la Directrice";
    EXPECT_EQ(headers_of(prepared(o).message.bytes).find("from")->second, "Mme la Directrice <directrice@ac-test.fr>");
}

TEST(PrepareMail, OnlyBccRecipientsGiveUndisclosedRecipientsAndTheirEnvelope) {
    // With only Bcc recipients, To becomes "undisclosed-recipients:;". The Bcc header is absent
    // from the sent bytes but kept in the archive copy, and the envelope still reaches both hidden
    // addresses.
    auto p = prepared(mail("", "", "cache1@x.fr, cache2@y.fr"));
    EXPECT_NE(p.message.bytes.find("\r\nTo: undisclosed-recipients:;\r\n"), std::string::npos);
    EXPECT_EQ(p.message.bytes.find("Bcc:"), std::string::npos);
    EXPECT_NE(p.archive.bytes.find("\r\nTo: undisclosed-recipients:;\r\n"), std::string::npos);
    EXPECT_NE(p.archive.bytes.find("Bcc: cache1@x.fr, cache2@y.fr\r\n"), std::string::npos);
    std::vector<std::string> forward;
    for (const auto& a : p.message.envelope.to) forward.push_back(a.text());
    EXPECT_EQ(forward, (std::vector<std::string>{"cache1@x.fr", "cache2@y.fr"}));
}

TEST(PrepareMail, TextAndHtmlBodiesAreMadeFromEachOther) {
    // Tags are removed and paragraphs and <br> become line breaks. Entities are decoded once, so
    // "&amp;lt;" gives "&lt;", and &eacute; is left as it stands. &nbsp; becomes a space, which is
    // why two spaces follow "&lt;".
    EXPECT_EQ(html_to_text_body("<p>Elle &amp; lui</p><p>un<br>deux</p>"), "Elle & lui\nun\ndeux");
    EXPECT_EQ(html_to_text_body("&amp;lt; &nbsp;&quot;&#39;&eacute;"), "&lt;  \"'&eacute;");
    // Tags match in any case, including closing and self-closing forms. Runs of line breaks
    // collapse to one blank line, so <hr> followed by four newlines gives "\n\n". A trailing
    // unclosed "<b" is dropped.
    EXPECT_EQ(html_to_text_body("a<BR/>b</DIV ><//Li>c<hr>\n\n\n\nd<span>e</span><b"), "a\nb\n\nc\n\nd" "e");
    // A tag runs from the first "<" to the first ">", so "<a<b>" is one tag and the stray ">"
    // stays in the text.
    EXPECT_EQ(html_to_text_body("<a<b>x>y"), "x>y");

    auto o = mail("a@x.fr");
    o.body_text = "  ";
    o.body_html = "<p>Elle &amp; lui</p><p>un<br>deux</p>";
    // children[0] is the text part and children[1] the HTML part. A blank text body is rebuilt
    // from the HTML.
    auto tree = build_body(o);
    ASSERT_TRUE(tree);
    EXPECT_EQ(tree.value().children[0].body, "Elle & lui\nun\ndeux");
    EXPECT_EQ(tree.value().children[1].body, o.body_html);

    o.body_text = "1 < 2 && 3 > 2";
    o.body_html = "";
    tree = build_body(o);
    // HTML made from the text is escaped and wrapped in a <pre> element that keeps the line
    // breaks. An empty text body still yields both parts.
    EXPECT_EQ(tree.value().children[1].body,
              "<pre style=\"white-space:pre-wrap;font-family:inherit\">1 &lt; 2 &amp;&amp; 3 &gt; 2</pre>");
    o.body_text = "";
    tree = build_body(o);
    EXPECT_EQ(tree.value().children[0].body, "");
    EXPECT_EQ(tree.value().children[1].body, "<pre style=\"white-space:pre-wrap;font-family:inherit\"></pre>");
}

TEST(PrepareMail, FilesAreSortedIntoInlineAndAttachedParts) {
    auto o = mail("a@x.fr");
    const std::string png = text::base64_encode(std::string("\x89PNG\r\n\x1a\n", 8));
    // The attachment fields are, in order, name, declared type, base64 content, content id and
    // inline flag.
    o.attachments = {
        {"sans-id.png", "image/png", png, std::nullopt, true},          // inline without id: attached
        {"logo.png", "pas un type", png, std::string("<<logo@ecole>>"), true},
        {"plan.bin", "n'importe quoi", png, std::nullopt, false},
    };
    auto tree = build_body(o);
    ASSERT_TRUE(tree);
    const auto& mixed = tree.value();
    ASSERT_EQ(mixed.multipart_subtype, "mixed");
    // The inline image with an id joins the body under "related". The inline file without an id
    // falls back to an attachment. Invalid declared types are replaced: image/png for logo.png and
    // application/octet-stream for plan.bin.
    ASSERT_EQ(mixed.children.size(), 3u);
    EXPECT_EQ(mixed.children[0].multipart_subtype, "related");
    EXPECT_EQ(mixed.children[0].children[1].content_id, "logo@ecole");
    EXPECT_EQ(mixed.children[0].children[1].content_type, "image/png");
    EXPECT_EQ(mixed.children[1].filename, "sans-id.png");
    EXPECT_EQ(mixed.children[2].content_type, "application/octet-stream");
    // All outer bracket pairs are stripped, but only when the whole string starts with "<" and
    // ends with ">". The leading space below blocks stripping.
    EXPECT_EQ(strip_angle_brackets("<<a<b>>"), "a<b");
    EXPECT_EQ(strip_angle_brackets(" <a> "), " <a> ");

    const auto p = prepared(o);
    auto m = mime::Message::parse(p.message.bytes);
    ASSERT_TRUE(m);
    bool seen_cid = false;
    for (const auto& part : m->parts())
        if (part.content_id() == std::optional<std::string>("logo@ecole")) seen_cid = true;
    EXPECT_TRUE(seen_cid);
    // Whatever id the request gave, the written header carries exactly one pair of brackets.
    EXPECT_NE(p.message.bytes.find("Content-Id: <logo@ecole>\r\n"), std::string::npos);
}

// Python's email package reads the built message: its tree, the encodings, the line ends.
json read_with_python(const std::string& bytes, const std::filesystem::path& dir) {
    const auto file = dir / "message.eml";
    // The script prints one JSON object. It holds the multipart tree by subtype, every leaf part
    // with its encoding, content, decoded size, file name and id, and checks on the raw bytes:
    // 7-bit only, CR or LF outside CRLF pairs, the longest line between CRLFs, the headers in
    // order, and the total parser defect count.
    std::ofstream(file, std::ios::binary) << bytes;
    const std::string script = R"PY(
import email, email.policy, json, sys
raw = open(sys.argv[1], 'rb').read()
msg = email.message_from_bytes(raw, policy=email.policy.default)
def tree(p):
    if p.is_multipart():
        return {p.get_content_subtype(): [tree(c) for c in p.iter_parts()]}
    return p.get_content_type()
parts = []
for p in msg.walk():
    if not p.is_multipart():
        parts.append({"type": p.get_content_type(), "cte": str(p.get('Content-Transfer-Encoding', '7bit')).lower(),
                      "content": p.get_content().replace('\r\n', '\n') if p.get_content_maintype() == 'text' else None,
                      "size": len(p.get_payload(decode=True)),
                      "filename": p.get_filename(), "cid": p.get('Content-ID')})
lines = raw.split(b'\r\n')
print(json.dumps({
    "tree": tree(msg),
    "parts": parts,
    "seven_bit": all(b < 128 for b in raw),
    "bare_lf": b'\n' in raw.replace(b'\r\n', b''),
    "bare_cr": b'\r' in raw.replace(b'\r\n', b''),
    "longest_line": max(len(l) for l in lines),
    "headers": [[k, str(v)] for k, v in msg.items()],
    "defects": sum(len(p.defects) for p in msg.walk()),
}))
)PY";
    // Needs python3 on the PATH and allows it 60 s. When it fails, the result is a null JSON
    // value.
    auto out = subprocess::run("python3", {"-c", script, file.string()}, std::chrono::seconds(60));
    EXPECT_TRUE(out.succeeded()) << out.err;
    return out.succeeded() ? json::parse(out.out) : json();
}

TEST(PrepareMail, PythonReadsTheFullTreeInSevenBitsWithBccOnlyInTheArchive) {
    test_support::TempHome home;
    auto o = mail("Jean Dupont <jean@x.fr>, \"Martin, Léa\" <lea@y.fr>", "copie@z.fr", "cache@w.fr");
    // The body mixes CRLF, a lone CR and LF, a line starting with "." and one starting with "From
    // ", plus a 1100-byte line. All of them must read back as LF-separated lines while no raw line
    // goes over 998 bytes.
    o.body_text = "Ligne accentuée : é à ç\r\nDeuxième ligne\rtroisième\n.\nFrom here\n" + std::string(1100, 'x');
    o.body_html = "<p>Voir <img src=\"cid:plan\"></p>";
    // The 22 bytes include a NUL and bytes above 127, so an equal decoded size shows the base64
    // part carried them whole.
    const std::string pdf = std::string("%PDF-1.4\n\x00\xff\xfe binary", 22);
    o.attachments = {{"plan.png", "image/png", text::base64_encode(std::string("\x89PNG\r\n", 6)), std::string("plan"), true},
                     {"Compte rendu é.pdf", "application/pdf", text::base64_encode(pdf), std::nullopt, false}};
    o.subject = "Réunion – conseil d'école du jeudi, avec un objet assez long pour être replié sur deux lignes";
    const auto p = prepared(o);

    const json sent = read_with_python(p.message.bytes, home.home());
    const json archive = read_with_python(p.archive.bytes, home.home());
    const json expected_tree = json::parse(
        R"({"mixed":[{"related":[{"alternative":["text/plain","text/html"]},"image/png"]},"application/pdf"]})");
    // The archive copy must have the same tree, encodings and line discipline as the sent copy;
    // only its Bcc header differs.
    for (const json* r : {&sent, &archive}) {
        EXPECT_EQ((*r)["tree"], expected_tree);
        EXPECT_TRUE((*r)["seven_bit"].get<bool>());
        EXPECT_FALSE((*r)["bare_lf"].get<bool>());
        EXPECT_FALSE((*r)["bare_cr"].get<bool>());
        EXPECT_LE((*r)["longest_line"].get<int>(), 998);
        EXPECT_EQ((*r)["defects"].get<int>(), 0);
        for (const auto& part : (*r)["parts"])
            EXPECT_TRUE(part["cte"] == "7bit" || part["cte"] == "quoted-printable" || part["cte"] == "base64") << part;
        // Walk order numbers the leaves: 0 is text/plain, 1 text/html, 2 the inline image and 3
        // the PDF.
        EXPECT_EQ((*r)["parts"][0]["content"],
                  "Ligne accentuée : é à ç\nDeuxième ligne\ntroisième\n.\nFrom here\n" + std::string(1100, 'x'));
        EXPECT_EQ((*r)["parts"][2]["cid"], "<plan>");
        EXPECT_EQ((*r)["parts"][3]["filename"], "Compte rendu é.pdf");
        EXPECT_EQ((*r)["parts"][3]["size"], pdf.size());
    }
    auto header = [](const json& r, const std::string& name) {
        std::vector<std::string> values;
        for (const auto& h : r["headers"])
            if (text::to_lower_ascii(h[0].get<std::string>()) == name) values.push_back(h[1]);
        return values;
    };
    EXPECT_TRUE(header(sent, "bcc").empty());
    EXPECT_EQ(header(archive, "bcc"), std::vector<std::string>{"cache@w.fr"});
    EXPECT_EQ(header(sent, "to"), std::vector<std::string>{"Jean Dupont <jean@x.fr>, \"Martin, Léa\" <lea@y.fr>"});
    EXPECT_EQ(header(sent, "cc"), std::vector<std::string>{"copie@z.fr"});
    // The long, accented subject must come back identical after any encoding or folding.
    EXPECT_EQ(header(sent, "subject"), std::vector<std::string>{o.subject});
    EXPECT_EQ(header(sent, "mime-version"), std::vector<std::string>{"1.0"});
    EXPECT_EQ(header(sent, "date").size(), 1u);
    std::vector<std::string> forward;
    for (const auto& a : p.message.envelope.to) forward.push_back(a.text());
    // The envelope lists bare addresses from To, then Cc, then Bcc.
    EXPECT_EQ(forward, (std::vector<std::string>{"jean@x.fr", "lea@y.fr", "copie@z.fr", "cache@w.fr"}));
}

TEST(PrepareMail, NoValueFromTheRequestCanStartAHeader) {
    test_support::TempHome home;
    auto o = mail("a@x.fr");
    // Each of these values carries CR and LF bytes that would start new headers, or even the body,
    // if written raw.
    o.subject = "Objet\r\nBcc: espion@y.fr\r\nX-Injecte: 1";
    o.in_reply_to = "<p@x.fr>\r\nBcc: espion@y.fr";
    o.references = "<r@x.fr>\nX-Injecte: 2\r\n\r\ncorps";
    o.attachments = {{"a.txt\r\nX-Injecte: 3", "text/plain", "YQ==", std::nullopt, false}};
    const auto p = prepared(o);
    for (const auto* bytes : {&p.message.bytes, &p.archive.bytes}) {
        const json r = read_with_python(*bytes, home.home());
        std::vector<std::string> names;
        for (const auto& h : r["headers"]) names.push_back(text::to_lower_ascii(h[0].get<std::string>()));
        // Exactly these nine headers, in this order, appear in both copies, so no injected Bcc or
        // X-Injecte header slipped in.
        EXPECT_EQ(names, (std::vector<std::string>{"from", "message-id", "to", "subject", "in-reply-to", "references",
                                                    "mime-version", "date", "content-type"}));
        EXPECT_EQ(bytes->find("\r\nX-Injecte"), std::string::npos);
        EXPECT_EQ(bytes->find("\r\nBcc"), std::string::npos);
        // The injected file name still yields one attachment beside the text and HTML parts.
        EXPECT_EQ(r["parts"].size(), 3u);
    }
    // Each CR or LF byte becomes one space. The single "\n" gives one space and "\r\n\r\n" gives
    // four before "corps".
    EXPECT_EQ(headers_of(p.message.bytes).find("references")->second, "<r@x.fr> X-Injecte: 2    corps");
}

}  // namespace
}  // namespace vantrel::smtp_client
