/*
 * Exercises the space commands in a fresh temporary home per test, either through the command
 * dispatcher as the page calls them or through the `*_in` functions directly. Tests seed the state
 * with `spaces::save`, settings databases or plain files, then check three things: the returned
 * JSON, the registry reread with `load_registry(app, false)`, and what is left on disk or moved to
 * the Trash. Error strings are compared word for word, so changing a message means changing these
 * tests. The last test forks children that loop over create, rename and switch, kills them at
 * random moments and checks that the registry stays whole.
 */
#include "spaces/space_commands.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <random>
#include <regex>
#include <sstream>
#include <thread>

#include "runtime/paths.hpp"
#include "spaces/install_id.hpp"
#include "spaces/rebuild.hpp"
#include "support/settings_db.hpp"
#include "support/temp_home.hpp"

using namespace vantrel;
namespace fs = std::filesystem;
using commands::Json;

namespace {

// Calls a command of the program's table through the dispatcher, as the page does.
Result<Json> invoke(const std::string& name, Json args) {
    // Built once from the command table and shared by every call, including the twenty concurrent
    // calls in InstallIdIsCreatedOnceAndKept.
    static const commands::Dispatcher dispatcher(commands::table());
    // The reply fulfils this promise, and `get()` below blocks until it does, so `invoke` returns
    // the answer whether the reply comes at once or later; a command that accepted the call must
    // call the reply exactly once, or this hangs or throws.
    std::promise<Result<Json>> answer;
    bridge::Invocation inv{name, std::move(args), {"main", true}};
    bridge::Reply reply = [&](Result<Json> r) { answer.set_value(std::move(r)); };
    // A false return means the table has no such name, so no reply will come and the promise is
    // left unused.
    if (!dispatcher.dispatch(inv, reply)) return err("Command " + name + " not found");
    return answer.get_future().get();
}

// Counts every entry, files and symlinks included, not only folders; a missing folder counts as 0,
// and the error code keeps `exists` from throwing.
size_t folder_count(const fs::path& dir) {
    std::error_code ec;
    if (!fs::exists(dir, ec)) return 0;
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// `home` is declared before `app`, so the temporary home exists when `app` is read from it.
struct Spaces : testing::Test {
    test_support::TempHome home;
    fs::path app = home.app_data();
};

}  // namespace

TEST_F(Spaces, CreateTrimsTheNameAndRefusesABlankOne) {
    // With `true`, the load yields a registry holding only the default school, so the list below
    // has that entry plus the two created.
    ASSERT_TRUE(spaces::load_registry(app, true).ok());
    auto blank = invoke("spaces_create", {{"name", "   "}});
    ASSERT_FALSE(blank.ok());
    EXPECT_EQ(blank.error(), "Le nom de l'espace est requis");
    // Zero shows that the refused name made no folder, and that the default entry has no folder
    // under spaces yet.
    EXPECT_EQ(folder_count(app / "spaces"), 0u);

    auto plain = invoke("spaces_create", {{"name", "  École B  "}});
    ASSERT_TRUE(plain.ok()) << plain.error();
    EXPECT_EQ(plain.value()["name"], "École B");
    EXPECT_FALSE(plain.value().contains("name_custom"));
    // `dir` is stored relative to the app folder, as "spaces/" followed by the new id.
    EXPECT_EQ(plain.value()["dir"], "spaces/" + plain.value()["id"].get<std::string>());
    EXPECT_TRUE(plain.value()["last_opened_at"].is_null());
    EXPECT_TRUE(fs::is_directory(app / plain.value()["dir"].get<std::string>()));

    // The argument is spelled `nameCustom` on the way in and `name_custom` in the answer and the
    // file; without it the key is absent, not false.
    auto custom = invoke("spaces_create", {{"name", "C"}, {"nameCustom", true}});
    ASSERT_TRUE(custom.ok()) << custom.error();
    EXPECT_EQ(custom.value()["name_custom"], true);
    // The search string assumes the registry is written pretty-printed, with a space after each
    // colon.
    EXPECT_NE(test_support::read_file(app / "spaces.json").find("\"name_custom\": true"), std::string::npos);

    auto list = invoke("spaces_list", Json::object());
    ASSERT_TRUE(list.ok()) << list.error();
    // Entries keep registry order: default first, then each create in turn. Creating does not
    // switch, so only the default stays active.
    ASSERT_EQ(list.value().size(), 3u);
    EXPECT_EQ(list.value()[2]["id"], custom.value()["id"]);
    EXPECT_EQ(list.value()[0]["is_active"], true);
    EXPECT_EQ(list.value()[1]["is_active"], false);
    EXPECT_EQ(list.value()[2]["is_active"], false);
}

TEST_F(Spaces, RenameAndSwitch) {
    auto created = spaces::spaces_create_in(app, "B", false);
    ASSERT_TRUE(created.ok()) << created.error();
    const std::string id = created.value().id;

    // Ids are not trimmed: the leading space makes the id unknown, and the message repeats it as
    // given, hence the two spaces after the colon.
    auto unknown = invoke("spaces_rename", {{"id", " " + id}, {"name", "X"}});
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error(), "espace inconnu :  " + id);
    EXPECT_EQ(invoke("spaces_rename", {{"id", id}, {"name", " "}}).error(), "Le nom de l'espace est requis");
    // Rename trims like create, and a rename always marks the name as custom.
    auto renamed = invoke("spaces_rename", {{"id", id}, {"name", " Nouveau "}});
    ASSERT_TRUE(renamed.ok()) << renamed.error();
    EXPECT_EQ(renamed.value()["name"], "Nouveau");
    EXPECT_EQ(renamed.value()["name_custom"], true);

