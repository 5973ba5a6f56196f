/*
 * Lists, creates, renames and deletes an account's IMAP folders, each on a session opened by login
 * and closed by LOGOUT. JSON options are read into option structs, and the blocking workers return
 * result records. commands() wraps each worker in folder_command, which reads the options, runs
 * the worker through run_folder_operation on the blocking pool and turns the record into the JSON
 * answer. Listing turns the server's names into sorted FolderInfo records. Creation and renaming
 * send the wire form of the new name and report it when it differs.
 */
#include "mail/imap_client/folders.hpp"

#include <algorithm>

#include "imap/folder_names.hpp"
#include "imap/utf7.hpp"
#include "mail/imap_client/connect.hpp"
#include "mail/imap_client/options.hpp"
#include "mail/imap_client/zimbra_delete.hpp"
#include "util/text.hpp"

namespace vantrel::imap_client::folders {

namespace {

// LOGOUT's outcome is dropped, so a failed logout never changes the result of the command that
// came before it.
void logout(imap::Session& session) { (void)session.run_command_and_check_ok("LOGOUT"); }

// Creation and renaming: the wire form of the new name, answered as `encoded_to` when it
// differs from the given text.
FolderActionResult change(const std::string& email, const std::string& password, const std::string& new_name,
                          std::string_view verb, const std::function<imap::ImapResult<Unit>(imap::Session&, const std::string&)>& send) {
    auto opened = session::login(email, password);
    // A login failure returns at once, and there is no session to log out.
    if (!opened) return FolderActionResult{false, opened.error(), std::nullopt};
    const std::string wire = session::wire_mailbox_path(new_name);
    auto sent = send(opened.value(), wire);
    // Logout comes before the outcome is checked, so the session is closed on success and on
    // failure alike.
    logout(opened.value());
    if (!sent) return FolderActionResult{false, std::string(verb) + ": " + sent.error().display(), std::nullopt};
    return FolderActionResult{true, std::nullopt, wire != new_name ? std::optional<std::string>(wire) : std::nullopt};
}

}  // namespace

void from_json(const nlohmann::json& j, ListFoldersOptions& out) {
    options::Record r(j, "ListFoldersOptions", {{"email"}, {"password"}});
    out = ListFoldersOptions{r.text(0), r.text(1)};
}

void from_json(const nlohmann::json& j, CreateFolderOptions& out) {
    options::Record r(j, "CreateFolderOptions", {{"email"}, {"password"}, {"path"}});
    out = CreateFolderOptions{r.text(0), r.text(1), r.text(2)};
}

void from_json(const nlohmann::json& j, RenameFolderOptions& out) {
    options::Record r(j, "RenameFolderOptions", {{"email"}, {"password"}, {"from"}, {"to"}});
    out = RenameFolderOptions{r.text(0), r.text(1), r.text(2), r.text(3)};
}

void from_json(const nlohmann::json& j, DeleteFolderOptions& out) {
    options::Record r(j, "DeleteFolderOptions", {{"email"}, {"password"}, {"path"}, {"recursive", false}});
    // recursive is false when absent, so a subtree is deleted only on an explicit true.
    out = DeleteFolderOptions{r.text(0), r.text(1), r.text(2), r.optional_boolean(3).value_or(false)};
}

nlohmann::ordered_json to_json(const ListFoldersResult& r) {
    nlohmann::ordered_json folders = nlohmann::ordered_json::array();
    for (const auto& f : r.folders) {
        // display_name and delimiter are written only when present; no_select, has_children and
        // the attributes array are always written.
        nlohmann::ordered_json entry{{"name", f.name}};
        if (f.display_name) entry["display_name"] = *f.display_name;
        if (f.delimiter) entry["delimiter"] = *f.delimiter;
        entry["no_select"] = f.no_select;
        entry["has_children"] = f.has_children;
        entry["attributes"] = f.attributes;
        folders.push_back(std::move(entry));
    }
    nlohmann::ordered_json out{{"ok", r.ok}, {"folders", std::move(folders)}};
    if (r.error) out["error"] = *r.error;
    return out;
}

nlohmann::ordered_json to_json(const FolderActionResult& r) {
    nlohmann::ordered_json out{{"ok", r.ok}};
    if (r.error) out["error"] = *r.error;
    if (r.encoded_to) out["encoded_to"] = *r.encoded_to;
    return out;
}

std::vector<session::FolderInfo> folder_infos(const std::vector<imap::Name>& names) {
    using Kind = imap::NameAttribute::Kind;
    std::vector<session::FolderInfo> out;
    for (const auto& n : names) {
        session::FolderInfo info;
        info.name = std::string(n.name);
        // The decoded form is kept only when decoding changes the name, so names that decode to
        // themselves carry no display_name.
        std::string decoded = imap_utf7::decode_imap_utf7(info.name);
        if (decoded != info.name) info.display_name = std::move(decoded);
        if (n.delimiter) info.delimiter = std::string(*n.delimiter);
        for (const auto& a : n.attributes) {
            // NoSelect only sets no_select; only Custom attributes are kept in attributes, and
            // \HasChildren among them, in any case, also sets has_children.
            if (a.kind == Kind::NoSelect) info.no_select = true;
            if (a.kind != Kind::Custom) continue;
            if (text::to_lower_ascii(a.custom) == "\\haschildren") info.has_children = true;
            info.attributes.push_back(a.custom);
        }
        out.push_back(std::move(info));
    }
    // Names are compared by bytes of their wire form, and stable_sort keeps the server's order for
    // equal names.
    std::stable_sort(out.begin(), out.end(),
                     [](const session::FolderInfo& a, const session::FolderInfo& b) { return a.name < b.name; });
    return out;
}

ListFoldersResult list_folders_blocking(const ListFoldersOptions& options) {
    auto opened = session::login(options.email, options.password);
    if (!opened) return ListFoldersResult{false, {}, opened.error()};
    // The empty reference with the pattern "*" lists mailboxes at every level of the hierarchy.
    auto names = opened.value().list(std::string_view(""), std::string_view("*"));
    if (!names) {
        logout(opened.value());
        return ListFoldersResult{false, {}, "LIST: " + names.error().display()};
    }
    // The result is built before LOGOUT, so a logout failure cannot lose the listing.
    ListFoldersResult result{true, folder_infos(*names.value()), std::nullopt};
    logout(opened.value());
    return result;
}

FolderActionResult create_folder_blocking(const CreateFolderOptions& o) {
    return change(o.email, o.password, o.path, "CREATE",
                  [](imap::Session& s, const std::string& wire) { return s.create(wire); });
}

FolderActionResult rename_folder_blocking(const RenameFolderOptions& o) {
    // Only the new name is turned into its wire form; o.from is sent as given, in the wire form
    // that listing returns.
    return change(o.email, o.password, o.to, "RENAME",
                  [&](imap::Session& s, const std::string& wire) { return s.rename(o.from, wire); });
}

ActionResult delete_folder_blocking(const DeleteFolderOptions& o) {
    auto opened = session::login(o.email, o.password);
    if (!opened) return ActionResult{false, opened.error()};
    // Deletion, recursive or not, is left to the zimbra_delete tree walk on this session; its
    // error text gets the DELETE prefix.
    auto deleted = zimbra_delete::tree::delete_folder_tree(opened.value(), o.path, o.recursive);
    logout(opened.value());
    if (!deleted) return ActionResult{false, "DELETE: " + deleted.error()};
    return ActionResult{true, std::nullopt};
}

std::string interruption_reason(std::string_view operation, const std::string& text) {
    const std::string prefix = text::fill("Opération {} interrompue : ", {operation});
    // The prefix is removed only when the text starts with it: for operation X, "Opération X
    // interrompue : timeout" becomes "timeout", and any other text comes back whole.
    return text.rfind(prefix, 0) == 0 ? text.substr(prefix.size()) : text;
}

namespace {

// A folder command's row: its worker through run_folder_operation, whose failed form is still a
// result record.
template <class Options, class R>
commands::Command folder_command(std::string_view name, std::string_view result, R (*worker)(const Options&)) {
    // An async command with one argument named opts; the lambda decodes it as Options, runs the
    // worker under the command's operation name and answers with the record's JSON, failed or not.
    return commands::Command{name, "imap_client::folders", commands::Mode::Async, nullptr, {"opts"}, result,
                             [worker](commands::CommandCall& call) -> Result<commands::Json> {
                                 auto opts = call.arg<Options>("opts");
                                 return options::answer(to_json(run_folder_operation<R>(
                                     call.command().operation_name(), [&] { return worker(opts); })));
                             }};
}

}  // namespace

std::vector<commands::Command> commands() {
    return {
        folder_command("imap_list_folders", "ListFoldersResult", list_folders_blocking),
        folder_command("imap_create_folder", "FolderActionResult", create_folder_blocking),
        folder_command("imap_rename_folder", "FolderActionResult", rename_folder_blocking),
        folder_command("imap_delete_folder", "ActionResult", delete_folder_blocking),
    };
}

}  // namespace vantrel::imap_client::folders
