#include "app/setup.hpp"

#include "app/panic_log.hpp"
#include "app/paths.hpp"

namespace vantrel::setup {

std::optional<std::filesystem::path> prepare_application_data() {
    auto dir = paths::app_data();
    if (!dir) return std::nullopt;
    panic_log::set_dir(dir.value());
    return dir.value();
}

}  // namespace vantrel::setup
