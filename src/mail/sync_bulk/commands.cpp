/*
 * Declares the bridge commands of the store's synchronisation steps, each a Command carrying its
 * name, owner, asynchronous mode, argument keys in order, answer type name and handler. Each
 * handler reads its arguments and the fence from the call first, then hands the blocking store
 * function to `call.work`. Steps that answer a row count share count_of, and the prune and the
 * vanished delete are both generated by uid_list_cleanup from one handler that differs only in its
 * list key and dry-run switch.
 */
#include "mail/sync_bulk/commands.hpp"

#include "mail/sync_bulk/cleanups.hpp"
#include "mail/sync_bulk/dedup.hpp"
#include "mail/sync_bulk/flags.hpp"
#include "mail/sync_bulk/insert.hpp"

namespace vantrel::sync_bulk {

using commands::Command;
using commands::CommandCall;

namespace {

// A maintenance step answers the bare number of rows it deleted (or counted).
template <class Work>
Result<Json> count_of(const CommandCall& call, Work work) {
    // A failed count comes back as its error unchanged; a success becomes a bare JSON number, e.g.
    // 3, matching the "number" answer type.
    return call.work([&]() -> Result<Json> {
        auto count = work();
        if (!count) return Error{count.error()};
        return Json(count.value());
    });
}

// The prune and the vanished delete: one account, server folder and generation, and a list of
// UIDs (with, for the prune, its dry-run switch).
Command uid_list_cleanup(std::string_view name, std::string_view owner, std::string_view list_key, bool prune) {
    // Argument order is account, folder, generation, the list, "dryRun" for the prune only, then
    // the three shared keys; e.g. the vanished delete declares accountEmail, folder, uidvalidity,
    // vanishedUids, viewFolderPrefix, expectedDbPath, incarnation.
    std::vector<std::string_view> args = {"accountEmail", "folder", "uidvalidity", list_key};
    if (prune) args.push_back("dryRun");
    for (auto key : {"viewFolderPrefix", "expectedDbPath", "incarnation"}) args.push_back(key);
    return Command{name, owner, commands::Mode::Async, nullptr, std::move(args), "number",
                   [list_key, prune](CommandCall& call) -> Result<Json> {
                       const auto account = call.arg<std::string>("accountEmail");
                       const auto folder = call.arg<std::string>("folder");
                       const auto uidvalidity = call.arg<uint32_t>("uidvalidity");
                       const auto uids = call.arg<std::vector<std::string>>(list_key);
                       // The short circuit means "dryRun" is never read for the vanished delete,
                       // which does not declare it; that command is never a dry run.
                       const bool dry_run = prune && call.arg<bool>("dryRun");
                       const auto prefix = call.optional_arg<std::string>("viewFolderPrefix");
                       const auto fence = read_fence(call);
                       return count_of(call, [&] {
                           return prune ? bulk_prune_expunged_blocking(account, folder, uidvalidity, uids, dry_run,
                                                                       prefix, fence)
                                        : bulk_delete_vanished_blocking(account, folder, uidvalidity, uids, prefix,
                                                                        fence);
                       });
                   }};
}

}  // namespace

// Six commands; the two UID-list cleanups differ only in name, owner, list key and the dry-run
// switch.
std::vector<Command> commands() {
    return {
        Command{"bulk_sync_mails", "sync_bulk::insert", commands::Mode::Async, nullptr,
                {"accountEmail", "mails", "defaultState", "viewFolderPrefix", "expectedDbPath", "incarnation"},
                "BulkSyncResult",
                [](CommandCall& call) -> Result<Json> {
                    const auto account = call.arg<std::string>("accountEmail");
                    const auto mails = call.arg<std::vector<FetchedMailLite>>("mails");
                    const auto state = call.optional_arg<std::string>("defaultState");
                    const auto prefix = call.optional_arg<std::string>("viewFolderPrefix");
                    const auto fence = read_fence(call);
                    return call.work([&]() -> Result<Json> {
                        auto synced = bulk_sync_mails_blocking(account, mails, state, prefix, fence);
                        if (!synced) return Error{synced.error()};
                        // The sync result's JSON goes through ordered_answer, as does the flag
                        // answer below, unlike the bare numbers produced by count_of.
                        return ordered_answer(synced.value().to_json());
                    });
                }},
        Command{"bulk_apply_flag_changes", "sync_bulk::flags", commands::Mode::Async, nullptr,
                {"accountEmail", "folder", "changes", "expectedDbPath", "incarnation"}, "BulkFlagResult",
                [](CommandCall& call) -> Result<Json> {
                    const auto account = call.arg<std::string>("accountEmail");
                    const auto folder = call.arg<std::string>("folder");
                    const auto changes = call.arg<std::vector<FlagChangeLite>>("changes");
                    const auto fence = read_fence(call);
                    return call.work([&]() -> Result<Json> {
                        auto updated = bulk_apply_flag_changes_blocking(account, folder, changes, fence);
                        if (!updated) return Error{updated.error()};
                        // On success the answer is always {"ok": true, "updated": n}, n being rows
                        // written, which can exceed the number of changes when one UID matches
                        // several rows.
                        return ordered_answer(OrderedJson{{"ok", true}, {"updated", updated.value()}});
                    });
                }},
        Command{"bulk_purge_stale_uidvalidity", "sync_bulk::uidvalidity", commands::Mode::Async, nullptr,
                {"accountEmail", "folder", "currentUidvalidity", "viewFolderPrefix", "expectedDbPath", "incarnation"},
                "number",
                [](CommandCall& call) -> Result<Json> {
                    const auto account = call.arg<std::string>("accountEmail");
                    const auto folder = call.arg<std::string>("folder");
                    // The purge names its generation "currentUidvalidity", not "uidvalidity" as
                    // the UID-list cleanups do.
                    const auto current = call.arg<uint32_t>("currentUidvalidity");
                    const auto prefix = call.optional_arg<std::string>("viewFolderPrefix");
                    const auto fence = read_fence(call);
                    return count_of(call, [&] {
                        return bulk_purge_stale_uidvalidity_blocking(account, folder, current, prefix, fence);
                    });
                }},
        uid_list_cleanup("bulk_prune_expunged", "sync_bulk::prune_expunged", "serverUids", true),
        uid_list_cleanup("bulk_delete_vanished", "sync_bulk::vanished", "vanishedUids", false),
        Command{"bulk_dedup_stale_mail_duplicates", "sync_bulk::dedup", commands::Mode::Async, nullptr,
                {"viewFolderPrefix", "confirmedGenerations", "expectedDbPath", "incarnation"}, "number",
                [](CommandCall& call) -> Result<Json> {
                    // The dedup takes no account or folder argument: it runs over every row of the
                    // database.
                    const auto prefix = call.optional_arg<std::string>("viewFolderPrefix");
                    // Absent confirmations become an empty list, so no generation counts as
                    // confirmed and groups whose best rows mix generations are all kept.
                    const auto confirmed = call.optional_arg<std::vector<ConfirmedGeneration>>("confirmedGenerations");
                    const auto fence = read_fence(call);
                    return count_of(call, [&] {
                        return bulk_dedup_stale_mail_duplicates_blocking(
                            prefix, confirmed.value_or(std::vector<ConfirmedGeneration>{}), fence);
                    });
                }},
    };
}

}  // namespace vantrel::sync_bulk
