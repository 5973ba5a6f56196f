// What a raw message becomes for the reading view (bodies, attachments, names, inline flags,
// limits), the header fields of the envelopes, and the search date.
#include <gtest/gtest.h>

#include "formats/mime/mime.hpp"
#include "mail/imap_client/body.hpp"
#include "util/text.hpp"

namespace vantrel::imap_client::body {
namespace {

// Turns each '\n' into "\r\n" so fixtures can be written with plain newlines. A "\r\n" already
// present would become "\r\r\n".
std::string crlf(std::string s) {
    std::string out;
    for (char c : s) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

TEST(BodyExtraction, UndeclaredCharsetsAndBlankLines) {
    // No Content-Type, Latin-1 body: read as Windows-1252.
    auto latin = body_result_from_raw("From: a@example.org\r\nSubject: Sortie\r\n\r\nL'\xE9" "cole f\xEAte No\xEB" "l\r\n");
    ASSERT_TRUE(latin.ok);
    EXPECT_EQ(latin.body_text, "L'école fête Noël\r\n");
    // A Content-Type line in any case leaves the bytes as they are (their charset is declared).
    auto declared = body_result_from_raw("CONTENT-TYPE: text/plain; charset=iso-8859-1\r\n\r\nd\xE9j\xE0\r\n");
    EXPECT_EQ(declared.body_text, "déjà\r\n");
    // A folded line beginning with white space is no Content-Type line.
    auto folded = body_result_from_raw("Subject: a\r\n content-type: x\r\n\r\n\xE9t\xE9\r\n");
    EXPECT_EQ(folded.body_text, "été\r\n");
    // Without a blank line the bytes are parsed as they are.
    EXPECT_TRUE(body_result_from_raw("Subject: seul\r\n").ok);
    // Empty input is the only failing case here. It fails with a byte count in the message and no
    // attachments.
    auto empty = body_result_from_raw("");
    EXPECT_FALSE(empty.ok);
    EXPECT_EQ(empty.error, "Corps IMAP vide (0 octet)");
    EXPECT_TRUE(empty.attachments.empty());
}

TEST(BodyExtraction, InlineImagesNamesAndReports) {
    // Two images carry Content-IDs, but the HTML references only the first through a cid: link.
    const std::string related = crlf(
        "Content-Type: multipart/related; boundary=r\n\n--r\nContent-Type: text/html; charset=utf-8\n\n"
        "<p>Voir <img src=\"cid:logo@ecole\"></p>\n--r\nContent-Type: image/png\nContent-ID: <logo@ecole>\n"
        "Content-Transfer-Encoding: base64\n\niVBORw0K\n--r\nContent-Type: image/png\nContent-ID: <autre@ecole>\n"
        "Content-Transfer-Encoding: base64\n\niVBORw0K\n--r--\n");
    auto r = body_result_from_raw(related);
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.attachments.size(), 2u);
    // A nameless part is named "inline." plus its subtype. A second name of the same kind gets
    // ".2" before the extension.
    EXPECT_EQ(r.attachments[0].filename, "inline.png");
    EXPECT_TRUE(r.attachments[0].is_inline);
    EXPECT_EQ(r.attachments[0].content_id, "logo@ecole");
    EXPECT_EQ(r.attachments[0].content_base64, "iVBORw0K");
    EXPECT_EQ(r.attachments[1].filename, "inline.2.png");
    EXPECT_FALSE(r.attachments[1].is_inline);  // not referenced by the HTML
    // The plain text is derived from the HTML: tags are removed and the text is trimmed.
    EXPECT_EQ(r.body_text, "Voir");

    const std::string report = crlf(
        "Content-Type: multipart/report; report-type=delivery-status; boundary=d\n\n--d\nContent-Type: text/plain\n\n"
        "Message non remis.\n--d\nContent-Type: message/delivery-status\n\n\n--d\nContent-Type: text/rfc822-headers\n\n"
        "Subject: Cantine\n--d\nContent-Type: text/plain\n\nseconde partie\n--d--\n");
    auto dsn = body_result_from_raw(report);
    ASSERT_TRUE(dsn.ok);
    // Both parts whose subtype is not "plain" become attachments named after the subtype. The
    // second unnamed text/plain part is neither an attachment nor the body.
    ASSERT_EQ(dsn.attachments.size(), 2u);  // the second nameless text part is no attachment
    EXPECT_EQ(dsn.attachments[0].filename, "inline.delivery-status");
    EXPECT_TRUE(dsn.attachments[0].is_inline);
    EXPECT_EQ(dsn.attachments[0].size_bytes, 0u);
    EXPECT_EQ(dsn.attachments[1].filename, "inline.rfc822-headers");
    EXPECT_TRUE(dsn.attachments[1].is_inline);
    EXPECT_EQ(dsn.body_text, "Message non remis.");  // the line end before a delimiter is the delimiter's
    EXPECT_TRUE(dsn.body_html.has_value());  // rendered from the text
}

TEST(BodyExtraction, NestedMultipartsAndNamedTextAttachments) {
    // The mixed part wraps an alternative whose text and HTML become the bodies. It also holds a
    // named Latin-1 text file and two unnamed binary parts.
    const std::string nested = crlf(
        "Subject: =?UTF-8?B?UsOpdW5pb24=?=\nContent-Type: multipart/mixed; boundary=m\n\n--m\n"
        "Content-Type: multipart/alternative; boundary=a\n\n--a\nContent-Type: text/plain; charset=utf-8\n\nTexte brut\n"
        "--a\nContent-Type: text/html; charset=utf-8\n\n<p>Texte <b>riche</b></p>\n--a--\n\n--m\n"
        "Content-Type: text/plain; charset=iso-8859-1; name=\"note.txt\"\nContent-Disposition: attachment; filename=\"note.txt\"\n\n"
        "caf\xE9\n--m\nContent-Type: application/octet-stream\n\nxxxxxxxxxx\n--m\nContent-Type: application/octet-stream\n\n"
        "yyyyyyyyyy\n--m--\n");
    auto r = body_result_from_raw(nested);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.body_text, "Texte brut");
    EXPECT_EQ(r.body_html, "<p>Texte <b>riche</b></p>");
    ASSERT_EQ(r.attachments.size(), 3u);
    EXPECT_EQ(r.attachments[0].filename, "note.txt");
    EXPECT_EQ(r.attachments[0].content_type, "text/plain");
    // A named text part is kept as an attachment, but its bytes are re-encoded to UTF-8 before
    // base64.
    EXPECT_EQ(r.attachments[0].content_base64, text::base64_encode(std::string("café")));  // in UTF-8
    // "café" in UTF-8 is 5 bytes: three letters plus two bytes for é.
    EXPECT_EQ(r.attachments[0].size_bytes, 5u);
    EXPECT_FALSE(r.attachments[0].content_id);
    // Unnamed binary parts are numbered the same way as inline images: the first bare, the second
    // with ".2".
    EXPECT_EQ(r.attachments[1].filename, "inline.octet-stream");
    EXPECT_EQ(r.attachments[2].filename, "inline.2.octet-stream");
}

TEST(BodyExtraction, PartsWithoutTypeAndTheSizeLimit) {
    // Nameless parts without Content-Type, given to push_part: fichier, then fichier.2.
    auto message = mime::Message::parse_owned(crlf("Content-Type: multipart/mixed; boundary=x\n\n--x\n\n0123456789\n--x--\n"));
    ASSERT_TRUE(message);
    const auto parts = message->parts();
    // The fixture has one body part, the ten digits, which is the one given to push_part below.
    ASSERT_EQ(parts.size(), 2u);
    std::vector<AttachmentItem> items;
    push_part(parts[1], false, items);
    // Pushing the same part twice gives "fichier.2" the second time, so numbering depends on the
    // names already in the list.
    push_part(parts[1], false, items);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].filename, "fichier");
    EXPECT_EQ(items[0].content_type, "application/octet-stream");
    EXPECT_EQ(items[0].size_bytes, 10u);
    EXPECT_EQ(items[1].filename, "fichier.2");
    // The JSON has no content_id key when the part has no Content-ID.
    EXPECT_EQ(to_json(items[0]).dump(),
              R"({"filename":"fichier","content_type":"application/octet-stream","size_bytes":10,"content_base64":"MDEyMzQ1Njc4OQ==","is_inline":false})");

    // Parts of exactly 25 MiB are kept, one byte more is left out.
    for (const size_t size : {kMaxAttachmentBytes, kMaxAttachmentBytes + 1}) {
        // The big part is plain 'p' bytes with no transfer encoding, so its size equals the loop's
        // size.
        const std::string raw = "Content-Type: multipart/mixed; boundary=x\r\n\r\n--x\r\nContent-Type: text/plain\r\n\r\nvoir\r\n"
                                "--x\r\nContent-Type: application/pdf; name=gros.pdf\r\n\r\n" +
                                std::string(size, 'p') + "\r\n--x--\r\n";
        auto r = body_result_from_raw(raw);
        ASSERT_TRUE(r.ok);
        // The message still succeeds when the part is over the limit; only that attachment is left
        // out.
        EXPECT_EQ(r.attachments.size(), size == kMaxAttachmentBytes ? 1u : 0u) << size;
    }
}

