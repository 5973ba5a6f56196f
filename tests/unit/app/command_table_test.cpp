// Pins the program's command table: the 144 names of the system, the six immediate commands,
// the lock of each serialised command and the operation names. The table grows as the
// owning modules arrive; no row may hold a name outside this list or lack its worker.
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>

#include "bridge/commands.hpp"
#include "util/strict_json.hpp"
#include "support/invoke.hpp"
#include "support/temp_home.hpp"

using namespace vantrel;
using commands::Json;
using commands::Mode;
using test_support::invoke;

namespace {

// Reference list of every command name, grouped by area; the function-local static is built once,
// on the first call. Tests only search it with std::find or turn it into a set, so the order of
// the names never matters to a check.
const std::vector<std::string>& all_names() {
    static const std::vector<std::string> names = {
        // panic log, window placement, icons and developer tools
        "panic_log_take", "restore_app_window_frame", "place_browser_beside_app", "documents_file_icon",
        "documents_file_icons", "documents_thumbnail", "toggle_devtools", "install_dev_mail_wizard_menu",
        // fencing, quarantine, one-off migrations
        "appel_db_incarnation", "quarantine_corrupt_db", "migrate_absences_drop_mail_unique",
        "migrate_mails_to_identity_key", "migrate_mails_state_check",
        // spaces and credentials
        "spaces_list", "spaces_create", "spaces_rename", "spaces_switch", "spaces_delete", "spaces_active_db_path",
        "spaces_mail_account_conflict", "install_id_get", "cmd_keychain_has", "cmd_keychain_set",
        "cmd_keychain_delete", "cmd_backup_pin_set", "cmd_backup_pin_get", "cmd_backup_pin_clear",
        "cmd_backup_secret_set", "cmd_backup_secret_get", "cmd_backup_key_derive", "pin_hash", "pin_verify",
        "cmd_disk_encryption_status",
        // bundle server and network services
        "ota_check", "ota_status", "ota_healthy", "ota_reset", "asset_incidents_read", "asset_incidents_ack",
        "webview_proxy_bypass_args", "webview_proxy_bypass_marquer", "updater_installation", "updater_stage_windows",
        "updater_proxy_systeme", "vantrel_diagnostic_reseau", "vantrel_http_reserve", "vantrel_http_relay",
        "vantrel_http_cancel", "quarantine_http_get",
        // IMAP connection layer
        "set_account_config", "imap_idle_start", "imap_idle_stop",
        // mailbox reading
        "imap_list_folders", "imap_create_folder", "imap_rename_folder", "imap_delete_folder", "imap_folder_status",
        "imap_list_status", "imap_vanished_since", "imap_search_all_uids", "imap_fetch_envelopes",
        "imap_fetch_envelopes_uid_from", "imap_fetch_envelopes_uid_window", "imap_fetch_flag_changes",
        "imap_set_unread", "imap_set_flagged", "imap_fetch_body", "imap_fetch_body_light",
        // local mail store
        "bulk_sync_mails", "bulk_apply_flag_changes", "bulk_purge_stale_uidvalidity", "bulk_prune_expunged",
        "bulk_delete_vanished", "bulk_dedup_stale_mail_duplicates", "bulk_move_mails", "bulk_restore_mails",
        "bulk_mark", "imap_reconcile_orphans", "imap_commit_read_relocation",
        // mail sending
        "smtp_send_mail", "smtp_test_connection", "smtp_send_managed", "queue_unsubscribe_fallback",
        // server drafts, sent archive, school mailbox
        "imap_draft_save", "imap_draft_delete", "imap_draft_copy_delete", "imap_draft_fetch_parsed",
        "imap_cleanup_duplicate_drafts", "imap_archive_sent", "imap_archive_sent_checked", "imap_test_connection",
        // confirmed moves
        "imap_move_mail", "imap_delete_mail", "imap_locate_mail", "imap_move_mails_batch", "imap_resume_mails_batch",
        "imap_return_mails_batch", "imap_delete_mails_batch", "imap_set_unread_batch",
        // receipted writers and the roll-call import
        "student_entry_write_atomic", "student_roster_write_atomic", "contact_write_atomic", "task_write_atomic",
        "journal_write_atomic", "event_write_atomic", "edt_write_atomic", "document_write_atomic",
        "parcours_write_atomic", "appel_mobile_import_atomic",
        // backups
        "export_backup", "backup_recover_cycle", "backup_health_check", "backup_history_list",
        "backup_cleanup_stale_tmp", "backup_discard_legacy", "export_personal_data", "import_backup",
        // documents folders, attachments, printing
        "documents_scan", "documents_open", "documents_read_base64", "documents_mkdir", "documents_rename",
        "documents_move", "documents_trash", "documents_import_file", "documents_import_paths", "documents_watch",
        "attachment_write_file", "attachment_read_file", "attachment_absolute_path", "attachment_gc_orphans",
        "task_attachment_save", "task_attachment_delete", "student_photo_write", "student_photo_delete",
        "student_photos_sweep", "student_photos_root", "student_photos_purge", "onde_downloads_csv_list",
        "onde_downloads_read_csv", "lister_imprimantes", "options_imprimante", "imprimer_document",
        "ouvrir_boite_impression_systeme",
    };
    return names;
}

// The six names whose rows must use Mode::Immediate. The table test also requires every other row
// to be non-immediate, so a new immediate command has to be added here too.
const std::set<std::string> kImmediate = {"restore_app_window_frame", "webview_proxy_bypass_args", "set_account_config",
                                          "imap_reconcile_orphans",   "toggle_devtools",
                                          "install_dev_mail_wizard_menu"};

// Expected lock name for each command: three ota names, eight spaces names (install_id_get among
// them) and the two idle names, 13 entries in all. A command absent from this map must have a null
// lock in its row.
const std::map<std::string, std::string>& locks() {
    // The lambda fills a local map, and the static is initialised once from its result, on the
    // first call.
    static const std::map<std::string, std::string> l = [] {
        std::map<std::string, std::string> m;
        for (auto n : {"ota_status", "ota_healthy", "ota_reset"}) m[n] = "ota::STATE_OPERATION_LOCK";
        for (auto n : {"spaces_list", "spaces_create", "spaces_rename", "spaces_switch", "spaces_delete",
                       "spaces_active_db_path", "spaces_mail_account_conflict", "install_id_get"})
            m[n] = "spaces::COMMAND_LOCK";
        for (auto n : {"imap_idle_start", "imap_idle_stop"}) m[n] = "imap_idle::COMMAND_LOCK";
        return m;
    }();
    return l;
}

}  // namespace

