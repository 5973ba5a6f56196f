// The sent copy: the scope's folder test, the Sent-folder choice over a listing, the APPEND's
// line ends, quoting and outcomes (against the scripted peer for the faults a server will not
// make), and the filings against a real Dovecot, read back with doveadm and its raw log.
#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "mail/imap_client/detect_school.hpp"
#include "mail/imap_client/sent_archive.hpp"
#include "support/peers/imap_peers.hpp"
#include "support/planted_secrets.hpp"
#include "support/temp_home.hpp"
#include "util/text.hpp"

namespace vantrel::imap_client {
namespace {

using nlohmann::json;
using operation_contract::EffectOutcome;
using Role = SentScope::Role;
namespace script = test_support::script;

// This is the school root in the form the client sends it; root_valid requires the trailing slash.
const std::string kRoot = "E.E.PU-Jules-Ferry/";
// Dovecot's maildir++ folders cannot hold a dot in a name.
const std::string kServerRoot = "EEPU-Jules-Ferry/";

TEST(SentScopeLeaf, SchoolAndPersonalScopesSplitTheAccount) {
    struct Case {
        Role role;
        std::string root, folder;
        std::optional<std::string> leaf;
    };
    // In the school role, the only folder that yields a leaf is the one directly below the root. A
    // nested folder, the root itself, a folder outside the root, or a root spelled in a different
    // case all yield nothing. In the personal role, any folder outside the root is its own leaf,
    // including a name equal to the root without its slash.
    const std::vector<Case> cases = {
        {Role::School, kRoot, kRoot + "Sent", "Sent"},
        {Role::School, kRoot, kRoot + "Sent/Vieux", std::nullopt},
        {Role::School, kRoot, kRoot, std::nullopt},
        {Role::School, kRoot, "Sent", std::nullopt},
        {Role::School, kRoot, "e.e.pu-jules-ferry/Sent", std::nullopt},
        {Role::Personal, kRoot, "Sent", "Sent"},
        {Role::Personal, kRoot, "INBOX/Sent", "INBOX/Sent"},
        {Role::Personal, kRoot, kRoot + "Sent", std::nullopt},
        {Role::Personal, kRoot, "E.E.PU-Jules-Ferry", "E.E.PU-Jules-Ferry"},
    };
    for (const auto& c : cases) EXPECT_EQ((SentScope{c.role, c.root}.leaf(c.folder)), c.leaf) << c.folder;
    // The refused roots are: one without a trailing slash, a bare slash, an empty root, and any
    // root starting with "__ECOLE__/". Once a root is refused, no folder yields a leaf in either
    // role.
    for (const std::string root : {"E.E.PU-Jules-Ferry", "/", "", "__ECOLE__/", "__ECOLE__/E.E.PU/"})
        for (const Role role : {Role::School, Role::Personal}) {
            const SentScope scope{role, root};
            EXPECT_FALSE(scope.root_valid()) << root;
            for (const auto& folder : std::vector<std::string>{"Sent", root + "Sent", "__ECOLE__/Sent"})
                EXPECT_FALSE(scope.leaf(folder)) << root << " " << folder;
        }
}

TEST(SentArchive, LineEndsBecomeCrLf) {
    struct Case {
        std::string in, out;
    };
    // A bare \n and a bare \r each become \r\n, while an existing \r\n stays as it is. For
    // example, "\n\r\r\n\n" becomes four pairs. Text without a final line end gets none added.
    const std::vector<Case> cases = {
        {"a\r\nb\r\n", "a\r\nb\r\n"}, {"a\nb\n", "a\r\nb\r\n"}, {"a\rb\r", "a\r\nb\r\n"},
        {"\n\r\r\n\n", "\r\n\r\n\r\n\r\n"}, {"", ""}, {"sans fin", "sans fin"},
    };
    // The input is dumped as JSON so that control characters appear escaped in a failure message.
    for (const auto& c : cases) EXPECT_EQ(sent_archive::normalize_crlf(c.in), c.out) << json(c.in).dump();
}

std::vector<detect_school::ListedFolder> listing(const std::vector<std::string>& entries) {
    // "name" or "name|\Sent" or "name|\Noselect|\Sent".
    std::vector<detect_school::ListedFolder> out;
    for (const auto& e : entries) {
        detect_school::ListedFolder f;
        // When there is no bar, npos makes the substring the whole entry and the flag text empty.
        const auto bar = e.find('|');
        f.wire = e.substr(0, bar);
        // The flags are lowercased before matching, so \SENT counts as \Sent. The bar kept at the
        // start of the text does no harm to the substring search.
        const std::string flags = bar == std::string::npos ? "" : text::to_lower_ascii(e.substr(bar));
        f.no_select = flags.find("\\noselect") != std::string::npos;
        f.declared_sent = flags.find("\\sent") != std::string::npos;
        out.push_back(f);
    }
    return out;
}

TEST(SentDetection, TheRootChoiceTakesTheDeclaredFolderThenTheBestName) {
    struct Case {
        std::vector<std::string> folders;
        std::optional<std::string> chosen;
    };
    // The choice works in stages. A folder declared \Sent wins over any name, and the first of two
    // declared folders is taken. A \Noselect folder is skipped even when it is declared. Otherwise
    // the best name wins: "Sent" over "INBOX/Sent", with ASCII case ignored. An empty listing
    // chooses nothing.
    const std::vector<Case> cases = {
        {{"INBOX", "Envoy&AOk-s", "Sent"}, "Sent"},
        {{"INBOX/Sent", "Sent"}, "Sent"},
        {{"00_sent", "INBOX/Envoy&AOk-s"}, "INBOX/Envoy&AOk-s"},
        {{"INBOX", "Envoy&AOk-s"}, "Envoy&AOk-s"},
        {{"SENT", "Drafts"}, "SENT"},
        {{"ENVOY&AMk-S"}, std::nullopt},  // É is not an ASCII capital
        {{"Sent|\\Noselect|\\Sent", "Envoyes"}, "Envoyes"},
        {{"Sent|\\Noselect"}, std::nullopt},
        {{"Archives|\\Sent", "Boite|\\SENT", "Sent"}, "Archives"},
        {{"Drafts", "Trash"}, std::nullopt},
        {{}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detect_school::pick_root_sent(listing(c.folders)), c.chosen) << json(c.folders).dump();
}

TEST(SentDetection, TheScopedChoiceStaysInsideTheScope) {
    struct Case {
        Role role;
        std::vector<std::string> folders;
        std::string answer;
    };
    // Only folders inside the scope count. In the school role that means directly under the root,
    // and in the personal role it means outside it. Candidates outside the scope are ignored even
    // when they are declared \Sent. A declared folder in scope beats the "Sent" name. Two declared
    // folders are refused rather than having the first one taken, unlike the root choice.
    const std::vector<Case> cases = {
        {Role::School, {"Sent", kRoot + "Sent", kRoot + "Sent/Vieux"}, kRoot + "Sent"},
        {Role::Personal, {kRoot + "Sent", "Sent"}, "Sent"},
        {Role::Personal, {"INBOX/Envoy&AOk-s", "00_sent"}, "00_sent"},
        {Role::School, {kRoot + "Envoy&AOk-s", kRoot + "Sent Items"}, kRoot + "Sent Items"},
        {Role::School, {kRoot + "INBOX/Sent", "Sent"}, "Dossier Envoyés de la boîte école introuvable"},
        {Role::Personal, {kRoot + "Sent"}, "Dossier Envoyés nominatif introuvable"},
        {Role::School, {kRoot + "Sent", kRoot + "Divers|\\Sent"}, kRoot + "Divers"},
        {Role::School, {kRoot + "A|\\Sent", kRoot + "B|\\Sent", kRoot + "Sent"},
         "Plusieurs dossiers Envoyés déclarés dans la boîte cible"},
        {Role::School, {"Sent|\\Sent", kRoot + "Envoyes"}, kRoot + "Envoyes"},
        {Role::School, {kRoot + "Sent|\\Noselect|\\Sent", kRoot + "Envoyes"}, kRoot + "Envoyes"},
    };
    for (const auto& c : cases) {
        auto r = detect_school::pick_scoped_sent(listing(c.folders), SentScope{c.role, kRoot});
        // The success value and the error text are compared as one string, so each case lists
        // whichever one it expects.
        EXPECT_EQ(r ? r.value() : r.error(), c.answer) << json(c.folders).dump();
    }
    // A refused root gives its own error whatever the listing holds.
    auto bad = detect_school::pick_scoped_sent(listing({"Sent"}), SentScope{Role::Personal, "__ECOLE__/"});
    EXPECT_EQ(bad.error(), "Racine des Envoyés de la boîte école inconnue");
}

// The scripted peer: a login, then the APPEND and whatever the step list makes of it.
struct ScriptedAppend {
    std::string folder;
    // These are the peer steps that follow reading the APPEND line.
    std::vector<json> after_command;
    // The expected result is either the folder name on success, or an outcome and a message on
    // failure. An empty message means only the "APPEND Sent: " prefix is checked.
    std::variant<std::string, std::pair<EffectOutcome, std::string>> expected;
};

TEST(SentArchive, TheAppendOutcomeSaysHowFarTheCopyGot) {
    test_support::TempHome home;
    const std::string message = "Subject: copie\nBonjour";
    // The announced literal size is the byte count after CRLF normalization, not the size of the
    // raw message.
    const std::string length = std::to_string(sent_archive::normalize_crlf(message).size());
    // The continuation line lets the client send the literal; the peer then reads the literal's
    // data.
    const auto literal = std::vector<json>{script::send("+ go\r\n"), script::literal_data(), script::literal_data()};
    auto with = [&](std::vector<json> tail) {
        std::vector<json> steps = literal;
        steps.insert(steps.end(), tail.begin(), tail.end());
        return steps;
    };
    using Failure = std::pair<EffectOutcome, std::string>;
    // The outcome depends on how far the copy got. A NO before the continuation, a NO after the
    // literal, and a BAD are all Rejected. A closed connection after the literal, or a reply that
    // cannot be read, is Unknown, since the server may already hold the copy. The last case checks
    // that quotes and backslashes in a folder name survive.
    const std::vector<ScriptedAppend> cases = {
        {"Sent", with({script::ok()}), std::string("Sent")},
        {"Sent", {script::send("$tag NO [TRYCREATE] absent\r\n")},
         Failure{EffectOutcome::Rejected, "APPEND Sent: Could not append mail to mailbox"}},
        {"Sent", with({script::send("$tag NO [OVERQUOTA] quota\r\n")}),
         Failure{EffectOutcome::Rejected, "APPEND Sent: No Response: [OVERQUOTA] quota"}},
        {"Sent", with({script::send("$tag BAD non\r\n")}), Failure{EffectOutcome::Rejected, "APPEND Sent: Bad Response: non"}},
        {"Sent", with({script::close_now()}), Failure{EffectOutcome::Unknown, "APPEND Sent: Connection Lost"}},
        {"Sent", with({script::send("$tag ???\r\n")}), Failure{EffectOutcome::Unknown, ""}},
        {"Dossier \"A\" \\ B", with({script::ok()}), std::string("Dossier \"A\" \\ B")},
    };
    for (const auto& c : cases) {
        // The script is: a greeting, the LOGIN read and answered OK, then the APPEND line read,
        // followed by each case's own steps.
        std::vector<json> steps{script::greeting(), script::expect(), script::ok(), script::expect()};
        steps.insert(steps.end(), c.after_command.begin(), c.after_command.end());
        test_support::ScriptedImapPeer peer(home.home() / "peer", script::one(steps));
        auto session = test_support::open_session(peer.port(), peer.ca(), "d@ac-test.fr", "p");
        auto r = sent_archive::append_archive(session, c.folder, message);
        if (const auto* folder = std::get_if<std::string>(&c.expected)) {
            ASSERT_TRUE(r) << r.error().message;
            EXPECT_EQ(r.value(), *folder);
        } else {
            const auto& [outcome, text] = std::get<Failure>(c.expected);
            ASSERT_FALSE(r) << c.folder;
            EXPECT_EQ(r.error().outcome, outcome) << r.error().message;
            // In every failure case the target is the folder that was asked for.
            EXPECT_EQ(r.error().target, c.folder);
            if (!text.empty()) EXPECT_EQ(r.error().message, text);
            else EXPECT_EQ(r.error().message.rfind("APPEND Sent: ", 0), 0u) << r.error().message;
        }
        // The test waits for both the LOGIN and the APPEND lines before reading what the peer
        // received.
        ASSERT_TRUE(peer.wait_received(2));
        auto lines = peer.received();
        for (auto& l : lines) l = std::string(text::trim(l));
        std::string quoted = c.folder;
        // Inside the double quotes, each backslash and each double quote is escaped with a
        // backslash. The line ends with the \Seen flag and the literal size.
        quoted = std::regex_replace(quoted, std::regex(R"(([\\"]))"), "\\$1");
        EXPECT_EQ(lines[1], "a2 APPEND \"" + quoted + "\" (\\Seen) {" + length + "}");
        peer.process.stop();
        // Each case gets a fresh peer directory, removed before the next case starts.
        std::filesystem::remove_all(home.home() / "peer");
    }
}

TEST(SentArchive, AFolderNameWithALineBreakNeverReachesTheServer) {
    test_support::TempHome home;
    test_support::ScriptedImapPeer peer(home.home() / "peer",
                                        script::one({script::greeting(), script::expect(), script::ok(), script::expect(), script::ok()}));
    auto session = test_support::open_session(peer.port(), peer.ca(), "d@ac-test.fr", "p");
    // The three names are: a CR LF followed by a second command, an embedded NUL (kept by building
    // the string with an explicit length of six), and a trailing LF.
    for (const auto& folder : std::vector<std::string>{"Sent\r\na3 DELETE INBOX", std::string("Sent\0x", 6), "Sent\n"}) {
        auto r = sent_archive::append_archive(session, folder, "Subject: x\r\n\r\ny");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().outcome, EffectOutcome::Unknown);
        // Each name is refused on the client side, with outcome Unknown.
        EXPECT_NE(r.error().message.find("Invalid character in input"), std::string::npos) << r.error().message;
    }
    ASSERT_TRUE(session.noop());  // the session goes on
    // Only two lines reached the peer, so none of the three APPENDs was written to the wire.
    EXPECT_EQ(peer.received().size(), 2u);  // LOGIN and the NOOP only
}

TEST(SentDetection, AListingFailureAndABadRootOverTheWire) {
    test_support::TempHome home;
    // The script answers the LIST with NO, answers the following NOOP with OK, and then holds the
    // connection open.
    test_support::ScriptedImapPeer peer(
        home.home() / "peer",
        script::one({script::greeting(), script::expect(), script::ok(), script::expect(),
                     script::send("$tag NO liste refusée\r\n"), script::expect(), script::ok(), script::hold()}));
    auto session = test_support::open_session(peer.port(), peer.ca(), "d@ac-test.fr", "p");
    auto root = detect_school::detect_root_sent_folder(session);
    EXPECT_EQ(root.error(), "Détection Envoyés impossible [phase=list kind=no]");
    // The root lacks its trailing slash, so scoped detection fails without sending a LIST. That is
    // why the peer sees only LOGIN, LIST and NOOP.
    auto scoped = detect_school::detect_scoped_sent_folder(session, SentScope{Role::School, "E.E.PU-Jules-Ferry"});
    EXPECT_EQ(scoped.error(), "Racine des Envoyés de la boîte école inconnue");
    ASSERT_TRUE(session.noop());
    const auto lines = peer.received();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "a2 LIST \"\" *\r\n");
    EXPECT_EQ(lines[2], "a3 NOOP\r\n");
}

