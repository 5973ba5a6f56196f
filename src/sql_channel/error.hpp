// The texts of the SQL channel's failures. They are English and reach the interface
// unchanged, as a plain string; the interface recognises some of them by their text. A
// MySQL address named in a text shows "***" in place of its password.
#pragma once

#include <string>
#include <string_view>

#include "sql_channel/address.hpp"
#include "util/text.hpp"

namespace vantrel::sql_channel::error {

inline std::string invalid_db_url(std::string_view address) {
    return text::fill("invalid connection url: {}", {shown_address(address)});
}
inline std::string database_not_loaded(std::string_view name) {
    return text::fill("database {} not loaded", {shown_address(name)});
}
inline std::string unsupported_datatype(std::string_view type) { return text::fill("unsupported datatype: {}", {type}); }
// Data the SQL layer refuses before running anything (placeholders it cannot bind).
inline std::string invalid_data(std::string_view detail) {
    return text::fill("encountered unexpected or invalid data: {}", {detail});
}

inline constexpr std::string_view kPoolTimedOut = "pool timed out while waiting for an open connection";
inline constexpr std::string_view kPoolClosed = "attempted to acquire a connection on a closed pool";

}  // namespace vantrel::sql_channel::error
