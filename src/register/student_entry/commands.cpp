/*
 * Exposes the student-register writer as two asynchronous bridge commands that differ only in the
 * set of operation kinds they accept. Each call reads its expected database path and its write
 * request, runs the writer inside the call's work, and answers the stored receipt as compact JSON
 * text.
 */
#include "register/student_entry/commands.hpp"

#include "bridge/router.hpp"
#include "register/student_entry/writer.hpp"
#include "runtime/paths.hpp"
#include "util/json_record.hpp"

namespace vantrel::student_entry {

namespace {

using commands::Command;
using commands::CommandCall;
using commands::Json;

// The receipt is answered as it is stored: its members keep their order.
Result<Json> write(std::string_view expected_db_path, const operation_contract::WriteRequest& request,
                   std::span<const std::string_view> kinds) {
    auto app_data = paths::app_data();
    if (!app_data) return Error{app_data.error()};
    auto config_dir = paths::base_dir("$APPCONFIG");
    // A configuration directory that cannot be resolved is reported as a change of database scope,
    // not as a path error.
    if (!config_dir) return err("database_scope_changed");
    auto receipt = execute_in(app_data.value(), *config_dir, expected_db_path, request, kinds);
    if (!receipt) return Error{receipt.error()};
    auto text = json_record::compact_text(receipt.value());
    if (!text) return Error{text.error()};
    return bridge::json_text(text.value());
}

// The span is captured by the handler, so the array it views must outlive every call.
Command row(std::string_view name, std::span<const std::string_view> kinds) {
    return Command{name, "student_entry", commands::Mode::Async, nullptr, {"expectedDbPath", "request"},
                   "StudentEntryReceipt", [kinds](CommandCall& call) -> Result<Json> {
                       auto expected = call.arg<std::string>("expectedDbPath");
                       auto request = call.arg<operation_contract::WriteRequest>("request");
                       return call.work([&] { return write(expected, request, kinds); });
                   }};
}

}  // namespace

std::vector<Command> commands() {
    return {row("student_entry_write_atomic", kEntryKinds), row("student_roster_write_atomic", kRosterKinds)};
}

}  // namespace vantrel::student_entry