// Dovecot: the filings of a copy, read back with doveadm.
class DovecotSentCopy : public ::testing::Test {
protected:
    // The four accounts are: personal, with three candidate Sent folders; accented, whose only
    // candidate is the encoded name; no_sent, which has only a nested Sent/Vieux; and school,
    // which has a Sent both at the top level and under the server root.
    DovecotSentCopy()
        : server(home.home() / "dovecot",
                 {{personal, test_support::kPlantedMailPassword, {{"INBOX/Sent", {}}, {"Envoy&AOk-s", {}}, {"Sent", {}}}},
                  {accented, test_support::kPlantedMailPassword, {{"Envoy&AOk-s", {}}, {"Drafts", {}}}},
                  {no_sent, test_support::kPlantedMailPassword, {{"Sent/Vieux", {}}, {"Drafts", {}}}},
                  {school, test_support::kPlantedMailPassword, {{"Sent", {}}, {kServerRoot + "Sent", {}}, {kServerRoot + "INBOX", {}}}}},
                 true) {
        home.env().set("VANTREL_TEST_CA", server.ca());
        // append_to_sent and append_to_folder take only a login and a password and open their own
        // sessions. The certificate authority and each login's port must therefore be set up here,
        // before any test body runs.
        for (const auto& login : {personal, accented, no_sent, school}) test_support::point_login_at(login, server.port());
    }
    // The messages of a folder as doveadm shows them: "flags" then the text.
    std::string fetched(const std::string& user, const std::string& folder) {
        return server.doveadm({"fetch", "-u", user, "flags text", "mailbox", folder, "all"});
    }
    std::string folders_of(const std::string& user) {
        return server.doveadm({"mailbox", "list", "-u", user});
    }
    // The tagged commands a user's clients sent after their logins.
    std::vector<std::string> commands_of(const std::string& user) {
        std::vector<std::string> out;
        for (const auto& line : server.client_lines(user))
            if (std::regex_search(line, std::regex(R"(^a\d+ )"))) out.push_back(line.substr(line.find(' ') + 1));
        return out;
    }

