// The command session against a real Dovecot: a password that needs quoting and a literal, the
// folder listing, APPEND and what FETCH, SEARCH, STORE and EXPUNGE make of it, folder names in
// modified UTF-7, raw ID lines, and IDLE woken by a message delivered from another session.
#include <gtest/gtest.h>

#include "imap/extensions/idle.hpp"
#include "imap/folder_names.hpp"
#include "imap/uid_set.hpp"
#include "imap/utf7.hpp"
#include "support/peers/imap_peers.hpp"
#include "support/planted_secrets.hpp"
#include "support/temp_home.hpp"

namespace vantrel::imap {
namespace {

using test_support::DovecotServer;
using test_support::TempHome;

// The same message seeds INBOX and is appended later. Its Subject holds a non-ASCII character, so
// its size is counted in bytes.
const char* kMessage = "From: direction@ac-test.fr\r\nSubject: Sortie au musée\r\n\r\nBonjour.\r\n";

class DovecotSession : public ::testing::Test {
protected:
    // One account whose INBOX holds kMessage, plus three more folders, one of them named in
    // modified UTF-7. The server keeps its data under the temporary home.
    DovecotSession()
        : server(home.home() / "dovecot",
                 {{"directrice", test_support::kPlantedMailPassword,
                   {{"INBOX", {kMessage}}, {"Sent", {}}, {"Archives/2024", {}}, {"Envoy&AOk-s", {}}}}}) {}
    // Each call opens a separate session logged in to that account.
    Session login() {
        return test_support::open_session(server.port(), server.ca(), "directrice", test_support::kPlantedMailPassword);
    }