// Checks the reference list itself: 144 entries, still 144 once put in a set (so no duplicate),
// every length from 8 to 33 bytes, exactly one name of 33 bytes, and each immediate name present.
// The not-found test probes the 8 and 33 bounds from just outside.
TEST(CommandTable, TheListHolds144DistinctNamesOf8To33Bytes) {
    const auto& names = all_names();
    EXPECT_EQ(names.size(), 144u);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 144u);
    size_t longest = 0;
    for (const auto& n : names) {
        EXPECT_GE(n.size(), 8u) << n;
        EXPECT_LE(n.size(), 33u) << n;
        // The comparison adds 1 only for a name of exactly 33 bytes; the check below wants a
        // single such name.
        longest += n.size() == 33;
    }
    EXPECT_EQ(longest, 1u);
    EXPECT_EQ(kImmediate.size(), 6u);
    for (const auto& n : kImmediate) EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
}

// Walks the rows actually registered, which may be fewer than 144. Each row must be a listed name,
// appear once, have a worker, and be immediate exactly when it is in kImmediate. It must carry the
// lock from locks() or none, and report its operation name.
TEST(CommandTable, EveryRowIsAKnownNameWithItsWorkerModeLockAndOperation) {
    const auto& names = all_names();
    std::set<std::string> seen;
    for (const auto& row : commands::table()) {
        const std::string name(row.name);
        SCOPED_TRACE(name);
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << "not one of the 144 names";
        // The second member of insert's result is false when the name was already seen, which
        // marks a row listed twice.
        EXPECT_TRUE(seen.insert(name).second) << "listed twice";
        EXPECT_TRUE(static_cast<bool>(row.run)) << "no worker";
        EXPECT_EQ(row.mode == Mode::Immediate, kImmediate.count(name) == 1);
        auto lock = locks().find(name);
        if (lock == locks().end()) {
            // ota_check takes its lock only for its installation step, inside its worker.
            EXPECT_EQ(row.lock, nullptr);
        } else {
            // ASSERT rather than EXPECT, so the test stops before the next line dereferences a
            // null lock.
            ASSERT_NE(row.lock, nullptr);
            EXPECT_STREQ(row.lock->name(), lock->second.c_str());
        }
        // The two batch follow-up commands report the operation imap_move_mails_batch; every other
        // row reports its own name, e.g. spaces_list gives spaces_list.
        const bool batch_pair = name == "imap_resume_mails_batch" || name == "imap_return_mails_batch";
        EXPECT_EQ(row.operation_name(), batch_pair ? "imap_move_mails_batch" : name);
    }
    // The commands this module owns are all there.
    for (auto n : {"panic_log_take", "restore_app_window_frame", "place_browser_beside_app", "documents_file_icon",
                   "documents_file_icons", "documents_thumbnail", "toggle_devtools", "install_dev_mail_wizard_menu"})
        EXPECT_EQ(seen.count(n), 1u) << n;
}