    EXPECT_EQ(invoke("spaces_switch", {{"id", "absent"}}).error(), "espace inconnu : absent");
    auto switched = invoke("spaces_switch", {{"id", id}});
    ASSERT_TRUE(switched.ok()) << switched.error();
    EXPECT_EQ(spaces::load_registry(app, false).value().active, id);
    const std::string first = switched.value()["last_opened_at"];
    // Switching to the active space still stamps it.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    auto again = invoke("spaces_switch", {{"id", id}});
    ASSERT_TRUE(again.ok());
    EXPECT_NE(again.value()["last_opened_at"], first);
    // Index 1 is the created space, the default staying at index 0.
    EXPECT_EQ(spaces::load_registry(app, false).value().spaces[1].last_opened_at,
              again.value()["last_opened_at"].get<std::string>());

    auto db = invoke("spaces_active_db_path", Json::object());
    ASSERT_TRUE(db.ok());
    EXPECT_EQ(db.value(), (app / "spaces" / id / "vantrel.db").string());

    // The attachments folder follows the active space at once.
    auto attachments = spaces::attachments_dir();
    ASSERT_TRUE(attachments.ok()) << attachments.error();
    EXPECT_EQ(attachments.value(), app / "spaces" / id / "attachments");
    EXPECT_TRUE(fs::is_directory(attachments.value()));
    // Back on the default entry, which has no folder of its own here, attachments resolve to
    // app/attachments; a plain file at that path makes the create fail with the prefixed error.
    ASSERT_TRUE(invoke("spaces_switch", {{"id", "default"}}).ok());
    test_support::write_file(app / "attachments", "un fichier");
    auto blocked = spaces::attachments_dir();
    ASSERT_FALSE(blocked.ok());
    EXPECT_TRUE(blocked.error().starts_with("create attachments dir: ")) << blocked.error();
}

