#include "app/setup.hpp"

#include "app/panic_log.hpp"
#include "app/paths.hpp"
#include "spaces/rebuild.hpp"
#include "spaces/registry.hpp"

#include <cstdio>

namespace vantrel::setup {

std::optional<std::filesystem::path> prepare_application_data() {
    auto dir = paths::app_data();
    if (!dir) return std::nullopt;
    panic_log::set_dir(dir.value());
    return dir.value();
}

void prepare_spaces(const std::filesystem::path& app_data) {
    if (auto registry = spaces::load_registry(app_data, true); !registry)
        std::fprintf(stderr, "[spaces] registre indisponible : %s\n", registry.error().c_str());
    auto migrated = spaces::migrate_default_into_own_dir(app_data);
    if (!migrated) std::fprintf(stderr, "[spaces] migration de disposition différée : %s\n", migrated.error().c_str());
    else if (migrated.value()) std::fprintf(stderr, "[spaces] école historique descendue dans son dossier\n");
}

}  // namespace vantrel::setup
