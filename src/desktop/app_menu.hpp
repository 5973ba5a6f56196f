// The French application menu, declared once: five sub-menus of the application's own items
// (which send the event "menu" with their identifier) and the shell's standard actions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantrel::app_menu {

enum class Standard {
    Services, Hide, HideOthers, ShowAll, Quit,
    Undo, Redo, Cut, Copy, Paste, SelectAll,
    Fullscreen,
    Minimize, Maximize, CloseWindow,
};

struct Item {
    enum class Kind { Own, Standard, Separator };
    Kind kind = Kind::Separator;
    std::string id;              // own items: the identifier sent with "menu"
    Standard standard{};         // standard items: the shell's action
    std::string label;
};

struct Submenu {
    std::string title;
    std::vector<Item> items;
};

// The menu, sub-menus and items in their order.
const std::vector<Submenu>& menu();

// The event an own item sends, with its identifier as payload.
inline constexpr std::string_view kMenuEvent = "menu";

}  // namespace vantrel::app_menu