TEST_F(Spaces, DeleteRefusesTheActiveAndTheRootSpaceAndTrashesTheOthers) {
    // The active space is refused first, even when its folder is gone.
    spaces::Registry r{1, "gone", {{"gone", "G", "spaces/gone", "t", std::nullopt, std::nullopt},
                                   {"root", "R", std::nullopt, "t", std::nullopt, std::nullopt},
                                   {"b", "B", "spaces/b", "t", std::nullopt, std::nullopt},
                                   {"vanished", "V", "spaces/vanished", "t", std::nullopt, std::nullopt}}};
    ASSERT_TRUE(spaces::save(app, r).ok());
    // The active check comes before any look at the disk, so a missing folder does not change the
    // answer.
    EXPECT_EQ(invoke("spaces_delete", {{"id", "gone"}}).error(), "Impossible de supprimer l'espace en cours d'utilisation");
    // An entry without a dir resolves to the app folder itself, and deleting it is refused.
    EXPECT_EQ(invoke("spaces_delete", {{"id", "root"}}).error(),
              "Refus : cet espace pointe sur le dossier racine (migration non effectuée)");
    EXPECT_EQ(invoke("spaces_delete", {{"id", "nope"}}).error(), "espace inconnu : nope");

    // "b" gets both a space folder and a backup folder, so its delete has two things to trash.
    test_support::write_settings_db(app / "spaces/b", {{"school_name", "B"}});
    test_support::write_file(app / "backups/b/save.vantrel", "sauvegarde");
    auto deleted = invoke("spaces_delete", {{"id", "b"}});
    ASSERT_TRUE(deleted.ok()) << deleted.error();
    EXPECT_TRUE(deleted.value().is_null());
    EXPECT_FALSE(fs::exists(app / "spaces/b"));
    EXPECT_FALSE(fs::exists(app / "backups/b"));
    // The Trash under the home follows the freedesktop layout. The names given to the trashed
    // folders are not checked, so the loop below finds each one by a file inside it.
    const fs::path trash = home.home() / ".local/share/Trash/files";
    ASSERT_EQ(folder_count(trash), 2u);
    bool saw_db = false, saw_backup = false;
    for (const auto& e : fs::directory_iterator(trash)) {
        saw_db |= fs::exists(e.path() / "vantrel.db");
        saw_backup |= fs::exists(e.path() / "save.vantrel");
    }
    EXPECT_TRUE(saw_db);
    EXPECT_TRUE(saw_backup);

    // A space whose folders both vanished only loses its entry.
    ASSERT_TRUE(invoke("spaces_delete", {{"id", "vanished"}}).ok());
    auto left = spaces::load_registry(app, false);
    ASSERT_TRUE(left.ok()) << left.error();
    ASSERT_EQ(left.value().spaces.size(), 2u);
    EXPECT_EQ(left.value().spaces[0].id, "gone");
    EXPECT_EQ(left.value().spaces[1].id, "root");
    EXPECT_EQ(folder_count(trash), 2u);
}

