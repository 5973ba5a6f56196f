/*
 * Registers the "fs" plug-in commands that let the page inspect and change files. Each command
 * goes through on_path, which rejects a relative path or one that permissions::path_allowed
 * refuses, then runs its file operation on the blocking pool through call.work. Reads return raw
 * bytes as Base64 or as sanitized UTF-8 text; writes take Base64 or plain text and either truncate
 * or append. Error texts carry the path and the system's message.
 */
#include "plugins/fs_plugin.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "bridge/plugin_commands.hpp"
#include "bridge/permissions.hpp"
#include "util/text.hpp"

namespace vantrel::plugins {

namespace fs = std::filesystem;
using commands::CommandCall;
using commands::Json;
using commands::Mode;
using plugin_commands::PluginCommand;

namespace {

// The path argument, refused when relative or outside the scope.
Result<fs::path> scoped_path(const CommandCall& call) {
    // Requiring an absolute path keeps the scope check independent of the process's working
    // directory.
    const std::string raw = call.arg<std::string>("path");
    const fs::path path(raw);
    if (!path.is_absolute()) return err(text::fill("Chemin absolu attendu : {}", {raw}));
    if (!permissions::path_allowed(path)) return err(text::fill("Chemin non autorisé : {}", {raw}));
    return path;
}

// Reads errno at once, so it must follow the failing call before anything else can change errno.
std::string system_error() { return std::strerror(errno); }

Result<std::string> read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return err(text::fill("Lecture impossible de {} : {}", {path.string(), system_error()}));
    std::ostringstream out;
    out << in.rdbuf();
    // Only a hard stream error fails; an empty file gives an empty string.
    if (in.bad()) return err(text::fill("Lecture impossible de {} : {}", {path.string(), system_error()}));
    return out.str();
}

Result<Unit> write_all(const fs::path& path, const std::string& bytes, bool append) {
    // Truncate and append both create a missing file; existing content is kept only when append is
    // set.
    std::ofstream out(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc));
    if (!out) return err(text::fill("Écriture impossible de {} : {}", {path.string(), system_error()}));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Flushing before the check makes buffered write failures show here instead of being lost when
    // the stream closes.
    out.flush();
    if (!out) return err(text::fill("Écriture impossible de {} : {}", {path.string(), system_error()}));
    return Unit{};
}

// status follows symlinks and link_status does not, so a link to a file reports isFile and
// isSymlink together.
Json entry_kinds(const fs::file_status& status, const fs::file_status& link_status) {
    return Json{{"isFile", fs::is_regular_file(status)},
                {"isDirectory", fs::is_directory(status)},
                {"isSymlink", fs::is_symlink(link_status)}};
}

// One command whose work runs on the blocking pool with the checked path.
template <class F>
PluginCommand on_path(std::string name, F work) {
    // The path is checked before any work is handed to call.work, so a refused path fails without
    // reaching the blocking pool.
    return PluginCommand{name, Mode::Async, [work](CommandCall& call) -> Result<Json> {
                             auto path = scoped_path(call);
                             if (!path) return Error{path.error()};
                             return work(call, path.value());
                         }};
}

Result<Json> write_command(CommandCall& call, const fs::path& path, bool base64) {
    const std::string data = call.arg<std::string>("data");
    const bool append = call.optional_arg<bool>("append").value_or(false);
    std::string bytes;
    if (base64) {
        auto decoded = text::base64_decode(data);
        // Only write_file decodes Base64, so the message names that command.
        if (!decoded) return err("invalid args `data` for command `write_file`: base64 invalide");
        bytes = std::move(*decoded);
    } else {
        bytes = data;
    }
    return call.work([path, bytes = std::move(bytes), append] { return write_all(path, bytes, append); });
}

}  // namespace

void register_fs_plugin() {
    plugin_commands::register_plugin(
        "fs",
        {
            on_path("exists",
                    [](CommandCall& call, const fs::path& path) {
                        return call.work([path] {
                            std::error_code ec;
                            // Any error, such as a denied parent directory, makes exists return
                            // false through the discarded error code.
                            return fs::exists(path, ec);
                        });
                    }),
            on_path("stat",
                    [](CommandCall& call, const fs::path& path) {
                        return call.work([path]() -> Result<Json> {
                            struct stat st;
                            // stat follows symlinks, so a dangling link is reported as not found,
                            // with errno in the message.
                            if (stat(path.c_str(), &st) != 0)
                                return err(text::fill("Fichier introuvable : {} : {}", {path.string(), system_error()}));
                            std::error_code ec;
                            // The shared error code is not checked; stat has already shown the
                            // target exists.
                            Json out = entry_kinds(fs::status(path, ec), fs::symlink_status(path, ec));
                            out["size"] = static_cast<uint64_t>(st.st_size);
                            // Milliseconds since the epoch. Example: 12 s and 345678901 ns give
                            // 12000 + 345 = 12345.
                            out["mtime"] = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
                            // Readonly reflects access(W_OK) for this process, not only the mode
                            // bits.
                            out["readonly"] = access(path.c_str(), W_OK) != 0;
                            return out;
                        });
                    }),
            on_path("mkdir",
                    [](CommandCall& call, const fs::path& path) {
                        const bool recursive = call.optional_arg<bool>("recursive").value_or(false);
                        return call.work([path, recursive]() -> Result<Unit> {
                            std::error_code ec;
                            if (recursive) fs::create_directories(path, ec);
                            else fs::create_directory(path, ec);
                            if (ec)
                                return err(text::fill("Création du dossier {} impossible : {}", {path.string(), ec.message()}));
                            return Unit{};
                        });
                    }),
            on_path("read_dir",
                    [](CommandCall& call, const fs::path& path) {
                        return call.work([path]() -> Result<Json> {
                            std::error_code ec;
                            Json entries = Json::array();
                            // The first iteration error discards the entries collected so far and
                            // fails the command; entry order is whatever the directory yields.
                            for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
                                std::error_code ignored;
                                // Per-entry status errors are ignored, leaving that entry's kind
                                // flags false.
                                Json entry = entry_kinds(it->status(ignored), it->symlink_status(ignored));
                                entry["name"] = it->path().filename().string();
                                entries.push_back(std::move(entry));
                            }
                            if (ec) return err(text::fill("Lecture du dossier {} impossible : {}", {path.string(), ec.message()}));
                            return entries;
                        });
                    }),
            on_path("read_file",
                    [](CommandCall& call, const fs::path& path) {
                        return call.work([path]() -> Result<std::string> {
                            auto bytes = read_all(path);
                            if (!bytes) return bytes;
                            // Base64 lets any byte survive the JSON answer.
                            return text::base64_encode(bytes.value());
                        });
                    }),
            on_path("read_text_file",
                    [](CommandCall& call, const fs::path& path) {
                        return call.work([path]() -> Result<std::string> {
                            auto bytes = read_all(path);
                            if (!bytes) return bytes;
                            // Text with invalid UTF-8 goes through text::sanitize_utf8 instead of
                            // failing the read.
                            return text::sanitize_utf8(bytes.value());
                        });
                    }),
            on_path("write_file", [](CommandCall& call, const fs::path& path) { return write_command(call, path, true); }),
            on_path("write_text_file",
                    [](CommandCall& call, const fs::path& path) { return write_command(call, path, false); }),
        });
}

}  // namespace vantrel::plugins