    test_support::TempHome home;
    const std::string personal = "envoi-perso@ac-test.fr", accented = "envoi-accent@ac-test.fr",
                      no_sent = "envoi-sans@ac-test.fr", school = "envoi-ecole@ac-test.fr";
    test_support::DovecotServer server;
    const std::string message = "From: directrice@ac-test.fr\nSubject: Copie\nMessage-ID: <copie@ac-test.fr>\n\nBonjour.\n";
    // The literal marker "{N}" appears as the client writes it in APPEND, where N is the size
    // after CRLF normalization.
    const std::string literal = "{" + std::to_string(sent_archive::normalize_crlf(message).size()) + "}";
};

TEST_F(DovecotSentCopy, TheCopyLandsSeenInTheBestSentFolder) {
    auto r = detect_school::append_to_sent(personal, test_support::kPlantedMailPassword, message);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r.value(), "Sent");
    const std::string out = fetched(personal, "Sent");
    EXPECT_NE(out.find("flags: \\Seen"), std::string::npos) << out;
    EXPECT_NE(out.find("Subject: Copie"), std::string::npos) << out;
    EXPECT_EQ(fetched(personal, "INBOX/Sent"), "");
    // Plain "Sent" is chosen over INBOX/Sent and over the encoded name. Between the listing and
    // the logout, only the APPEND is sent, with no CREATE or SELECT.
    EXPECT_EQ(commands_of(personal), (std::vector<std::string>{"LIST \"\" *", "APPEND \"Sent\" (\\Seen) " + literal, "LOGOUT"}));

    auto accent = detect_school::append_to_sent(accented, test_support::kPlantedMailPassword, message);
    ASSERT_TRUE(accent) << accent.error().message;
    EXPECT_EQ(accent.value(), "Envoy&AOk-s");
    // The client reports the name as it was sent on the wire; the admin tool is asked for the
    // mailbox under the name it lists.
    EXPECT_NE(fetched(accented, "Envoyés").find("Subject: Copie"), std::string::npos);
}

