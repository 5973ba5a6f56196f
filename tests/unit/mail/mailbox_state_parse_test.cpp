// The readers of mailbox state that need no server: STATUS and LIST-STATUS answers, the scan
// of a QRESYNC SELECT answer, CHANGEDSINCE lines, the items of ID and ACL lists, the order a
// subtree is deleted in, UID-set counting, Message-ID normalisation and the "opts" records.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "imap/parse.hpp"
#include "imap/uid_set.hpp"
#include "mail/imap_client/flags.hpp"
#include "mail/imap_client/folders.hpp"
#include "mail/imap_client/move_delete.hpp"
#include "mail/imap_client/status.hpp"
#include "mail/imap_client/vanished.hpp"
#include "mail/imap_client/zimbra_delete.hpp"
#include "support/temp_home.hpp"
#include "util/json_record.hpp"

namespace vantrel::imap_client {
namespace {

using nlohmann::json;

// The answer mixes one LIST line, which yields no entry, with STATUS lines for a plain atom name,
// an encoded quoted name, a quoted name with an escaped quote, a literal name and a folder given
// twice. The first HIGHESTMODSEQ is the largest 64-bit value, so the counter must be read without
// narrowing.
TEST(MailboxStatusParse, ListStatusEntriesNamesAndCounters) {
    const std::string answer =
        "* LIST (\\HasNoChildren) \"/\" INBOX\r\n"
        "* STATUS inbox (MESSAGES 3 UIDNEXT 9 UIDVALIDITY 77 HIGHESTMODSEQ 18446744073709551615)\r\n"
        "* STATUS \"Envoy&AOk-s\" (MESSAGES 1 UIDNEXT 2 UIDVALIDITY 5 RECENT 0 UNSEEN 1)\r\n"
        "* STATUS \"a\\\"b\" (MESSAGES 1 MESSAGES 4)\r\n"
        "* STATUS {4}\r\nSent (UIDNEXT 3)\r\n"
        "* STATUS Sent (UIDNEXT 4)\r\n";
    auto entries = status::parse_list_status(answer);
    ASSERT_TRUE(entries) << entries.error();
    const auto& e = entries.value();
    // Five entries for five STATUS lines: the LIST line adds none, and the two Sent lines stay
    // separate.
    ASSERT_EQ(e.size(), 5u);
    EXPECT_EQ(e[0].name, "INBOX");
    // display_name stays empty for a name that needs no decoding, and is filled for the encoded
    // name that follows.
    EXPECT_FALSE(e[0].display_name);
    EXPECT_EQ(e[0].messages, 3u);
    EXPECT_EQ(e[0].highestmodseq, 18446744073709551615ull);
    EXPECT_EQ(e[1].name, "Envoy&AOk-s");
    EXPECT_EQ(e[1].display_name, "Envoyés");
    // An attribute the line leaves out stays empty rather than zero, as e[1] has no HIGHESTMODSEQ.
    EXPECT_FALSE(e[1].highestmodseq);
    EXPECT_EQ(e[2].name, "a\"b");
    EXPECT_EQ(e[2].messages, 4u);  // the later value wins
    EXPECT_FALSE(e[2].uidnext);
    EXPECT_EQ(e[3].name, "Sent");  // a literal name
    EXPECT_EQ(e[4].uidnext, 4u);   // repeated folders are not merged

    // Looking one folder up: the inbox in any case, any other name byte for byte.
    auto inbox = status::parse_status_attrs_for(answer, "InBoX");
    // The outer result holds the parse outcome and the inner optional holds whether the folder was
    // found, so both layers are checked.
    ASSERT_TRUE(inbox && inbox.value());
    EXPECT_EQ(inbox.value()->uidvalidity, 77u);
    auto sent = status::parse_status_attrs_for(answer, "Sent");
    ASSERT_TRUE(sent && sent.value());
    EXPECT_EQ(sent.value()->uidnext, 3u);  // the first entry
    // A folder that is not found is success with an empty optional, not an error.
    auto other_case = status::parse_status_attrs_for(answer, "sent");
    ASSERT_TRUE(other_case);
    EXPECT_FALSE(other_case.value());

    // An empty answer and an answer holding only LIST lines both give an empty list, not an error.
    EXPECT_TRUE(status::parse_list_status("").value().empty());
    EXPECT_TRUE(status::parse_list_status("* LIST () \"/\" A\r\n* LIST () \"/\" B\r\n").value().empty());
    // A non-numeric counter, an unclosed attribute list and a line that is not untagged each fail
    // the whole parse with the same message, rather than the line being skipped.
    for (const char* bad : {"* STATUS A (MESSAGES x)\r\n", "* STATUS A (MESSAGES 1\r\n", "garbage\r\n"}) {
        auto r = status::parse_list_status(bad);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error(), "LIST-STATUS: réponse IMAP invalide");
    }
}

TEST(MailboxStatusParse, HighestModseqRefusals) {
    // Only a text naming both the invalid status attribute and HIGHESTMODSEQ, in any letter case
    // and after a BAD or NO prefix, counts as a refusal. The attribute complaint alone, a mailbox
    // error that names HIGHESTMODSEQ and the empty text do not.
    const std::pair<const char*, bool> cases[] = {
        {"Bad Response: Invalid status attribute HIGHESTMODSEQ", true},
        {"No Response: INVALID STATUS ATTRIBUTE: highestmodseq", true},
        {"Bad Response: invalid status attribute", false},
        {"No Response: Mailbox doesn't exist: HIGHESTMODSEQ", false},
        {"", false},
    };
    for (const auto& [text, refusal] : cases) EXPECT_EQ(status::is_unsupported_highestmodseq_error(text), refusal) << text;
}

TEST(MailboxVanishedScan, VanishedLinesAndCodes) {
    // Lowercase "vanished" is read, the duplicate UID 45 is kept, ranges expand in order, FETCH
    // lines are ignored, and a bare LF or the end of the text also ends a line.
    const auto scan = vanished::scan_select_answer(
        "* OK [UIDVALIDITY 7] UIDs valid\r\n"
        "* OK [HIGHESTMODSEQ +90] Highest\r\n"
        "* VANISHED (EARLIER) 41,43:45,50\r\n"
        "* vanished 45\r\n"
        "* VANISHED (EARLIER) 1:*\r\n"      // unreadable: contributes nothing
        "* VANISHED (EARLIER 3\r\n"         // no closing parenthesis
        "* 3 FETCH (UID 41 FLAGS ())\r\n"
        "* OK [HIGHESTMODSEQ 91] later code wins\n"
        "* VANISHED 60");                   // a last line without LF
    EXPECT_EQ(scan.vanished, (std::vector<uint32_t>{41, 43, 44, 45, 50, 45, 60}));
    // There are two HIGHESTMODSEQ codes, and the value kept is the later 91.
    EXPECT_EQ(scan.highestmodseq, 91u);
    EXPECT_EQ(scan.uidvalidity, 7u);
    EXPECT_FALSE(scan.beyond_bound);

    // The cursor holds folder name, UIDVALIDITY and mod-sequence, here INBOX, 7 and 80.
    const vanished::FolderCursor cursor{"INBOX", 7, 80};
    // With a matching UIDVALIDITY of 7 the outcome is ok and carries all seven scanned UIDs, the
    // duplicate included.
    auto same = vanished::folder_outcome(cursor, scan);
    EXPECT_TRUE(same.ok);
    EXPECT_EQ(same.vanished_uids.size(), 7u);
    // A cursor at UIDVALIDITY 8 against the server's 7 is not ok. The server's value is reported
    // and the UIDs are dropped.
    auto changed = vanished::folder_outcome({"INBOX", 8, 80}, scan);
    EXPECT_FALSE(changed.ok);
    EXPECT_EQ(changed.uidvalidity, 7u);
    EXPECT_TRUE(changed.vanished_uids.empty());

    // NOMODSEQ and no UIDVALIDITY code: the cursor's value, no mod-sequence, still ok.
    auto plain = vanished::folder_outcome(cursor, vanished::scan_select_answer("* OK [NOMODSEQ] none\r\n"));
    EXPECT_TRUE(plain.ok);
    EXPECT_EQ(plain.uidvalidity, 7u);
    EXPECT_FALSE(plain.highestmodseq);
    // A later unreadable HIGHESTMODSEQ clears the earlier 5 instead of leaving it in place.
    auto malformed = vanished::scan_select_answer("* OK [HIGHESTMODSEQ 5] a\r\n* OK [HIGHESTMODSEQ x] b\r\n");
    EXPECT_FALSE(malformed.highestmodseq);

    // Beyond the UID-set bound, also when reached over two lines: not kept, the folder not ok.
    for (const char* big : {"* VANISHED (EARLIER) 1:4294967295\r\n", "* VANISHED 1:600000\r\n* VANISHED 700000:1300000\r\n"}) {
        auto over = vanished::scan_select_answer(big);
        EXPECT_TRUE(over.beyond_bound) << big;
        EXPECT_TRUE(over.vanished.empty());
        auto outcome = vanished::folder_outcome(cursor, over);
        EXPECT_FALSE(outcome.ok);
        // Even beyond the bound, the outcome reports the server's UIDVALIDITY of 7.
        EXPECT_EQ(outcome.uidvalidity, 7u);
    }
    // uid_set_size counts without building the set. In "5,3:1" the reversed range 3:1 counts three
    // and 5 counts one, giving 4. A "*" has no count, and parse_uid_set refuses the full range
    // that uid_set_size can still count.
    EXPECT_EQ(move_delete::uid_set_size("1:4294967295"), 4294967295ull);
    EXPECT_EQ(move_delete::uid_set_size("5,3:1"), 4u);
    EXPECT_FALSE(move_delete::uid_set_size("1:*"));
    EXPECT_FALSE(move_delete::parse_uid_set("1:4294967295"));
}

TEST(MailboxFlagsParse, ChangedSinceLines) {
    // The FETCH lines vary the UID position, the flag letter case and the UID marker's spelling.
    // The OK and VANISHED lines are not FETCH answers.
    const std::string raw =
        "* 1 FETCH (UID 5 MODSEQ (12) FLAGS (\\Seen \\Flagged))\r\n"
        "* 2 FETCH (FLAGS () UID 6)\r\n"             // UID after the list, parenthesis attached
        "* 3 FETCH (FLAGS (\\SEEN $Label1 \\fLaGgEd) UID 7)\r\n"
        "* 4 FETCH (FLAGS (\\Seen))\r\n"             // no UID
        "* 5 FETCH (UID 8)\r\n"                      // no FLAGS
        "* 6 FETCH (UID 4294967296 FLAGS ())\r\n"    // above u32
        "* 7 FETCH (XUID 9 FLAGS ())\r\n"            // not the marker
        "* OK [HIGHESTMODSEQ 20] done\r\n"
        "* VANISHED 3\r\n"
        "* 8 FETCH (UID 5 FLAGS (\\Draft))";
    // Each FlagChange is a UID and two booleans: the first is true when \Seen is absent, the
    // second when \Flagged is present, in any letter case. UID 5 appears twice, in answer order.
    // Lines without a UID, without FLAGS, with a UID above 32 bits or with XUID give nothing.
    const std::vector<flags::FlagChange> expected{
        {5, false, true}, {6, true, false}, {7, false, true}, {5, true, false}};
    EXPECT_EQ(flags::parse_fetch_flag_changes(raw), expected);
    EXPECT_TRUE(flags::parse_fetch_flag_changes("").empty());
    // Unreadable input gives an empty result, not an exception.
    EXPECT_TRUE(flags::parse_fetch_flag_changes("\xff\xfe FETCH (UID 1\r\n").empty());
}

TEST(MailboxZimbraParse, Tokens) {
    using folders::zimbra_delete::token;
    // Leading blanks are skipped and the escaped quote is unescaped. The remainder starts just
    // after the closing quote, so it keeps its leading space.
    auto quoted = token(R"(  "a\"b" rest)");
    ASSERT_TRUE(quoted);
    EXPECT_EQ(quoted->first, "a\"b");
    EXPECT_EQ(quoted->second, " rest");
    // A bare token ends before a closing parenthesis, which is left in the remainder.
    auto bare = token("name)");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->first, "name");
    EXPECT_EQ(bare->second, ")");
    // No token comes from a leading parenthesis, a literal, an unterminated quoted string, empty
    // or blank text, or a quoted string cut off after a backslash.
    for (const char* none : {")x", "{5}", "\"open", "", "   ", "\"a\\"}) EXPECT_FALSE(token(none)) << none;
    EXPECT_TRUE(folders::zimbra_delete::has_control_character("a\tb"));
    // U+0085 counts as a control character just as the ASCII tab does. Accented letters and the
    // slash do not.
    EXPECT_TRUE(folders::zimbra_delete::has_control_character("a\u0085b"));
    EXPECT_FALSE(folders::zimbra_delete::has_control_character("Envoyés/2024"));
}

