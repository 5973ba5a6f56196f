/*
 * Drives the file-system and path plug-ins through the bridge router inside a temporary home.
 * Every call goes through invoke, which registers both plug-ins once and turns the router's
 * callback into a blocking result, so each assertion reads a finished Result. The first test
 * checks that the scope admits the home but refuses secret folders, reached directly, through a
 * symlink or through `..`, as well as paths outside the home. The second test checks that writing,
 * appending, base64 round trips, stat, listing and the path helpers work inside the scope. A last
 * test checks that base64 decoding inverts encoding and rejects malformed text.
 */
#include "plugins/fs_plugin.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "bridge/router.hpp"
#include "plugins/path_plugin.hpp"
#include "support/temp_home.hpp"
#include "util/text.hpp"

using namespace vantrel;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The static initialiser runs the registration once per process, so later calls from any test
// reuse the registered plug-ins.
Result<json> invoke(const std::string& name, json args) {
    static const bool registered = [] {
        plugins::register_fs_plugin();
        plugins::register_path_plugin();
        return true;
    }();
    (void)registered;
    // done.get() blocks until the callback has set the promise, so the reference capture of answer
    // stays valid; a callback that never ran would leave the call waiting forever.
    std::promise<Result<json>> answer;
    auto done = answer.get_future();
    bridge::invoke(bridge::Invocation{name, std::move(args), {"main", true}},
                   [&](Result<json> r) { answer.set_value(std::move(r)); });
    return done.get();
}

}  // namespace

TEST(FsPlugin, ScopesAllowTheHomeButNeverItsSecrets) {
    test_support::TempHome home;
    const fs::path h = home.home();
    test_support::write_file(h / "notes.txt", "bonjour");
    test_support::write_file(h / ".ssh/id_ed25519", "secret");
    test_support::write_file(h / ".gnupg/k", "secret");
    // The link gives a second name for .ssh, so the key can be reached by raccourci/id_ed25519;
    // the test expects that route refused too, so the check cannot rely on the path text alone.
    fs::create_directory_symlink(h / ".ssh", h / "raccourci");

    EXPECT_EQ(invoke("plugin:fs|read_text_file", {{"path", (h / "notes.txt").string()}}).value(), "bonjour");
    // Each case is refused with the path echoed exactly as given: `x/../.ssh` is refused although
    // x does not exist, so `..` is resolved before the check; /etc/hostname lies outside the home.
    for (const fs::path p : {h / ".ssh/id_ed25519", h / ".gnupg/k", h / "raccourci/id_ed25519", h / "x/../.ssh/id_ed25519",
                             fs::path("/etc/hostname")}) {
        auto r = invoke("plugin:fs|read_text_file", {{"path", p.string()}});
        ASSERT_FALSE(r.ok()) << p;
        EXPECT_EQ(r.error(), "Chemin non autorisé : " + p.string());
    }
    // A relative path gets its own message rather than the out-of-scope one.
    EXPECT_EQ(invoke("plugin:fs|read_text_file", {{"path", "notes.txt"}}).error(), "Chemin absolu attendu : notes.txt");
    // remove exists as a command but the ACL denies it; the final existence check shows the file
    // was not touched.
    EXPECT_EQ(invoke("plugin:fs|remove", {{"path", (h / "notes.txt").string()}}).error(),
              "Command plugin:fs|remove not allowed by ACL");
    EXPECT_EQ(invoke("plugin:fs|read_text_file", json::object()).error(),
              "invalid args `path` for command `read_text_file`: missing field `path`");
    EXPECT_TRUE(fs::exists(h / "notes.txt"));
}

