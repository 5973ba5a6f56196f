// A real pin on the active space's database, as a fenced operation holds it: the database file
// is created when missing, then given its opening and ready stamps and pinned.
#pragma once

#include <filesystem>
#include <fstream>

#include "register/appel_context/appel_context.hpp"

namespace vantrel::test_support {

// The SQL-channel address of the active space's database of `app_data`.
inline std::string active_address(const std::filesystem::path& app_data) {
    auto location = appel_context::locate(app_data);
    return location ? "sqlite:" + location.value().database : std::string();
}

inline Result<appel_context::Stamp> ready_stamp(const std::filesystem::path& app_data) {
    auto location = appel_context::locate(app_data);
    if (!location) return Error{location.error()};
    if (!std::filesystem::exists(location.value().database)) std::ofstream(location.value().database) << "db";
    auto opening = appel_context::opening_stamp(location.value(), std::nullopt);
    if (!opening) return opening;
    return appel_context::opening_stamp(location.value(), opening.value());
}

inline Result<appel_context::Pinned> hold_pin(const std::filesystem::path& app_data) {
    auto ready = ready_stamp(app_data);
    if (!ready) return Error{ready.error()};
    return appel_context::pin({app_data, app_data}, active_address(app_data), ready.value());
}

}  // namespace vantrel::test_support