TEST(MailboxFolderParse, DeletionOrderAndFolderInfos) {
    using folders::zimbra_delete::tree::Folder;
    // A/B is given twice, and parents come before their children in the input.
    std::vector<Folder> entries{{"A", "/"}, {"A/D", "/"}, {"A/B", "/"}, {"A/B/C", "/"}, {"A/B", "/"}};
    std::vector<std::string> names;
    for (const auto& f : folders::zimbra_delete::tree::deletion_order(entries)) names.push_back(f.name);
    // Each folder is placed after all of its descendants, and the duplicate A/B appears only once.
    EXPECT_EQ(names, (std::vector<std::string>{"A/B/C", "A/B", "A/D", "A"}));

    const std::string listing =
        "* LIST (\\HasNoChildren) \"/\" Archives\r\n"
        "* LIST (\\Noselect \\HASCHILDREN \\Marked) \"/\" INBOX\r\n"
        "* LIST (\\HasNoChildren \\Sent) NIL Sent\r\n"
        "* LIST () \"/\" a\r\n"
        "* LIST (\\HasChildren \\Noinferiors \\Unmarked) \"/\" \"Envoy&AOk-s\"\r\n";
    auto names_list = imap::parse::parse_names(listing);
    ASSERT_TRUE(names_list);
    const auto infos = folders::folder_infos(*names_list.value());
    ASSERT_EQ(infos.size(), 5u);
    std::vector<std::string> order;
    for (const auto& i : infos) order.push_back(i.name);
    // Names come out sorted byte by byte, so the uppercase names come before "a", whatever the
    // listing order.
    EXPECT_EQ(order, (std::vector<std::string>{"Archives", "Envoy&AOk-s", "INBOX", "Sent", "a"}));
    const auto out = folders::to_json(folders::ListFoldersResult{true, infos, std::nullopt});
    // \Noselect sets no_select and \HasChildren in any letter case sets has_children. A NIL
    // delimiter drops the key, and display_name appears only for the encoded name. attributes keep
    // \HasNoChildren, \HasChildren and \Sent, and drop \Noselect, \Marked, \Unmarked and
    // \Noinferiors.
    EXPECT_EQ(out.dump(),
              R"({"ok":true,"folders":[)"
              R"({"name":"Archives","delimiter":"/","no_select":false,"has_children":false,"attributes":["\\HasNoChildren"]},)"
              R"({"name":"Envoy&AOk-s","display_name":"Envoyés","delimiter":"/","no_select":false,"has_children":true,"attributes":["\\HasChildren"]},)"
              R"({"name":"INBOX","delimiter":"/","no_select":true,"has_children":true,"attributes":["\\HASCHILDREN"]},)"
              R"({"name":"Sent","no_select":false,"has_children":false,"attributes":["\\HasNoChildren","\\Sent"]},)"
              R"({"name":"a","delimiter":"/","no_select":false,"has_children":false,"attributes":[]}]})");
}

