/*
 * Returns the installation's stable id, creating it once. install_id_in holds the registry lock
 * for the whole read-or-create, so concurrent processes see the same file. A stored id is reused
 * when it is valid UTF-8 and not blank after trimming. Otherwise a trimmed inherited id or a fresh
 * space id is written atomically after the application-data folder is created.
 * install_id_get_blocking only resolves the folder first.
 */
#include "spaces/install_id.hpp"

#include "runtime/paths.hpp"
#include "spaces/files.hpp"
#include "spaces/registry.hpp"
#include "spaces/registry_lock.hpp"
#include "util/text.hpp"

namespace vantrel::spaces {

Result<std::string> install_id_in(const std::filesystem::path& app_data, const std::optional<std::string>& inherited) {
    // Read and first creation under the registry's lock: two processes never hand out two ids.
    auto registry_lock = RegistryLock::acquire(app_data);
    // The lock object lives until return, covering the read and the write below.
    if (!registry_lock) return Error{registry_lock.error()};
    const auto file = app_data / kInstallIdFile;
    // A read error is treated like a missing file: a new id is created and overwrites it.
    if (auto stored = read_file(file); stored && stored.value()) {
        const std::string& content = *stored.value();
        // Content that sanitizing would change is not valid UTF-8 and is replaced rather than
        // trusted.
        if (text::sanitize_utf8(content) == content) {
            auto id = text::trim(content);
            if (!id.empty()) return std::string(id);
        }
    }
    std::string id;
    if (inherited && !text::trim(*inherited).empty()) id = std::string(text::trim(*inherited));
    else id = new_space_id();
    auto created = create_app_data(app_data);
    if (!created) return Error{created.error()};
    auto written = write_atomic(file, id);
    if (!written) return Error{written.error()};
    return id;
}

Result<std::string> install_id_get_blocking(const std::optional<std::string>& inherited) {
    auto app_data = paths::app_data();
    if (!app_data) return Error{app_data.error()};
    return install_id_in(app_data.value(), inherited);
}

}  // namespace vantrel::spaces