// A damaged or restored registry may give a school the folder of another one, or a root: the
// delete is refused and nothing reaches the Trash.
TEST_F(Spaces, DeleteRefusesAFolderThatHoldsAnotherSchoolOrARoot) {
    // Each entry tests one overlap. "twin" shares the active folder, "all" is spaces itself, and
    // "up" goes up through "..". "outer" and "inner" nest, and "lien" is a symlink to the active
    // folder.
    spaces::Registry r{1, "aaa", {{"aaa", "Active", "spaces/aaa", "t", std::nullopt, std::nullopt},
                                  {"twin", "Jumelle", "spaces/aaa", "t", std::nullopt, std::nullopt},
                                  {"all", "Toutes", "spaces/.", "t", std::nullopt, std::nullopt},
                                  {"up", "Parent", "spaces/bbb/..", "t", std::nullopt, std::nullopt},
                                  {"outer", "Englobante", "spaces/ccc", "t", std::nullopt, std::nullopt},
                                  {"inner", "Incluse", "spaces/ccc/ddd", "t", std::nullopt, std::nullopt},
                                  {"link", "Lien", "spaces/lien", "t", std::nullopt, std::nullopt}}};
    ASSERT_TRUE(spaces::save(app, r).ok());
    test_support::write_settings_db(app / "spaces/aaa", {{"school_name", "A"}});
    test_support::write_settings_db(app / "spaces/ccc/ddd", {{"school_name", "D"}});
    // bbb must exist so that "spaces/bbb/.." names a real path. The answer is "chemin invalide",
    // not an overlap: a dir with ".." is refused before any overlap check.
    fs::create_directories(app / "spaces/bbb");
    // The link case is only caught if the check resolves symlinks, since "spaces/lien" and
    // "spaces/aaa" differ as strings.
    fs::create_directory_symlink(app / "spaces/aaa", app / "spaces/lien");
    const struct {
        const char* id;
        std::string error;
    } cases[] = {
        {"twin", "Refus : le dossier de cet espace recouvre celui de l'école « Active »"},
        {"all", "Refus : le dossier de cet espace contient les dossiers de toutes les écoles"},
        {"up", "espace « up » : chemin invalide"},
        {"outer", "Refus : le dossier de cet espace recouvre celui de l'école « Incluse »"},
        {"inner", "Refus : le dossier de cet espace recouvre celui de l'école « Englobante »"},
        {"link", "Refus : le dossier de cet espace recouvre celui de l'école « Active »"},
    };
    // Each refusal must leave everything in place: the Trash stays empty, the seven entries stay,
    // and both databases remain.
    for (const auto& c : cases) EXPECT_EQ(invoke("spaces_delete", {{"id", c.id}}).error(), c.error) << c.id;
    EXPECT_EQ(folder_count(home.home() / ".local/share/Trash/files"), 0u);
    EXPECT_EQ(spaces::load_registry(app, false).value().spaces.size(), 7u);
    EXPECT_TRUE(fs::exists(app / "spaces/aaa/vantrel.db"));
    EXPECT_TRUE(fs::exists(app / "spaces/ccc/ddd/vantrel.db"));
}

TEST_F(Spaces, SchoolNamesWithoutControlsAndOfBoundedLength) {
    std::string accented;
    // The limit counts characters, not bytes: 200 two-byte characters (400 bytes) are accepted,
    // and one more character is refused.
    for (int i = 0; i < 200; ++i) accented += "\xc3\xa9";  // 200 characters, 400 bytes
    for (const std::string ok : {std::string("École Jean-Moulin d'Arcueil"), accented}) {
        auto created = invoke("spaces_create", {{"name", ok}});
        ASSERT_TRUE(created.ok()) << created.error();
        EXPECT_EQ(created.value()["name"], ok);
    }
    const size_t before = folder_count(app / "spaces");
    const struct {
        std::string name, error;
    } refused[] = {
        {std::string("A\0B", 3), "Le nom de l'espace ne peut pas contenir de caractère de contrôle"},
        {"A\nB", "Le nom de l'espace ne peut pas contenir de caractère de contrôle"},
        {"A\xc2\x85" "B", "Le nom de l'espace ne peut pas contenir de caractère de contrôle"},
        {accented + "e", "Le nom de l'espace est trop long (200 caractères au plus)"},
        {std::string(10000, 'x'), "Le nom de l'espace est trop long (200 caractères au plus)"},
    };
    for (const auto& c : refused) {
        // Create and rename apply the same checks, and a rename of the default entry is refused
        // with the same message.
        EXPECT_EQ(invoke("spaces_create", {{"name", c.name}}).error(), c.error);
        EXPECT_EQ(invoke("spaces_rename", {{"id", "default"}, {"name", c.name}}).error(), c.error);
    }
    // No refused create leaves a folder behind.
    EXPECT_EQ(folder_count(app / "spaces"), before);
}