TEST(MailboxLocateParse, MessageIdNormalisation) {
    // Surrounding blanks and both pairs of angle brackets are stripped, while an inner space
    // stays.
    EXPECT_EQ(move_delete::normalize_message_id("  <<abc@x>> "), "abc@x");
    EXPECT_EQ(move_delete::normalize_message_id("<a b>"), "a b");
    // A no-break space is trimmed as well, and "<<>>" leaves the empty identifier, which
    // locate_message_id refuses in the scripted tests.
    EXPECT_EQ(move_delete::normalize_message_id(" \u00a0<<>> "), "");
}

TEST(MailboxFolderRunner, AFailedWorkerStillAnswersItsRecord) {
    test_support::TempHome home;
    // The worker throws, and run_folder_operation returns the record type's failure: ok false, no
    // folders, and an error carrying the exception text.
    const auto listed = folders::run_folder_operation<folders::ListFoldersResult>(
        "imap_list_folders", []() -> folders::ListFoldersResult { throw std::runtime_error("panne"); });
    EXPECT_FALSE(listed.ok);
    EXPECT_TRUE(listed.folders.empty());
    ASSERT_TRUE(listed.error);
    EXPECT_EQ(listed.error->rfind("Operation de dossier IMAP interrompue : task ", 0), 0u) << *listed.error;
    EXPECT_TRUE(listed.error->ends_with(" panicked with message \"panne\"")) << *listed.error;
    const auto created = folders::run_folder_operation<folders::FolderActionResult>(
        "imap_create_folder", []() -> folders::FolderActionResult { throw 7; });
    // The serialized failed FolderActionResult leaves out the encoded_to key.
    EXPECT_EQ(folders::to_json(created).dump().find("encoded_to"), std::string::npos);
    EXPECT_TRUE(created.error->ends_with(" panicked")) << *created.error;
    // A worker that returns normally has its record passed through.
    const auto fine = folders::run_folder_operation<ActionResult>("imap_delete_folder", [] { return ActionResult{true, {}}; });
    EXPECT_TRUE(fine.ok);
}