// Near-misses must not resolve: a changed capital, a trailing space, and lengths just outside the
// list's range ("1234567" is 7 bytes, the x's are 34). Each gets "Command <name> not found".
TEST(CommandTable, UnknownSpellingsAndLengthsAnswerNotFound) {
    commands::install();
    for (const std::string name : {std::string("Spaces_list"), std::string("spaces_list "), std::string("Panic_log_take"),
                                   std::string("panic_log_take "), std::string("1234567"), std::string(34, 'x')}) {
        auto r = invoke(name, Json::object());
        ASSERT_FALSE(r.ok()) << name;
        EXPECT_EQ(r.error(), "Command " + name + " not found");
    }
}

// Each case goes through invoke and must fail with the exact text. A nested missing field is
// reported under its top-level argument (reqs, academies). A three-element array for an icon
// request is refused by its length, while a two-element array stands in for an object. On this
// platform the icon, thumbnail and wizard commands answer a fixed message once their arguments
// parse.
TEST(CommandTable, ArgumentErrorsOfTheRealRows) {
    commands::install();
    test_support::TempHome home;
    struct Case {
        std::string command;
        Json args;
        std::string expected;
    } cases[] = {
        {"documents_file_icon", {{"path", "/x"}},
         "invalid args `size` for command `documents_file_icon`: missing field `size`"},
        {"documents_thumbnail", {{"size", 16}},
         "invalid args `path` for command `documents_thumbnail`: missing field `path`"},
        {"documents_file_icons", {{"reqs", {{{"key", "a"}}}}, {"size", 16}},
         "invalid args `reqs` for command `documents_file_icons`: missing field `path`"},
        {"documents_file_icons", {{"reqs", {{"a", "/x", "extra"}}}, {"size", 16}},
         "invalid args `reqs` for command `documents_file_icons`: invalid length 3, expected struct IconRequest with 2 "
         "elements"},
        {"documents_file_icons", {{"reqs", "tout"}, {"size", 16}},
         "invalid args `reqs` for command `documents_file_icons`: invalid type: string \"tout\", expected a sequence"},
        {"install_dev_mail_wizard_menu", Json::object(),
         "invalid args `academies` for command `install_dev_mail_wizard_menu`: missing field `academies`"},
        {"install_dev_mail_wizard_menu", {{"academies", {{{"slug", "lyon"}}}}},
         "invalid args `academies` for command `install_dev_mail_wizard_menu`: missing field `label`"},
        // The fixed answers of this desktop, whatever the arguments.
        {"documents_file_icon", {{"path", "/n/existe/pas"}, {"size", 32}},
         "icônes natives non supportées sur cette plateforme"},
        {"documents_thumbnail", {{"path", "/n/existe/pas"}, {"size", 32}},
         "vignettes natives non supportées sur cette plateforme"},
        {"install_dev_mail_wizard_menu", {{"academies", Json::array()}}, "Disponible uniquement en développement"},
        {"install_dev_mail_wizard_menu", {{"academies", {{"lyon", "Lyon"}, {{"slug", "nice"}, {"label", "Nice"}}}}},
         "Disponible uniquement en développement"},
    };
    for (const auto& c : cases) {
        auto r = invoke(c.command, c.args);
        ASSERT_FALSE(r.ok()) << c.command << " " << c.args;
        EXPECT_EQ(r.error(), c.expected);
    }
    // Ten well-formed requests parse and succeed, but the platform yields no icons, so the answer
    // is an empty array rather than an error.
    Json ten = Json::array();
    for (int i = 0; i < 10; ++i) ten.push_back({{"key", std::to_string(i)}, {"path", "/tmp/" + std::to_string(i)}});
    auto icons = invoke("documents_file_icons", {{"reqs", ten}, {"size", 32}});
    ASSERT_TRUE(icons.ok()) << icons.error();
    EXPECT_EQ(icons.value(), Json::array());
    // Without a desktop there is no window to toggle or to place.
    EXPECT_EQ(invoke("toggle_devtools", Json::object()).value(), Json());
    EXPECT_EQ(invoke("place_browser_beside_app", Json::object()).value(), Json("unsupported"));
    EXPECT_EQ(invoke("restore_app_window_frame", Json::object()).value(), Json(false));
}

