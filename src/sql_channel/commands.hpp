// The bodies of the SQL channel's four commands. Each takes the command's JSON arguments and
// answers a JSON value, already written as JSON text, or the channel's error text.
//
//   load    {db}                                   → db, unchanged
//   execute {db, query, values}                    → [rows affected, last insert id]
//   select  {db, query, values, diagnostics?}      → [rows...] or {rows, diagnostic}
//   close   {db?}                                  → true
//   transaction {db, statements: [{query, values, skippable?}]}
//                                                  → per statement [rows affected, last insert id],
//                                                    or the error text of a skipped one
//   begin   {db, idleTimeoutMs?}                   → handle of a transaction held across calls
//   steps   {transaction, seq?, statements}        → as "transaction", in the held one, in turn `seq`
//   commit | rollback {transaction}                → true
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sql_channel/registry.hpp"
#include "util/result.hpp"

namespace vantrel::sql_channel {

using OJson = nlohmann::ordered_json;
using JsonText = std::string;

Result<JsonText> load(DbInstances& registry, const OJson& args);
Result<JsonText> execute(DbInstances& registry, const OJson& args);
Result<JsonText> select(DbInstances& registry, const OJson& args);
Result<JsonText> close(DbInstances& registry, const OJson& args);
// The statements' texts and values are moved out of `args`.
Result<JsonText> transaction(DbInstances& registry, OJson& args);
Result<JsonText> begin(DbInstances& registry, const OJson& args);
Result<JsonText> steps(DbInstances& registry, OJson& args);
// "steps" on statements already read (see steps_reader.hpp).
Result<JsonText> held_steps(DbInstances& registry, uint64_t transaction, const std::vector<TransactionStep>& steps,
                            std::optional<uint64_t> seq);

// The command of that exact name ("load", "execute", "select", "close", "transaction", "begin", "steps",
// "commit", "rollback"); nothing for any
// other name. `args` is taken whole: a transaction's statements are moved out of it.
std::optional<Result<JsonText>> run_command(DbInstances& registry, std::string_view name, OJson args);

// Closes every pool of the registry, waiting for the statements that use them.
void close_every_pool(DbInstances& registry);

}  // namespace vantrel::sql_channel