    // home is declared before server, so it is constructed first; the server's constructor already
    // uses home.home().
    TempHome home;
    DovecotServer server;
};

TEST_F(DovecotSession, FoldersMessagesAndFlags) {
    Session s = login();
    auto folders = imap_client::session::list_folders(s);
    ASSERT_TRUE(folders) << folders.error();
    // Names come back as on the wire, the UTF-7 one undecoded, in the order shown.
    EXPECT_EQ(folders.value(), (std::vector<std::string>{"Archives/2024", "Envoy&AOk-s", "INBOX", "Sent"}));

    auto inbox = s.select("INBOX");
    ASSERT_TRUE(inbox) << inbox.error().display();
    EXPECT_EQ(inbox.value().exists, 1u);
    ASSERT_TRUE(inbox.value().uid_validity);
    // INBOX holds one message, so the next UID expected is 2.
    EXPECT_EQ(inbox.value().uid_next, 2u);

    const DateTime date{1709644029, 3600};
    auto appended = s.append_internal("Sent", kMessage, {Flag{Flag::Kind::Seen, {}}, Flag::make_custom("$Forwarded")},
                                      date, true);
    ASSERT_TRUE(appended) << appended.error().display();
    // The append result is the completion line text, which must carry an APPENDUID code.
    EXPECT_NE(appended.value().find("OK [APPENDUID "), std::string::npos);

    ASSERT_TRUE(s.select("Sent"));
    // Every item goes in one command, so FETCH, ENVELOPE and BODYSTRUCTURE decoding are checked
    // against the server's own output.
    auto fetched = s.uid_fetch("1:*", "(UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[] BODY.PEEK[HEADER] ENVELOPE BODYSTRUCTURE)");
    ASSERT_TRUE(fetched) << fetched.error().display();
    const auto& list = fetched.value().value();
    ASSERT_EQ(list.size(), 1u);
    const Fetch& f = list[0];
    EXPECT_EQ(f.body(), kMessage);
    EXPECT_EQ(f.size, std::string(kMessage).size());
    ASSERT_TRUE(f.internal_date());
    EXPECT_EQ(f.internal_date()->unix_seconds, date.unix_seconds);  // the server answers in its own offset
    EXPECT_NE(std::find(f.flags.begin(), f.flags.end(), Flag{Flag::Kind::Seen, {}}), f.flags.end());
    EXPECT_NE(std::find(f.flags.begin(), f.flags.end(), Flag::make_custom("$Forwarded")), f.flags.end());
    ASSERT_NE(f.envelope(), nullptr);
    EXPECT_EQ(f.envelope()->subject, "Sortie au musée");
    ASSERT_NE(f.bodystructure(), nullptr);
    // A message with no MIME headers is reported as a single text part.
    EXPECT_EQ(f.bodystructure()->kind, BodyStructure::Kind::Text);

    const std::string uid = std::to_string(*f.uid);
    auto stored = s.uid_store(uid, "+FLAGS (\\Deleted)");
    ASSERT_TRUE(stored) << stored.error().display();
    EXPECT_TRUE(stored.value().value()[0].has_flags());
    EXPECT_EQ(s.uid_search("ALL").value(), std::set<uint32_t>{*f.uid});
    // The message is deleted, then expunged by UID; the result holds the numbers from the EXPUNGE
    // lines.
    EXPECT_EQ(s.uid_expunge(imap_client::move_delete::uid_set({*f.uid})).value(), std::vector<uint32_t>{1});
    EXPECT_TRUE(s.uid_search("ALL").value().empty());
    // An empty UID set gives an empty list.
    EXPECT_TRUE(s.uid_fetch("", "FLAGS").value().value().empty());

    EXPECT_TRUE(s.capabilities().value().value().has_str("IDLE"));
    // Only the untagged ID line is returned, byte for byte.
    EXPECT_EQ(s.run_command_and_read_identity_response("ID NIL").value(), "* ID (\"name\" \"Dovecot\")\r\n");
    EXPECT_TRUE(s.run_command_and_check_ok("LOGOUT"));
}

TEST_F(DovecotSession, FolderNamesOnTheWire) {
    Session s = login();
    const std::string plain = "Archives/2024/Été \"A\"";
    // wire_mailbox_path gives the form sent to the server. decode_imap_utf7 is expected to reverse
    // it, with the suffix added afterwards passing through unchanged.
    const std::string wire = imap_client::session::wire_mailbox_path(plain);
    ASSERT_TRUE(s.create(wire)) << wire;
    ASSERT_TRUE(s.rename(wire, wire + " bis"));
    auto folders = imap_client::session::list_folders(s).value();
    EXPECT_NE(std::find(folders.begin(), folders.end(), wire + " bis"), folders.end());
    EXPECT_EQ(imap_utf7::decode_imap_utf7(wire + " bis"), plain + " bis");
    ASSERT_TRUE(s.delete_mailbox(wire + " bis"));
    auto missing = s.select("Nulle part");
    ASSERT_FALSE(missing);
    // rfind with position 0 is a starts-with test, so anything the server appends after the name
    // does not matter.
    EXPECT_EQ(missing.error().display().rfind("No Response: Mailbox doesn't exist: Nulle part", 0), 0u)
        << missing.error().display();
    EXPECT_TRUE(s.noop());  // the connection stays in step after a NO
}

TEST_F(DovecotSession, IdleWakesOnADeliveredMessage) {
    Session watcher = login();
    // EXAMINE opens INBOX read-only. The second session delivers the message while the first one
    // idles.
    ASSERT_TRUE(watcher.examine("INBOX"));
    Session other = login();
    idle::Handle handle(watcher);
    ASSERT_TRUE(handle.init());
    ASSERT_TRUE(other.append_internal("INBOX", kMessage, {}, std::nullopt, false));
    // The wait is bounded at 30 seconds, so a missed notification fails the test instead of
    // hanging it.
    auto outcome = handle.timed_wait(std::chrono::seconds(30));
    ASSERT_TRUE(outcome) << outcome.error().display();
    EXPECT_EQ(outcome.value(), idle::WaitOutcome::MailboxChanged);
    // DONE was sent and its completion read: the session takes commands again.
    EXPECT_EQ(watcher.examine("INBOX").value().exists, 2u);
}

}  // namespace
}  // namespace vantrel::imap
