/*
 * Tests the glob matcher and the permission checks on commands, file paths and opener URLs. Path
 * patterns match component by component. There `**` also matches the folder itself and `*` stays
 * within one component, while text patterns let `*` run across slashes. A command check weighs
 * both the command and the caller, which is a window label plus the flag that a case comment ties
 * to remote pages. Every refusal yields one message naming the command. File checks run in a
 * temporary home and show that deny entries beat the broad allow after paths are made canonical
 * and links are followed.
 */
#include "bridge/permissions.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "config/glob.hpp"
#include "support/temp_home.hpp"

using namespace vantrel;
namespace fs = std::filesystem;

TEST(Glob, PathAndTextPatterns) {
    struct Case {
        const char* pattern;
        const char* path;
        bool path_match;
    } paths[] = {
        {"/a/**", "/a", true},
        {"/a/**", "/a/b/c", true},
        {"/a/**", "/ab", false},
        {"/a/*/c/**", "/a/x/c/d.png", true},
        {"/a/*/c/**", "/a/x/y/c/d.png", false},  // "*" stays within one component
        {"/a/*.log", "/a/x.log", true},
        {"/a/*.log", "/a/b/x.log", false},
        {"/h/.vantrel.log", "/h/.vantrel.log", true},
    };
    for (const auto& c : paths) EXPECT_EQ(glob::match_path(c.pattern, c.path), c.path_match) << c.pattern << " " << c.path;

    // match_text has no components: `*` here spans slashes and the query string, unlike in
    // match_path.
    EXPECT_TRUE(glob::match_text("https://*", "https://exemple.fr/a/b?c"));
    EXPECT_TRUE(glob::match_text("mailto:*", "mailto:direction@ecole.fr"));
    EXPECT_FALSE(glob::match_text("http://*", "https://exemple.fr"));
    EXPECT_TRUE(glob::match_text("main", "main"));
    // A pattern without wildcards must equal the whole text; a prefix is not enough.
    EXPECT_FALSE(glob::match_text("main", "mainx"));
}

TEST(Permissions, WindowMainHoldsTheGrantedPluginCommandsOnly) {
    // Pins the size of the allowed command list, so granting or removing a command means updating
    // this number.
    EXPECT_EQ(permissions::allowed_commands().size(), 153u);
    const permissions::Caller main{"main", true};
    struct Case {
        const char* command;
        permissions::Caller caller;
        bool allowed;
    } cases[] = {
        {"plugin:window|minimize", main, true},
        {"plugin:sql|select", main, true},
        {"plugin:sql|steps", main, true},
        {"plugin:window|set_title", main, false},
        {"plugin:window|show", main, false},
        {"plugin:fs|remove", main, false},
        {"plugin:fs|rename", main, false},
        {"plugin:fs|watch", main, false},
        {"plugin:webview|set_webview_zoom", main, false},
        {"plugin:window|minimize", {"autre", true}, false},   // another window
        {"plugin:window|minimize", {"main", false}, false},   // a remote page in window "main"
    };
    // Wrong commands and wrong callers alike get the same refusal text.
    for (const auto& c : cases) {
        auto r = permissions::check_command(c.command, c.caller);
        EXPECT_EQ(r.ok(), c.allowed) << c.command;
        if (!r.ok()) {
            EXPECT_EQ(r.error(), std::string("Command ") + c.command + " not allowed by ACL");
        }
    }
}

TEST(Permissions, FileScopeDenyEntriesAlwaysWin) {
    test_support::TempHome home;
    const fs::path h = home.home();
    test_support::write_file(h / "notes.txt", "x");
    test_support::write_file(h / ".ssh/id_ed25519", "secret");
    test_support::write_file(h / ".aws/credentials", "secret");
    // innocent.txt points into .ssh, so the test can show that a link is judged by its target.
    fs::create_symlink(h / ".ssh/id_ed25519", h / "innocent.txt");

    EXPECT_TRUE(permissions::path_allowed(h / "notes.txt"));
    // Folders that do not exist yet are still allowed, so the check cannot require the file to
    // exist.
    EXPECT_TRUE(permissions::path_allowed(h / "dossier/pas/encore/cree.txt"));
    EXPECT_TRUE(permissions::path_allowed(h / ".vantrel.log"));
    EXPECT_FALSE(permissions::path_allowed(h / ".ssh/id_ed25519"));
    // The denied folder itself is refused, not only the files beneath it.
    EXPECT_FALSE(permissions::path_allowed(h / ".ssh"));
    EXPECT_FALSE(permissions::path_allowed(h / ".gnupg/pubring.kbx"));
    EXPECT_FALSE(permissions::path_allowed(h / ".aws/credentials"));
    EXPECT_FALSE(permissions::path_allowed(h / "x/../.ssh/id_ed25519"));  // made canonical first
    EXPECT_FALSE(permissions::path_allowed(h / "innocent.txt"));           // a link into a denied folder
    EXPECT_FALSE(permissions::path_allowed("/etc/passwd"));
}

TEST(Permissions, OpenerAcceptsOnlyItsFourSchemes) {
    // Only mailto, tel, http and https pass; file, ftp, javascript, the app's own vantrel scheme
    // and the empty string are all refused.
    for (auto url : {"mailto:a@b.fr", "tel:+33102030405", "http://exemple.fr", "https://exemple.fr/x"})
        EXPECT_TRUE(permissions::url_allowed(url)) << url;
    for (auto url : {"file:///etc/passwd", "ftp://exemple.fr", "javascript:alert(1)", "vantrel://localhost/x", ""})
        EXPECT_FALSE(permissions::url_allowed(url)) << url;
}