// Nothing lists a folder whose registry write failed: it goes with the failure.
TEST_F(Spaces, ACreateWhoseRegistryWriteFailsLeavesNoFolder) {
    ASSERT_TRUE(spaces::load_registry(app, true).ok());
    const size_t before = folder_count(app / "spaces");
    // A folder at the temporary file's path makes the registry write fail. The prefix shows the
    // registry is written through spaces.json.tmp.
    fs::create_directories(app / "spaces.json.tmp");  // the registry cannot be written
    auto created = invoke("spaces_create", {{"name", "B"}});
    ASSERT_FALSE(created.ok());
    EXPECT_TRUE(created.error().starts_with("create spaces.json.tmp: ")) << created.error();
    // The space folder made for "B" is removed again when the registry write fails.
    EXPECT_EQ(folder_count(app / "spaces"), before);
}

TEST_F(Spaces, ListReadsEachSpaceDatabase) {
    // The fifth field gives "live" a last opened stamp of "t2", and the sixth marks "custom" with
    // name_custom. "bad" has an absolute dir that is not under the app folder.
    spaces::Registry r{1, "live", {{"live", "Actif", "spaces/live", "t", "t2", std::nullopt},
                                   {"none", "Sans base", "spaces/none", "t", std::nullopt, std::nullopt},
                                   {"bare", "Sans table", "spaces/bare", "t", std::nullopt, std::nullopt},
                                   {"blank1", "Un", "spaces/blank1", "t", std::nullopt, std::nullopt},
                                   {"word", "Mot", "spaces/word", "t", std::nullopt, std::nullopt},
                                   {"custom", "Choisi", "spaces/custom", "t", std::nullopt, true},
                                   {"bad", "Invalide", "/etc", "t", std::nullopt, std::nullopt}}};
    ASSERT_TRUE(spaces::save(app, r).ok());
    // A database without the settings table leaves `configured` null, not false.
    test_support::run_sql(app / "spaces/bare/vantrel.db", "CREATE TABLE other (x);");
    // " 1 " counts as configured, so the value is trimmed; a blank school name is reported as
    // null.
    test_support::write_settings_db(app / "spaces/blank1", {{"first_run_completed", " 1 "}, {"school_name", "  "}});
    // "true" is not accepted as configured; of the values shown here, only "1", trimmed, counts as
    // configured.
    test_support::write_settings_db(app / "spaces/word", {{"first_run_completed", "true"}, {"school_name", "École Mot"}});
    // With name_custom set, school_name comes back null even though the database holds one; the
    // NULL flag gives a null `configured`.
    test_support::write_settings_db(app / "spaces/custom", {{"first_run_completed", std::nullopt}, {"school_name", "Base"}});
    // The active space is read with its live write-ahead log.
    test_support::write_settings_db(app / "spaces/live", {{"school_name", "École active"}, {"first_run_completed", "1"}},
                                    /*keep_log=*/true);

    // A missing database gives size 0 and configured false. The absolute "/etc" dir gives size 0
    // and a null `configured`.
    auto list = invoke("spaces_list", Json::object());
    ASSERT_TRUE(list.ok()) << list.error();
    std::map<std::string, Json> by_id;
    for (const auto& s : list.value()) by_id[s["id"]] = s;
    ASSERT_EQ(by_id.size(), 7u);
    EXPECT_EQ(by_id["live"]["school_name"], "École active");
    EXPECT_EQ(by_id["live"]["configured"], true);
    EXPECT_EQ(by_id["live"]["last_opened_at"], "t2");
    EXPECT_GT(by_id["live"]["db_size"].get<uint64_t>(), 0u);
    EXPECT_EQ(by_id["none"]["db_size"], 0);
    EXPECT_EQ(by_id["none"]["configured"], false);
    EXPECT_TRUE(by_id["none"]["school_name"].is_null());
    EXPECT_TRUE(by_id["bare"]["configured"].is_null());
    EXPECT_EQ(by_id["blank1"]["configured"], true);
    EXPECT_TRUE(by_id["blank1"]["school_name"].is_null());
    EXPECT_EQ(by_id["word"]["configured"], false);
    EXPECT_EQ(by_id["word"]["school_name"], "École Mot");
    EXPECT_TRUE(by_id["custom"]["school_name"].is_null());
    EXPECT_TRUE(by_id["custom"]["configured"].is_null());  // a NULL value
    EXPECT_TRUE(by_id["bad"]["configured"].is_null());
    EXPECT_EQ(by_id["bad"]["db_size"], 0);
    int active = 0;
    for (const auto& s : list.value()) active += s["is_active"].get<bool>();
    EXPECT_EQ(active, 1);
    // Every key is present even when its value is null, so the page can read them without
    // checking.
    for (const auto& key : {"id", "name", "dir", "is_active", "created_at", "last_opened_at", "db_size", "school_name",
                            "configured"})
        EXPECT_TRUE(by_id["none"].contains(key)) << key;
}

