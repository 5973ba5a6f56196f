/*
 * Builds the French menu table once, on the first call of menu(), and returns the same static
 * vector afterwards. Three helpers fill Item's fields in declaration order: an own item carries an
 * identifier, a standard item carries a shell action, and a default Item is a separator. The table
 * holds two own identifiers, help.about and help.report.
 */
#include "desktop/app_menu.hpp"

namespace vantrel::app_menu {

namespace {
Item own(std::string id, std::string label) { return Item{Item::Kind::Own, std::move(id), {}, std::move(label)}; }
Item standard(Standard s, std::string label) { return Item{Item::Kind::Standard, {}, s, std::move(label)}; }
// A default Item has Kind::Separator and an empty id and label.
Item separator() { return Item{}; }
}  // namespace

const std::vector<Submenu>& menu() {
    static const std::vector<Submenu> all = {
        {"Vantrel",
         {own("help.about", "À propos de Vantrel"), separator(), standard(Standard::Services, "Services"), separator(),
          standard(Standard::Hide, "Masquer Vantrel"), standard(Standard::HideOthers, "Masquer les autres"),
          standard(Standard::ShowAll, "Tout afficher"), separator(), standard(Standard::Quit, "Quitter Vantrel")}},
        {"Édition",
         {standard(Standard::Undo, "Annuler"), standard(Standard::Redo, "Rétablir"), separator(),
          standard(Standard::Cut, "Couper"), standard(Standard::Copy, "Copier"), standard(Standard::Paste, "Coller"),
          standard(Standard::SelectAll, "Tout sélectionner")}},
        {"Affichage", {standard(Standard::Fullscreen, "Activer le mode plein écran")}},
        {"Fenêtre",
         {standard(Standard::Minimize, "Réduire"), standard(Standard::Maximize, "Zoom"), separator(),
          standard(Standard::CloseWindow, "Fermer la fenêtre")}},
        {"Aide", {own("help.report", "J\u2019ai besoin d\u2019aide\u2026")}},
    };
    return all;
}

}  // namespace vantrel::app_menu
