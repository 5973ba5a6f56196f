// The account's folder tree: listing, creation, renaming and deletion (the subtree only when
// the caller confirms it, through the guarded walk of zimbra_delete). Each command opens a
// session of its own, outside the pools, and logs out at its end. New names are given in plain
// text and sent in their wire form; listed names are wire names and are used as they stand.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/commands.hpp"
#include "imap/types.hpp"
#include "mail/imap_client/flags.hpp"
#include "runtime/blocking.hpp"

namespace vantrel::imap_client::session {

struct FolderInfo {
    std::string name;                       // as the LIST line gave it (wire form)
    std::optional<std::string> display_name;  // decoded, when it differs from `name`
    std::optional<std::string> delimiter;     // absent for NIL
    bool no_select = false;
    bool has_children = false;
    std::vector<std::string> attributes;      // the server's, less the four the grammar names
};

}  // namespace vantrel::imap_client::session

namespace vantrel::imap_client::folders {

struct ListFoldersOptions {
    std::string email, password;
};
void from_json(const nlohmann::json& j, ListFoldersOptions& out);

struct CreateFolderOptions {
    std::string email, password, path;
};
void from_json(const nlohmann::json& j, CreateFolderOptions& out);

struct RenameFolderOptions {
    std::string email, password, from, to;
};
void from_json(const nlohmann::json& j, RenameFolderOptions& out);

struct DeleteFolderOptions {
    std::string email, password, path;
    bool recursive = false;
};
void from_json(const nlohmann::json& j, DeleteFolderOptions& out);

struct ListFoldersResult {
    bool ok = false;
    std::vector<session::FolderInfo> folders;
    std::optional<std::string> error;
};
nlohmann::ordered_json to_json(const ListFoldersResult& r);

struct FolderActionResult {
    bool ok = false;
    std::optional<std::string> error;
    std::optional<std::string> encoded_to;
};
nlohmann::ordered_json to_json(const FolderActionResult& r);

// One FolderInfo per listed name, sorted by the names' bytes (stable).
std::vector<session::FolderInfo> folder_infos(const std::vector<imap::Name>& names);

ListFoldersResult list_folders_blocking(const ListFoldersOptions& options);
FolderActionResult create_folder_blocking(const CreateFolderOptions& options);
FolderActionResult rename_folder_blocking(const RenameFolderOptions& options);
ActionResult delete_folder_blocking(const DeleteFolderOptions& options);

// What the pool said of a failed worker, without its own "Opération {} interrompue : ".
std::string interruption_reason(std::string_view operation, const std::string& text);

// Runs a folder worker on the blocking pool; when the worker itself fails, its record in failed
// form: "Operation de dossier IMAP interrompue : {}".
template <class R, class F>
R run_folder_operation(std::string_view operation, F worker) {
    auto outcome = blocking::run(operation, [&]() -> R { return worker(); });
    if (outcome) return std::move(outcome).value();
    R failed{};
    failed.ok = false;
    failed.error = "Operation de dossier IMAP interrompue : " + interruption_reason(operation, outcome.error());
    return failed;
}

// imap_list_folders, imap_create_folder, imap_rename_folder and imap_delete_folder.
std::vector<commands::Command> commands();

}  // namespace vantrel::imap_client::folders