TEST_F(DovecotSentCopy, NoSelectableSentFolderMeansNoCopyAndNothingCreated) {
    const std::string before = folders_of(no_sent);
    auto r = detect_school::append_to_sent(no_sent, test_support::kPlantedMailPassword, message);
    ASSERT_FALSE(r);
    // Detection finds nothing, so nothing is filed and the outcome is NotAttempted with no target.
    // The folder list shows that nothing was created either.
    EXPECT_EQ(r.error().message, "Dossier Envoyés introuvable");
    EXPECT_EQ(r.error().outcome, EffectOutcome::NotAttempted);
    EXPECT_FALSE(r.error().target);
    EXPECT_EQ(folders_of(no_sent), before);
    EXPECT_EQ(commands_of(no_sent), (std::vector<std::string>{"LIST \"\" *", "LOGOUT"}));

    // A wrong password also ends as NotAttempted, with an AUTH_FAILED prefix on the message.
    auto wrong = detect_school::append_to_sent(no_sent, "pas le bon", message);
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().outcome, EffectOutcome::NotAttempted);
    EXPECT_EQ(wrong.error().message.rfind("AUTH_FAILED: ", 0), 0u) << wrong.error().message;
}

TEST_F(DovecotSentCopy, ANamedFolderIsCreatedQuotedAndALineBreakIsRefused) {
    const std::string folder = "Classe \"CM2\" \\ 2024";
    auto r = detect_school::append_to_folder(personal, test_support::kPlantedMailPassword, message, folder);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r.value(), folder);
    // Into an existing folder: the refused CREATE does not matter.
    ASSERT_TRUE(detect_school::append_to_folder(personal, test_support::kPlantedMailPassword, message, folder));
    const std::string quoted = "\"Classe \\\"CM2\\\" \\\\ 2024\"";
    // append_to_folder sends CREATE before every APPEND, so the second run sends its CREATE too.
    EXPECT_EQ(commands_of(personal),
              (std::vector<std::string>{"CREATE " + quoted, "APPEND " + quoted + " (\\Seen) " + literal, "LOGOUT",
                                        "CREATE " + quoted, "APPEND " + quoted + " (\\Seen) " + literal, "LOGOUT"}));
    const std::string out = fetched(personal, folder);
    // The first and last matches of the subject differ, which shows the folder holds two copies.
    EXPECT_NE(out.find("Subject: Copie"), out.rfind("Subject: Copie")) << out;

    const std::string before = folders_of(personal);
    // A name carrying CR LF followed by a second command is refused on the client side, and the
    // folder list stays unchanged.
    auto bad = detect_school::append_to_folder(personal, test_support::kPlantedMailPassword, message,
                                               "Sent\r\na9 DELETE \"Sent\"");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().outcome, EffectOutcome::Unknown);
    EXPECT_NE(bad.error().message.find("Invalid character in input"), std::string::npos) << bad.error().message;
    EXPECT_EQ(folders_of(personal), before);
    const auto commands = commands_of(personal);
    EXPECT_EQ(commands.back(), "LOGOUT");
    // Seven commands means the six from the two earlier runs plus one LOGOUT, so neither CREATE
    // nor APPEND went out for the bad name.
    EXPECT_EQ(commands.size(), 7u);
}

