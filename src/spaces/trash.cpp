#include "spaces/trash.hpp"

#include <gio/gio.h>

namespace vantrel::spaces {

Result<Unit> move_to_trash(const std::filesystem::path& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    GError* error = nullptr;
    const bool ok = g_file_trash(file, nullptr, &error);
    g_object_unref(file);
    if (ok) return Unit{};
    std::string text = error && error->message ? error->message : "erreur inconnue";
    if (error) g_error_free(error);
    return err(std::move(text));
}

}  // namespace vantrel::spaces