// parse_arguments accepts repeated keys and reports them in a map from the top-level argument to
// the repeated key. A top-level repeat maps path to path, a repeat inside reqs maps reqs to key,
// and the same key in two separate objects is no repeat. Text after the closing brace fails the
// parse.
TEST(CommandTable, DuplicateFieldsInArgumentTextAreArgumentErrors) {
    commands::install();
    struct Case {
        std::string text;
        std::map<std::string, std::string> duplicates;
    } cases[] = {
        {R"({"path":"/a","size":1})", {}},
        {R"({"path":"/a","size":1,"path":"/b"})", {{"path", "path"}}},
        {R"({"reqs":[{"key":"a","path":"/a","key":"b"}],"size":1})", {{"reqs", "key"}}},
        {R"({"a":{"x":1},"b":{"x":2}})", {}},
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string> found;
        auto parsed = strict_json::parse_arguments(c.text, found);
        ASSERT_TRUE(parsed.ok()) << c.text;
        EXPECT_EQ(found, c.duplicates) << c.text;
    }
    std::map<std::string, std::string> none;
    EXPECT_FALSE(strict_json::parse_arguments(R"({"a":1} x)", none).ok());

    // The parser's duplicates travel in the Invocation: even though the parsed value is
    // well-formed, dispatch turns the repeated size into an argument error.
    std::map<std::string, std::string> dup;
    auto args = strict_json::parse_arguments(R"({"path":"/a","size":1,"size":2})", dup);
    // bridge::invoke answers through a callback; the promise lets the test block on the future
    // until that answer arrives.
    std::promise<Result<Json>> answer;
    bridge::Invocation inv{"documents_file_icon", args.value(), {"main", true}, dup};
    bridge::invoke(std::move(inv), [&](Result<Json> r) { answer.set_value(std::move(r)); });
    auto r = answer.get_future().get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "invalid args `size` for command `documents_file_icon`: duplicate field `size`");
}