TEST(BodyExtraction, HeaderFieldsOfTheEnvelopes) {
    // The fixture mixes a quoted name with a comma, a group of addresses, an empty group and
    // encoded words. It also has folded headers, a repeated Precedence and a header the extractor
    // does not keep.
    auto message = mime::Message::parse_owned(crlf(
        "From: \"Dupont, Jeanne\" <jeanne@example.org>, autre@example.org\n"
        "To: Parents: a@example.org, =?UTF-8?Q?B=C3=A9atrice?= <b@example.org>;, sans-nom@example.org\n"
        "Cc: undisclosed-recipients:;\nSubject: =?ISO-8859-1?Q?R=E9union?= de rentr\xC3\xA9" "e\n"
        "Date: Tue, 05 Mar 2024 09:15:00 +0100\nMessage-ID: <abc@example.org>\n"
        "References: <r1@x> <r2@x>\n <r3@x>\nlist-id: Liste\n des parents <parents.ecole>\n"
        "List-Unsubscribe: <mailto:quit@x>,\n\t<https://x/quit>\nPrecedence: bulk\nPrecedence: list\n"
        "X-Tessaflor-Draft-Id: 42\nX-Other: not kept\nIn-Reply-To: <r3@x>\n\ncorps\n"));
    ASSERT_TRUE(message);
    auto f = extract_fields(*message);
    EXPECT_EQ(f.subject, "Réunion de rentrée");
    // Only the first From address is used. Its quoted display name keeps its comma.
    EXPECT_EQ(f.from_name, "Dupont, Jeanne");
    EXPECT_EQ(f.from_email, "jeanne@example.org");
    // The group's name is dropped and its members listed. A member with a display name keeps it,
    // decoded, as "Name <addr>". A bare address stays bare.
    EXPECT_EQ(f.to, (std::vector<std::string>{"a@example.org", "Béatrice <b@example.org>", "sans-nom@example.org"}));
    // A group with no members gives no Cc entry.
    EXPECT_TRUE(f.cc.empty());
    // The date is converted to UTC: 09:15 at +0100 becomes 08:15Z.
    EXPECT_EQ(f.date, "2024-03-05T08:15:00Z");
    EXPECT_EQ(f.message_id, "abc@example.org");
    // Kept headers get canonical case (list-id becomes List-ID), and folded lines are joined by
    // one space. A repeated header keeps its last value, and References keeps only its last id
    // without angle brackets. Keys appear sorted because nlohmann::json objects are ordered by
    // key.
    EXPECT_EQ(f.headers.dump(),
              R"({"In-Reply-To":"r3@x","List-ID":"Liste des parents <parents.ecole>",)"
              R"("List-Unsubscribe":"<mailto:quit@x>, <https://x/quit>","Precedence":"list","References":"r3@x",)"
              R"("X-Tessaflor-Draft-Id":"42"})");
}