TEST_F(Spaces, MailAccountConflictFindsAnotherSchool) {
    spaces::Registry r{1, "me", {{"me", "Moi", "spaces/me", "t", std::nullopt, std::nullopt},
                                 {"broken", "Cassé", "spaces/broken", "t", std::nullopt, std::nullopt},
                                 {"other", "École voisine", "spaces/other", "t", std::nullopt, std::nullopt}}};
    ASSERT_TRUE(spaces::save(app, r).ok());
    test_support::write_settings_db(app / "spaces/me", {{"account_email", "moi@ac-x.fr"}});
    // A file that is not a database must not stop the search; it is simply passed over.
    test_support::write_file(app / "spaces/broken/vantrel.db", "pas une base");
    test_support::write_settings_db(app / "spaces/other",
                                    {{"account_email", " "}, {"school_account_email", "prenom.nom@ac-x.fr"}});
    // Pages left in another space's write-ahead log (a crash) are neither checkpointed nor
    // recovered by the search: the log and its index stay as they are.
    test_support::write_settings_db(app / "spaces/other", {{"school_name", "journal"}}, /*keep_log=*/true);
    const auto wal = app / "spaces/other/vantrel.db-wal", shm = app / "spaces/other/vantrel.db-shm";
    ASSERT_GT(fs::file_size(wal), 0u);
    // The files are compared byte for byte after the search to show it neither checkpointed nor
    // recovered them.
    const std::string wal_before = test_support::read_file(wal), shm_before = test_support::read_file(shm);

    // The address is trimmed and compared without letter case. It matches the school account of
    // "other", whose blank `account_email` is passed over.
    auto found = invoke("spaces_mail_account_conflict", {{"email", "  Prenom.Nom@AC-X.fr "}});
    ASSERT_TRUE(found.ok()) << found.error();
    EXPECT_EQ(found.value(), "École voisine");
    EXPECT_EQ(test_support::read_file(wal), wal_before);
    EXPECT_EQ(test_support::read_file(shm), shm_before);

    // The asking school's own address, a blank address and an unknown one each answer null rather
    // than an error.
    for (const auto& email : {"moi@ac-x.fr", "   ", "inconnu@ac-x.fr"}) {
        auto none = invoke("spaces_mail_account_conflict", {{"email", email}});
        ASSERT_TRUE(none.ok()) << none.error();
        EXPECT_TRUE(none.value().is_null()) << email;
    }

    // Composed and decomposed forms of one address are one address.
    test_support::write_settings_db(app / "spaces/other", {{"account_email", "e\xcc\x81lodie.martin@ac-lyon.fr"}});
    // The two addresses also differ in letter case ("Martin" and "martin"), so normalisation and
    // case folding must both apply.
    auto decomposed = invoke("spaces_mail_account_conflict", {{"email", "\xc3\x89lodie.Martin@ac-lyon.fr"}});
    ASSERT_TRUE(decomposed.ok()) << decomposed.error();
    EXPECT_EQ(decomposed.value(), "École voisine");
}

