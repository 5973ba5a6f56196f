// The table of the program's named commands. Each owning module contributes its rows; a
// command joins here together with its real worker, never as a placeholder.
#include <vector>

#include "bridge/commands.hpp"
#include "commands/mail_unsubscribe.hpp"
#include "commands/migration_absences.hpp"
#include "commands/migration_mails_identity.hpp"
#include "commands/migration_mails_state.hpp"
#include "commands/migration_quarantine.hpp"
#include "keychain/disk_encryption.hpp"
#include "mail/mail_bulk.hpp"
#include "mail/reconcile.hpp"
#include "mail/sync_bulk/commands.hpp"
#include "keychain/keychain.hpp"
#include "keychain/pin_crypto.hpp"
#include "mail/imap_client/account_config.hpp"
#include "mail/imap_client/body.hpp"
#include "mail/imap_client/body_light.hpp"
#include "mail/imap_client/envelopes.hpp"
#include "mail/imap_client/flags.hpp"
#include "mail/imap_client/folders.hpp"
#include "mail/imap_client/imap_idle.hpp"
#include "mail/imap_client/search.hpp"
#include "mail/imap_client/status.hpp"
#include "mail/imap_client/vanished.hpp"
#include "mail/smtp_client/direct_send.hpp"
#include "mail/smtp_client/managed/execute.hpp"
#include "register/appel_context/appel_context.hpp"
#include "spaces/space_commands.hpp"
#include "asset_incidents/asset_incidents.hpp"
#include "ota/health.hpp"
#include "ota/updater_installation.hpp"
#include "ota/updater_proxy.hpp"
#include "register/student_entry/commands.hpp"
#include "register/contact_write/writer.hpp"
#include "desktop/devtools.hpp"
#include "desktop/documents_icons.hpp"
#include "runtime/panic_log.hpp"
#include "desktop/window_placement.hpp"
#include "vantrel_http/net_diagnostic.hpp"
#include "vantrel_http/quarantine_http.hpp"
#include "vantrel_http/relay.hpp"
#include "vantrel_http/webview_proxy_bypass.hpp"

namespace vantrel::commands {

namespace {

// The panic record of the previous run, read and removed once by the interface.
std::vector<Command> panic_log_commands() {
    // The one row for the previous run's panic record: Async, no required arguments, and declared
    // to answer "PanicRecord | null". The blocking read and removal of the record is handed to
    // call.work rather than run inside the handler itself.
    return {
        Command{"panic_log_take", "panic_log", Mode::Async, nullptr, {}, "PanicRecord | null",
                [](CommandCall& call) -> Result<Json> {
                    return call.work([]() -> Json {
                        auto record = panic_log::panic_log_take_blocking();
                        // An empty optional becomes a default-constructed Json, which is JSON
                        // null. This matches the "| null" half of the declared result type.
                        return record ? Json(*record) : Json();
                    });
                }},
    };
}

}  // namespace

// The rows are built once, the first time table is called, into a function-local static vector
// that lives until the process ends. The returned span therefore stays valid for the whole run,
// and so do the Command pointers that Dispatcher keeps. If two modules gave the same name,
// Dispatcher::find returns the row added first, so the order of the add calls below decides which
// one wins.
std::span<const Command> table() {
    static const std::vector<Command> rows = [] {
        std::vector<Command> all;
        // Each contributed vector is a temporary, so its rows are moved rather than copied into
        // the single table.
        auto add = [&all](std::vector<Command> part) {
            for (auto& c : part) all.push_back(std::move(c));
        };
        add(keychain::commands());
        add(pin_crypto::commands());
        add(disk_encryption::commands());
        add(spaces::commands());
        add(ota::health::commands());
        add(updater_installation::commands());
        add(updater_pending::commands());
        add(updater_proxy::commands());
        add(asset_incidents::commands());
        add(appel_context::commands());
        add(migration_quarantine::commands());
        add(migration_absences::commands());
        add(migration_mails_identity::commands());
        add(migration_mails_state::commands());
        add(vantrel_http::commands());
        add(quarantine_http::commands());
        add(net_diagnostic::commands());
        add(webview_proxy_bypass::commands());
        add(sync_bulk::commands());
        add(mail_bulk::commands());
        add(reconcile::commands());
        // The panic-log row is built in this file instead of by a module of its own. It joins in
        // the same way as the others.
        add(panic_log_commands());
        add(window_placement::commands());
        add(documents_icons::commands());
        add(devtools::commands());
        add(student_entry::commands());
        add(account_config::commands());
        add(imap_idle::commands());
        add(contact_write::commands());
        add(imap_client::envelopes::commands());
        add(imap_client::body::commands());
        add(imap_client::body_light::commands());
        add(imap_client::status::commands());
        add(imap_client::vanished::commands());
        add(imap_client::search::commands());
        add(imap_client::flags::commands());
        add(imap_client::folders::commands());
        add(smtp_client::commands());
        add(smtp_client::managed::commands());
        add(mail_unsubscribe::commands());
        // The filled vector becomes the static rows. Nothing is added after this point, so the
        // addresses of the rows never change.
        return all;
    }();
    return rows;
}

}  // namespace vantrel::commands