TEST(BodyExtraction, SearchDatesAndContentIds) {
    // The output form is DD-Mon-YYYY, with the day copied as written: "5" stays unpadded. A month
    // with a leading '+' still parses. A bad month is echoed raw, even when empty. Any input other
    // than three '-'-separated fields is a format error.
    const std::pair<const char*, const char*> cases[] = {
        {"2024-03-05", "05-Mar-2024"},
        {"2024-3-5", "5-Mar-2024"},
        {"2024-+12-01", "01-Dec-2024"},
        {"2024-13-01", "Invalid month: 13"},
        {"2024-xx-01", "Invalid month: xx"},
        {"2024--01", "Invalid month: "},
        {"2024/03/01", "Invalid date format: 2024/03/01"},
        {"2024-03-01-02", "Invalid date format: 2024-03-01-02"},
    };
    for (const auto& [in, out] : cases) {
        auto r = ymd_to_imap_date(in);
        EXPECT_EQ(r ? r.value() : r.error(), out) << in;
    }
    // The Content-ID may carry angle brackets, but the match is case-sensitive, and no HTML means
    // no reference.
    EXPECT_TRUE(html_references_cid(std::string("<img src=\"cid:a@b\">"), "<a@b>"));
    EXPECT_FALSE(html_references_cid(std::string("<img src=\"cid:A@b\">"), "a@b"));
    EXPECT_FALSE(html_references_cid(std::nullopt, "a@b"));
}

}  // namespace
}  // namespace vantrel::imap_client::body