TEST_F(Spaces, BackupsFolders) {
    struct Case {
        // Ids are trimmed, and a "/" inside is allowed. A leading "/", a "." or ".." part, or a
        // blank id is refused, and the message quotes the trimmed id.
        std::string id, expected;  // expected: a path below backups, or the error
    } cases[] = {
        {"  abc  ", "abc"},
        {"a/b", "a/b"},
        {"default", "default"},
        {"   ", "espace sans identifiant"},
        {"../x", "espace « ../x » : identifiant invalide"},
        {" /etc ", "espace « /etc » : identifiant invalide"},
        {"./x", "espace « ./x » : identifiant invalide"},
        {"a/../b", "espace « a/../b » : identifiant invalide"},
    };
    for (const auto& c : cases) {
        auto r = spaces::backups_path_in(app, c.id);
        if (c.expected.starts_with("espace")) {
            ASSERT_FALSE(r.ok()) << c.id;
            EXPECT_EQ(r.error(), c.expected);
        } else {
            ASSERT_TRUE(r.ok()) << r.error();
            EXPECT_EQ(r.value(), app / "backups" / c.expected);
        }
    }
    // Computing the paths creates nothing: not even backups/ exists yet.
    EXPECT_FALSE(fs::exists(app / "backups"));

    ASSERT_TRUE(spaces::load_registry(app, true).ok());
    // Unlike `backups_path_in`, this creates backups/<active id>, here the default one.
    auto made = spaces::active_backups_dir();
    ASSERT_TRUE(made.ok()) << made.error();
    EXPECT_EQ(made.value(), app / "backups/default");
    EXPECT_TRUE(fs::is_directory(made.value()));

    // A file stands where a backups subfolder is needed. The id with "/x" is classed as "other",
    // and the absolute app folder as root=absolute.
    test_support::write_file(app / "backups/0e5b2c1a-3d4f-4a6b-8c9d-0123456789AB", "un fichier");
    auto blocked = spaces::backups_dir_in(app, "0e5b2c1a-3d4f-4a6b-8c9d-0123456789AB/x");
    ASSERT_FALSE(blocked.ok());
    EXPECT_EQ(blocked.error(),
              "dossier de sauvegarde: phase=create_backup_dir os=linux code=20 kind=not_a_directory root=absolute id=other");
    // The working folder is put back before any assertion, so a failing assert cannot leave later
    // tests in the home folder.
    const auto cwd = fs::current_path();
    fs::current_path(home.home());
    test_support::write_file("relatif/backups/0e5b2c1a-3d4f-4a6b-8c9d-0123456789AB", "x");
    auto uuid = spaces::backups_dir_in(fs::path("relatif"), "0e5b2c1a-3d4f-4a6b-8c9d-0123456789AB");
    fs::current_path(cwd);
    ASSERT_FALSE(uuid.ok());
    // An existing file at the exact path gives already_exists. The id is classed as uuid even with
    // capital hex digits, and root=relative is reported for the relative folder.
    EXPECT_TRUE(uuid.error().ends_with("kind=already_exists root=relative id=uuid")) << uuid.error();
}

