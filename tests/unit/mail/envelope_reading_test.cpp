// The envelope's fast paths against their reference forms: the plain header reader against the
// MIME parser (it must either decline or read exactly the same), and the answer text written
// record by record against the JSON library's dump of the same result.
#include <gtest/gtest.h>

#include <random>

#include "formats/mime/mime.hpp"
#include "mail/imap_client/body.hpp"
#include "mail/imap_client/envelopes.hpp"

namespace vantrel::imap_client {
namespace {

// Brackets keep an empty value apart from an absent one: "" gives "[]" and nullopt gives "-".
std::string describe(const std::optional<std::string>& s) { return s ? "[" + *s + "]" : "-"; }

std::string describe(const std::optional<std::vector<mime::Address>>& list) {
    if (!list) return "-";
    std::string out = "(";
    for (const auto& a : *list) out += describe(a.name) + " " + describe(a.address) + "; ";
    return out + ")";
}

// Readable, so that a difference shows which field it is in.
std::string describe(const mime::EnvelopeHeaders& e) {
    // The labels and their order are fixed, so two readings can be compared as plain strings. The
    // date is written as its integer seconds, or "-" when absent.
    std::string out = "subject " + describe(e.subject) + "\nmessage_id " + describe(e.message_id) + "\ndate " +
                      (e.date_unix_seconds ? std::to_string(*e.date_unix_seconds) : "-") + "\nfrom " +
                      describe(e.from) + "\nto " + describe(e.to) + "\ncc " + describe(e.cc) + "\n";
    // Named headers appear in the order they are stored, so a difference in order also counts as a
    // difference. Each line carries the raw value, the decoded text and every id.
    for (const auto& h : e.named) {
        out += "header " + h.name + " raw [" + h.raw_value + "] text [" + h.text + "] ids";
        for (const auto& id : h.ids) out += " " + id;
        out += "\n";
    }
    return out;
}

// Whether the plain reader took the block; when it did, its reading equals the parser's.
bool read_alike(const std::string& block) {
    // A nullopt here means the plain reader declined. The case then counts as not plain, and the
    // parser is never run on it.
    const auto light = mime::read_envelope_headers(block, body::kEnvelopeNames);
    if (!light) return false;
    auto parsed = mime::Message::parse(block);
    // Any block the plain reader accepts must also parse, so a parse failure is recorded as a test
    // failure here.
    EXPECT_TRUE(parsed.has_value()) << block;
    // Returning true still reports that the reader took the block. The failure is then shown once,
    // by the EXPECT above, and not a second time as a wrong plain flag.
    if (!parsed) return true;
    // The text forms are compared rather than the structures, so that gtest prints the differing
    // field lines. The block is streamed in for context.
    EXPECT_EQ(describe(*light), describe(parsed->envelope_headers(body::kEnvelopeNames))) << block;
    return true;
}

// Each case states whether the plain reader must take the block. A wrong answer either way fails
// the test, and an accepted block must also read exactly as the parser reads it.
TEST(EnvelopeHeaders, PlainReaderReadsAsTheParserOrDeclines) {
    struct Case {
        const char* what;
        std::string block;
        // When true, read_alike must return true, meaning the reader accepted and matched the
        // parser. When false, the reader must decline.
        bool plain;  // read without the parser
    };
    // This is prepended to the cases about one other header, so that each of them differs from a
    // common From and Date by the tested feature. Used alone, it is the "no blank line at the end"
    // case, which must be declined.
    const std::string base = "From: a@example.org\r\nDate: Tue, 05 Mar 2024 09:01:02 +0100\r\n";
    const Case cases[] = {
        {"benchmark-like block",
         "Return-Path: <martin@example.org>\r\nFrom: =?UTF-8?Q?Martin_=C3=89lise?= <martin@example.org>\r\n"
         "To: Directrice <ecole@ac-test.fr>, Parents <parents-3@example.org>\r\nCc: secretariat@ac-test.fr\r\n"
         "Subject: =?UTF-8?Q?R=C3=A9union_n=C2=B0{i}_de_la_classe?=\r\nDate: Tue, 05 Mar 2024 09:01:02 +0100\r\n"
         "Message-ID: <12.345@example.org>\r\nReferences: <11@example.org> <10@example.org>\r\n"
         "In-Reply-To: <11@example.org>\r\nList-ID: Parents de l'\xC3\xA9" "cole <parents.ac-test.fr>\r\n"
         "List-Unsubscribe: <mailto:quitter@ac-test.fr>,\r\n <https://listes.ac-test.fr/quitter>\r\n"
         "X-Trace-0: abc\r\n\r\n",
         true},
        {"adjacent encoded words, a UTF-8 sequence split between them",
         base + "Subject: =?UTF-8?Q?R=C3?=  =?utf-8?q?=A9union?= =?UTF-8?B?w6k=?= fin\r\n\r\n", true},
        {"folded subject keeps the spaces after the fold", base + "Subject:  a\r\n  b\tc   d  \r\n\r\n", true},
        {"space from a leading underscore is kept", base + "Subject: =?UTF-8?Q?_x=c3=a9_?= z\r\n\r\n", true},
        {"us-ascii encoded word", base + "Subject: =?us-ascii?Q?plain?= text\r\n\r\n", true},
        {"quoted names, bare and bracketed addresses",
         base + "To: \"Dupont, Jean\"   <j@x.fr>, c@d.fr , <e@f.fr>, \"\" <g@h.fr>, Jean.Dupont <i@j.fr>,\r\n"
                "  A  =?UTF-8?Q?=C3=89?=  =?UTF-8?Q?l?= B <k@l.fr>, \"  q  r \" <m@n.fr>\r\n\r\n",
         true},
        {"missing Date", "From: a@example.org\r\nSubject: x\r\n\r\n", true},
        {"weekday that does not match, zone comment",
         "Date: Mon, 05 Mar 2024 09:01:02 +0100 (CET)\r\nSubject: x\r\n\r\n", true},
        {"short date without weekday or seconds", "Date: 5 Mar 2024 09:01 -0000\r\n\r\n", true},
        {"lower-case names, 8-bit raw List-ID",
         "list-id: \xC3\xA9" "cole <l.x>\r\nsubject: x\r\nmessage-id: <a.b@c.d>\r\nprecedence: bulk\r\n\r\n", true},
        {"raw List-ID that is not UTF-8", base + "List-ID: \xE9" "cole <l.x>\r\n\r\n", true},
        {"folds between mailboxes", base + "To: a@b.fr,\r\n c@d.fr,\r\n\t\"E, F\" <e@f.fr>\r\n\r\n", true},
        {"fold inside a display name", base + "To: Jean\r\n Dupont <a@b.fr>\r\n\r\n", false},
        {"fold inside quotes after a comma", base + "To: \"Dupont,\r\n Jean\" <a@b.fr>\r\n\r\n", false},
        {"unknown charset", base + "Subject: =?iso-8859-1?q?=E9t=E9?=\r\n\r\n", false},
        {"encoded word inside a word", base + "Subject: x=?UTF-8?Q?a?=b\r\n\r\n", false},
        {"8-bit subject", base + "Subject: R\xC3\xA9union\r\n\r\n", false},
        {"group syntax", base + "To: Parents: a@b.fr, c@d.fr;\r\n\r\n", false},
        {"comment after an address", base + "To: M <m@n.fr> (bureau)\r\n\r\n", false},
        {"international domain", base + "To: x <a@xn--e-ufa.fr>\r\n\r\n", false},
        {"repeated Subject", base + "Subject: a\r\nSUBJECT: b\r\n\r\n", false},
        {"invalid Date", "Date: mardi 5 mars\r\n\r\n", false},
        {"31 February", "Date: Sat, 31 Feb 2024 09:01:02 +0100\r\n\r\n", false},
        {"obsolete zone", "Date: Tue, 05 Mar 2024 09:01:02 GMT\r\n\r\n", false},
        {"two-digit year", "Date: 05 Mar 24 09:01:02 +0100\r\n\r\n", false},
        {"message id with a space", base + "Message-ID: <a b@c>\r\n\r\n", false},
        {"comment after a reference", base + "In-Reply-To: <1@x> (foo)\r\n\r\n", false},
        {"bare line feed", "Subject: a\nFrom: a@b.fr\r\n\r\n", false},
        {"continuation before any field", " Subject: a\r\n\r\n", false},
        {"empty subject", base + "Subject:\r\n\r\n", false},
        {"no blank line at the end", base, false},
        {"encoded word decoding to a control", base + "Subject: =?UTF-8?Q?a=0Ab?=\r\n\r\n", false},
        {"base64 with bits left over", base + "Subject: =?UTF-8?B?w6l=?=\r\n\r\n", false},
        {"empty block", "", false},
    };
    // SCOPED_TRACE attaches the case name to every failure raised inside read_alike as well,
    // including its own EXPECTs.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(read_alike(c.block), c.plain);
    }
}

// Blocks put together from pieces, plain and odd, in every order the seed gives: whenever the
// plain reader takes one, it reads it as the parser does.
TEST(EnvelopeHeaders, PlainReaderAgreesOnMixedBlocks) {
    // Each name comes with candidate values that mix accepted and declined forms. These include
    // broken brackets and quotes, groups, comments, impossible dates such as 30 Feb, 24:00:00 and
    // second 60, and a non-UTF-8 X-Trace value.
    const std::vector<std::pair<std::string, std::vector<std::string>>> pieces = {
        {"Subject",
         {"=?UTF-8?Q?R=C3=A9union?=", "=?utf-8?b?w6k=?= x", "a  b\tc", "=?UTF-8?Q?=C3?= =?UTF-8?Q?=A9?=",
          "=?iso-8859-1?q?=E9?=", "x=?UTF-8?Q?a?=", "=?UTF-8?Q?_lead?=", "Re: [liste] point", "=?UTF-8?B?w6k?=",
          "=?UTF-8?Q?a=2?=", "R\xC3\xA9union", "a \\ \"b\" c", "=?UTF-8?Q?=E2=82=AC?==?UTF-8?Q?x?="}},
        {"From",
         {"a@b.fr", "Jean Dupont <jd@ex.org>", "\"Dupont, Jean\" <jd@ex.org>", "=?UTF-8?Q?=C3=89lise?= <e@ex.org>",
          "Grp: a@b.fr;", "x <a@xn--e-ufa.fr>", "<j@k.l>", "\"\" <q@r.s>", "a.b-c+d@sub.ex-ample.org",
          "\"a\\\"b\" <c@d.e>", "Jean <jd@ex.org", "jd@ex.org>", "\"Jean <jd@ex.org>",
          "O'Brien Jean-Luc <ob@ex.org>", "=?UTF-8?B?w4lsaXNl?= Martin <em@ex.org>", "a+b=c@ex.org"}},
        {"To",
         {"a@b.fr, c@d.fr", "A  =?UTF-8?Q?=C3=89?=  =?UTF-8?Q?l?= B <a@b.c>", "Jean.Dupont <g@h.i>", "a@b.fr,",
          "undisclosed-recipients:;", "M <m@n.o> (c)", "a@localhost", "a@[192.0.2.1]", ", a@b.fr"}},
        {"Cc", {"secretariat@ac-test.fr", "\"Q =?UTF-8?Q?=C3=89?= x\" <d@e.f>", "=?UTF-8?Q?=C3?= <s@t.u>"}},
        {"Date",
         {"Tue, 05 Mar 2024 09:01:02 +0100", "5 Mar 2024 09:01 -0000", "Mon, 05 Mar 2024 09:01:02 +0100 (CET)",
          "Tue, 30 Feb 2024 09:01:02 +0100", "29 Feb 2024 23:59:59 -1200", "Thu, 01 Jan 1970 00:00:00 +0000",
          "Tue, 05 Mar 2024 24:00:00 +0100", "Tue, 05 Mar 2024 09:01:60 +0100", "Fri, 31 Dec 9999 23:59:59 +1400"}},
        {"Message-ID", {"<abc@def>", "<x.y$z@mail.example.org>", "abc@def", "<a@b> (c)", "<@b>", "<a@b@c>"}},
        {"References", {"<1@x>\r\n <2@x> <3@x>", "<1@x> (foo)", "<only@one>", "<a@b>,<c@d>"}},
        {"In-Reply-To", {"<1@x>", "<1@x> <2@x>", "=?UTF-8?Q?x?="}},
        {"List-ID", {"Parents de l'\xC3\xA9" "cole <parents.ac-test.fr>", "<x.y>", "  spaced  <x.y>  "}},
        {"List-Unsubscribe", {"<mailto:q@a.fr>,\r\n <https://l.fr/q>"}},
        {"Precedence", {"bulk", "=?UTF-8?Q?list?=", "  list  "}},
        {"X-Tessaflor-Draft-Id", {"d-42"}},
        {"List-Unsubscribe-Post", {"List-Unsubscribe=One-Click"}},
        {"X-Trace", {"abcdef", "\xFF\xFE"}},
    };
    // The fixed seed makes all 20000 blocks reproducible, so a failing round comes back on every
    // run.
    std::mt19937 rng(28);
    // Each call advances rng, so every block depends on the order of the picks. Adding or removing
    // a pick changes all later blocks.
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    int plain = 0;
    const int rounds = 20000;
    // Each round builds one header block from the pieces, in the pieces' order, and checks it
    // once.
    for (int round = 0; round < rounds; ++round) {
        std::string block;
        for (const auto& [name, values] : pieces) {
            // Each name is left out one time in four, so From, Date or any other field may be
            // missing.
            if (pick(4) == 0) continue;
            std::string written = name;
            // One name in five is lower-cased, to exercise case-insensitive names. The value that
            // follows is values[0] with probability 1/2 + 1/(2n), and otherwise any of the n
            // values.
            if (pick(5) == 0)
                for (char& c : written) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            // The first value of each name is plain: half the time it is that one.
            std::string value = values[pick(2) ? 0 : pick(values.size())];
            // Sometimes folded at a space.
            if (const size_t sp = value.find(' '); sp != std::string::npos && pick(3) == 0) value.insert(sp, "\r\n");
            // One field in six gets two spaces after the colon. A fold is inserted before the
            // first space, so that space starts the continuation line: "a  b\tc" becomes "a\r\n
            // b\tc".
            block += written + ":" + (pick(6) == 0 ? "  " : " ") + value + "\r\n";
            // About one field in forty is written a second time with a uniform value. The table
            // requires a repeated Subject to be declined, so these blocks test how repeats are
            // handled.
            if (pick(40) == 0) block += written + ": " + values[pick(values.size())] + "\r\n";
        }
        // This blank line ends the header block; the table's "no blank line at the end" case shows
        // a block without it is declined.
        block += "\r\n";
        if (read_alike(block)) ++plain;
        // The loop stops at the first failing round, so one discrepancy is not repeated thousands
        // of times.
        if (HasFailure()) break;
    }
    // Most plain blocks must take the fast way, or the comparison proves nothing.
    EXPECT_GT(plain, rounds / 20) << plain;
}

// to_json_text must equal, byte for byte, the compact ordered_json dump made with ensure_ascii off
// and the replace handler, which substitutes U+FFFD for invalid UTF-8.
TEST(EnvelopeAnswer, WrittenTextEqualsTheLibraryDump) {
    using envelopes::FetchedMail;
    using envelopes::FetchResult;
    FetchedMail plain;
    // This is the largest 32-bit value, so it must be written in full, with no wrap or sign.
    plain.uid = 4294967295u;
    plain.uidvalidity = 7;
    plain.folder = "INBOX";
    plain.to_json = R"(["A <a@b.fr>"])";
    plain.cc_json = "[]";
    plain.received_at = "2024-03-05T08:01:02Z";
    plain.headers_json = R"({"List-ID":"Parents de l'école <p.x>"})";
    // odd starts as a copy of plain and then overrides fields with edge values.
    FetchedMail odd = plain;
    odd.uid = 0;
    // A quote and a backslash must be escaped; the library leaves '/' unescaped, so the written
    // text must too.
    odd.message_id = "a\"b\\c/d@e";
    odd.folder = "Envoy\xC3\xA9s/\x01\x1f\x7f";
    odd.from_name = std::string("tab\there\nline\rret\bbs\fff\0nul", 27);
    odd.from_email = "";
    // Each invalid sequence must be replaced exactly as the library's replace handler does it.
    odd.subject = "Caf\xE9 \xC3\x28 \xED\xA0\x80 \xF4\x90\x80\x80 fin";  // Latin-1, broken and surrogate bytes
    odd.sender_date_after_receipt = "2024-03-05T08:02:02Z";
    odd.is_unread = false;
    odd.flagged = true;
    odd.size_bytes = 123456;

    FetchResult clean;
    clean.ok = true;
    // A repeated mail checks that the order and duplicates of the list are kept.
    clean.mails = {plain, odd, plain};
    FetchResult failed;
    failed.ok = true;
    failed.mails = {odd};
    // The folder name needs escaped quotes, both in failed_folders and in the failure record.
    failed.failed_folders = {"Archives \"2023\""};
    failed.folder_failures = {{"Archives \"2023\"", "fetch", "timeout"}};
    FetchResult refused;
    // Only error is set, and it holds a byte that is not valid UTF-8, which must be replaced.
    refused.error = "IMAP login: [AUTHENTICATIONFAILED] \xE9";
    const FetchResult empty;
    // Each result goes through both writers: successful, partly failed, refused and
    // default-constructed.
    for (const FetchResult* r : std::initializer_list<const FetchResult*>{&clean, &failed, &refused, &empty}) {
        EXPECT_EQ(envelopes::to_json_text(*r),
                  envelopes::to_json(*r).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
    }
}

}  // namespace
}  // namespace vantrel::imap_client