TEST_F(DovecotSentCopy, AScopeFindsItsOwnSentFolderAndARefusalIsRejected) {
    auto session = test_support::open_session(server.port(), server.ca(), school, test_support::kPlantedMailPassword);
    // The server root is used here because the server cannot hold a dot in a folder name. Both
    // scopes are detected over the same session.
    auto s = detect_school::detect_scoped_sent_folder(session, SentScope{Role::School, kServerRoot});
    EXPECT_EQ(s ? s.value() : s.error(), kServerRoot + "Sent");
    auto p = detect_school::detect_scoped_sent_folder(session, SentScope{Role::Personal, kServerRoot});
    EXPECT_EQ(p ? p.value() : p.error(), "Sent");
    auto absent = sent_archive::append_archive(session, "Absent", message);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().outcome, EffectOutcome::Rejected);
    // Dovecot refuses a missing folder before the literal.
    EXPECT_EQ(absent.error().message, "APPEND Absent: Could not append mail to mailbox");
    // The copy is filed in the school's Sent folder, and the top-level Sent stays empty.
    auto filed = sent_archive::append_archive(session, kServerRoot + "Sent", message);
    ASSERT_TRUE(filed) << filed.error().message;
    EXPECT_NE(fetched(school, kServerRoot + "Sent").find("flags: \\Seen"), std::string::npos);
    EXPECT_EQ(fetched(school, "Sent"), "");
}

}  // namespace
}  // namespace vantrel::imap_client