TEST(FsPlugin, WritesReadsAndListsInsideTheScope) {
    test_support::TempHome home;
    const fs::path dir = home.home() / "Documents/Vantrel";
    ASSERT_TRUE(invoke("plugin:fs|mkdir", {{"path", dir.string()}, {"recursive", true}}).ok());
    // The log is a dot-file at the home root, so dot-names other than the secret folders stay in
    // scope.
    const std::string log = (home.home() / ".vantrel.log").string();
    ASSERT_TRUE(invoke("plugin:fs|write_text_file", {{"path", log}, {"data", "a\n"}}).ok());
    // With append the second write adds to the file, giving "a\nb\n"; the plain write that follows
    // replaces everything, leaving "c".
    ASSERT_TRUE(invoke("plugin:fs|write_text_file", {{"path", log}, {"data", "b\n"}, {"append", true}}).ok());
    EXPECT_EQ(invoke("plugin:fs|read_text_file", {{"path", log}}).value(), "a\nb\n");
    ASSERT_TRUE(invoke("plugin:fs|write_text_file", {{"path", log}, {"data", "c"}}).ok());
    EXPECT_EQ(invoke("plugin:fs|read_text_file", {{"path", log}}).value(), "c");

    const std::string bin = (dir / "image.bin").string();
    // The three bytes include a NUL and 0xff, which would not survive as text, so write_file takes
    // base64 and read_file answers base64.
    const std::string bytes("\x00\xff\x10", 3);
    ASSERT_TRUE(invoke("plugin:fs|write_file", {{"path", bin}, {"data", text::base64_encode(bytes)}}).ok());
    EXPECT_EQ(invoke("plugin:fs|read_file", {{"path", bin}}).value(), text::base64_encode(bytes));
    EXPECT_TRUE(invoke("plugin:fs|exists", {{"path", bin}}).value().get<bool>());
    EXPECT_FALSE(invoke("plugin:fs|exists", {{"path", bin + ".non"}}).value().get<bool>());
    auto st = invoke("plugin:fs|stat", {{"path", bin}});
    ASSERT_TRUE(st.ok()) << st.error();
    // The size is the raw byte count, 3, not the four characters of its base64 form.
    EXPECT_EQ(st.value()["size"], 3);
    EXPECT_EQ(st.value()["isFile"], true);
    auto listing = invoke("plugin:fs|read_dir", {{"path", dir.string()}});
    ASSERT_TRUE(listing.ok());
    // The folder was new when mkdir created it, so the image is its only entry.
    ASSERT_EQ(listing.value().size(), 1u);
    EXPECT_EQ(listing.value()[0]["name"], "image.bin");
    EXPECT_FALSE(invoke("plugin:fs|read_text_file", {{"path", (dir / "absent").string()}}).ok());

    // The "Home" base folder joined with the relative name gives the same absolute path the log
    // was written to.
    EXPECT_EQ(invoke("plugin:path|resolve_directory", {{"directory", "Home"}, {"path", ".vantrel.log"}}).value(), log);
    // join resolves `..` textually: "/a" plus "b/../c" gives "/a/c".
    EXPECT_EQ(invoke("plugin:path|join", {{"paths", {"/a", "b/../c"}}}).value(), "/a/c");
    EXPECT_EQ(invoke("plugin:path|basename", {{"path", "/a/b.vantrel"}}).value(), "b.vantrel");
    // extname answers the extension without its leading dot.
    EXPECT_EQ(invoke("plugin:path|extname", {{"path", "/a/b.vantrel"}}).value(), "vantrel");
    EXPECT_EQ(invoke("plugin:path|resolve_directory", {{"directory", "Nulle"}}).error(), "Dossier de base inconnu : Nulle");
}

TEST(Text, Base64DecodesWhatItEncodes) {
    for (std::string s : {std::string(), std::string("a"), std::string("ab"), std::string("abc"), std::string("\x00\xfe\x01\x02", 4)})
        EXPECT_EQ(text::base64_decode(text::base64_encode(s)), s);
    // "abc" has a length that is not a multiple of four, and "ab!=" holds a character outside the
    // alphabet; both decode to a false result.
    EXPECT_FALSE(text::base64_decode("abc"));
    EXPECT_FALSE(text::base64_decode("ab!="));
}