TEST_F(Spaces, InstallIdIsCreatedOnceAndKept) {
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    std::vector<std::future<Result<Json>>> calls;
    // Twenty concurrent calls through the shared dispatcher must all get one id, so its creation
    // must be serialised.
    for (int i = 0; i < 20; ++i)
        calls.push_back(std::async(std::launch::async, [] { return invoke("install_id_get", {{"inherited", nullptr}}); }));
    std::set<std::string> ids;
    for (auto& c : calls) {
        auto r = c.get();
        ASSERT_TRUE(r.ok()) << r.error();
        ids.insert(r.value().get<std::string>());
    }
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_TRUE(std::regex_match(*ids.begin(), uuid));
    // The file holds exactly the id, with no newline.
    EXPECT_EQ(test_support::read_file(app / "install-id"), *ids.begin());
    // Once the file exists, an inherited value is ignored.
    EXPECT_EQ(invoke("install_id_get", {{"inherited", "autre"}}).value(), *ids.begin());

    struct Case {
        std::optional<std::string> file;  // content before the call; nothing: no file
        std::optional<std::string> inherited;
        std::string expected;             // "uuid": a new id
        std::string stored;               // file content after the call
    } cases[] = {
        {std::nullopt, "  1234abcd-ef  ", "1234abcd-ef", "1234abcd-ef"},
        {std::nullopt, "   ", "uuid", "uuid"},
        {"", "hérité", "hérité", "hérité"},
        {"stocke\n", "hérité", "stocke", "stocke\n"},
        {" \n", std::nullopt, "uuid", "uuid"},
        {std::string("\xff\xfe"), "h", "h", "h"},
    };
    for (const auto& c : cases) {
        fs::remove(app / "install-id");
        if (c.file) test_support::write_file(app / "install-id", *c.file);
        // Takes no app folder; it works on this test's install-id file.
        auto r = spaces::install_id_get_blocking(c.inherited);
        ASSERT_TRUE(r.ok()) << r.error();
        const std::string stored = test_support::read_file(app / "install-id");
        if (c.expected == "uuid") {
            EXPECT_TRUE(std::regex_match(r.value(), uuid)) << r.value();
            EXPECT_EQ(stored, r.value());
        } else {
            EXPECT_EQ(r.value(), c.expected);
            EXPECT_EQ(stored, c.stored);
        }
    }
}

// Killing the process at any moment of a create, rename or switch never leaves an unparsable
// registry, a set-aside copy, or an entry without its folder.
TEST_F(Spaces, RegistryChangesSurviveAKillAtAnyMoment) {
    ASSERT_TRUE(spaces::load_registry(app, true).ok());
    // After the move, the default entry has its own folder, so the folder check below applies to
    // every entry.
    ASSERT_TRUE(spaces::migrate_default_into_own_dir(app).ok());
    // A fixed seed makes the sequence of actions and sleeps the same on each run; only the kill
    // moment varies with timing.
    std::mt19937 rng(12345);
    for (int round = 0; round < 200; ++round) {
        const unsigned seed = rng();
        pid_t child = fork();
        ASSERT_GE(child, 0);
        // The child loops until it is killed. `_exit` on a failed load gives a normal exit, which
        // the WIFSIGNALED check reports, and does not run the test framework's exit handlers in
        // the forked copy.
        if (child == 0) {
            std::mt19937 local(seed);
            for (int i = 0;; ++i) {
                auto r = spaces::load_registry(app, true);
                if (!r) _exit(3);
                const auto& list = r.value().spaces;
                const std::string& pick = list[local() % list.size()].id;
                switch (local() % 3) {
                    case 0:
                        // Creates stop at twelve entries, so each round mostly renames and
                        // switches once the registry has grown.
                        if (list.size() < 12) (void)spaces::spaces_create_in(app, "École " + std::to_string(i), false);
                        break;
                    case 1: (void)spaces::spaces_rename_in(app, pick, "Nom " + std::to_string(i)); break;
                    default: (void)spaces::spaces_switch_in(app, pick); break;
                }
            }
        }
        // The child is killed between 0.2 and 4.2 ms after it starts.
        std::this_thread::sleep_for(std::chrono::microseconds(200 + rng() % 4000));
        kill(child, SIGKILL);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "round " << round << " status " << status;

        auto stored = spaces::load_registry(app, false);
        ASSERT_TRUE(stored.ok()) << "round " << round << ": " << stored.error();
        for (const auto& e : stored.value().spaces) {
            auto folder = spaces::space_dir(app, e);
            ASSERT_TRUE(folder.ok());
            EXPECT_TRUE(fs::is_directory(folder.value())) << "round " << round << ": " << e.id;
        }
        // A "spaces.json.corrupt-" copy appears only when a load finds the registry unparsable and
        // sets it aside, so none must exist.
        for (const auto& f : fs::directory_iterator(app))
            ASSERT_FALSE(f.path().filename().string().starts_with("spaces.json.corrupt-")) << "round " << round;
    }
}