TEST(MailboxOptions, RecordsAsObjectsOrArrays) {
    // The extra field "x" is ignored, the largest u32 UID is accepted, and an absent expected
    // UIDVALIDITY leaves the optional empty.
    auto flag = json::parse(R"({"email":"e","password":"p","folder":"INBOX","uid":4294967295,"isUnread":true,"x":1})")
                    .get<flags::FlagOptions>();
    EXPECT_EQ(flag.uid, 4294967295u);
    EXPECT_FALSE(flag.expected_uidvalidity);
    // The array form is positional. The sixth element sets the expected UIDVALIDITY, and null
    // there leaves it empty.
    auto from_array = json::parse(R"(["e","p","INBOX",3,false,9])").get<flags::FavoriteOptions>();
    EXPECT_EQ(from_array.expected_uidvalidity, 9u);
    auto nulled = json::parse(R"(["e","p","INBOX",3,false,null])").get<flags::FavoriteOptions>();
    EXPECT_FALSE(nulled.expected_uidvalidity);
    // Each cursor is an array of folder, UIDVALIDITY and mod-sequence, and the largest 64-bit
    // mod-sequence passes.
    auto cursor = json::parse(R"({"email":"e","password":"p","folders":[["INBOX",1,18446744073709551615]]})")
                      .get<vanished::VanishedSinceOptions>();
    EXPECT_EQ(cursor.folders.at(0).modseq, 18446744073709551615ull);
    // recursive defaults to false when it is absent.
    auto del = json::parse(R"({"email":"e","password":"p","path":"A"})").get<folders::DeleteFolderOptions>();
    EXPECT_FALSE(del.recursive);

    // Each refused record must throw a ShapeError whose text contains the paired fragment. The
    // cases are an absent field, a UID above the u32 range, a negative UID, a fractional UID, an
    // array of four elements, and a string where a record is expected.
    const std::pair<const char*, const char*> refused[] = {
        {R"({"email":"e","password":"p","folder":"INBOX","uid":1})", "missing field `isUnread`"},
        {R"({"email":"e","password":"p","folder":"INBOX","uid":4294967296,"isUnread":true})", "u32"},
        {R"({"email":"e","password":"p","folder":"INBOX","uid":-1,"isUnread":true})", "u32"},
        {R"({"email":"e","password":"p","folder":"INBOX","uid":1.5,"isUnread":true})", "u32"},
        {R"(["e","p","INBOX",1])", "invalid length 4"},
        {R"("text")", "struct FlagOptions"},
    };
    for (const auto& [text, reason] : refused) {
        // ADD_FAILURE marks a record that parsed when it should not. Any other exception type
        // escapes and fails the test as well.
        try {
            (void)json::parse(text).get<flags::FlagOptions>();
            ADD_FAILURE() << text;
        } catch (const json_record::ShapeError& e) {
            EXPECT_NE(e.text.find(reason), std::string::npos) << text << " → " << e.text;
        }
    }
    // Unlike the optional UIDVALIDITY, recursive refuses null with a boolean-type message instead
    // of taking its default.
    try {
        (void)json::parse(R"({"email":"e","password":"p","path":"A","recursive":null})").get<folders::DeleteFolderOptions>();
        ADD_FAILURE() << "recursive null";
    } catch (const json_record::ShapeError& e) {
        EXPECT_NE(e.text.find("a boolean"), std::string::npos) << e.text;
    }
}

}  // namespace
}  // namespace vantrel::imap_client
