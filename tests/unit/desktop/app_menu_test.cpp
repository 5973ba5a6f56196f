/*
 * Checks the static application menu against exact submenu titles, labels and own-item ids,
 * flattening each item into one string. It also checks which command-line argument
 * backup_file_announcer takes as a backup file to open.
 */
#include "desktop/app_menu.hpp"

#include <gtest/gtest.h>

#include "app/backup_file_announcer.hpp"
#include "support/temp_home.hpp"

using namespace vantrel;

TEST(AppMenu, SubmenusAndLabelsByteForByte) {
    // "-" stands for a separator, "#id" for an own item.
    const std::vector<std::pair<std::string, std::vector<std::string>>> expected = {
        {"Vantrel",
         {"#help.about À propos de Vantrel", "-", "Services", "-", "Masquer Vantrel", "Masquer les autres",
          "Tout afficher", "-", "Quitter Vantrel"}},
        {"\xC3\x89" "dition", {"Annuler", "Rétablir", "-", "Couper", "Copier", "Coller", "Tout sélectionner"}},
        {"Affichage", {"Activer le mode plein écran"}},
        {"Fenêtre", {"Réduire", "Zoom", "-", "Fermer la fenêtre"}},
        {"Aide", {"#help.report J\xE2\x80\x99" "ai besoin d\xE2\x80\x99" "aide\xE2\x80\xA6"}},
    };
    const auto& menu = app_menu::menu();
    // Submenus and items are compared by index, so their order matters as much as their text.
    ASSERT_EQ(menu.size(), expected.size());
    for (size_t i = 0; i < menu.size(); ++i) {
        EXPECT_EQ(menu[i].title, expected[i].first);
        std::vector<std::string> items;
        for (const auto& item : menu[i].items) {
            // Any kind other than Separator or Own is rendered by its label alone.
            if (item.kind == app_menu::Item::Kind::Separator) items.push_back("-");
            else if (item.kind == app_menu::Item::Kind::Own) items.push_back("#" + item.id + " " + item.label);
            else items.push_back(item.label);
        }
        EXPECT_EQ(items, expected[i].second) << menu[i].title;
    }
}

// Cases show only argument 1 counts. It must exist and end in lowercase ".vantrel". A folder with
// that suffix passes, so only existence is checked. The argument comes back as given, not
// normalized, and later arguments are ignored.
TEST(BackupFileArgument, OnlyAnExistingFirstArgumentEndingExactlyInDotVantrel) {
    test_support::TempHome home;
    const auto dir = home.home();
    test_support::write_file(dir / "x.vantrel", "z");
    test_support::write_file(dir / "X.VANTREL", "z");
    std::filesystem::create_directories(dir / "dossier.vantrel");
    const auto cwd = std::filesystem::current_path();
    // Relative cases resolve against the working directory, so it moves to dir. Only EXPECTs
    // follow, so the restore below always runs.
    std::filesystem::current_path(dir);
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> expected;
    } cases[] = {
        {{"vantrel", "./x.vantrel"}, "./x.vantrel"},
        {{"vantrel", (dir / "x.vantrel").string(), "--automation"}, (dir / "x.vantrel").string()},
        {{"vantrel", "dossier.vantrel"}, "dossier.vantrel"},
        {{"vantrel", "./X.VANTREL"}, std::nullopt},
        {{"vantrel", "./absent.vantrel"}, std::nullopt},
        {{"vantrel", "--autre", "./x.vantrel"}, std::nullopt},
        {{"vantrel", "vantrel"}, std::nullopt},
        {{"vantrel"}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(backup_file_announcer::backup_file_argument(c.args), c.expected) << c.args.back();
    std::filesystem::current_path(cwd);
}
