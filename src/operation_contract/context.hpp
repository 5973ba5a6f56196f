// The operation context: the eight members that name one user operation whose effect lands
// where the caller does not control it. It is read strictly, kept unchanged in receipts and
// results, and written in one canonical compact form, compared byte for byte on replay.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "operation_contract/settlement.hpp"
#include "util/result.hpp"

namespace vantrel::operation_contract {

struct OperationContext {
    std::string intentId;
    std::optional<std::string> schoolId;
    std::optional<std::string> accountId;
    std::string objectId;
    std::string generation;
    std::string ownerId;
    std::string step;
    std::optional<std::string> targetId;

    bool operator==(const OperationContext&) const = default;

    // Typed reading: an object with exactly the eight members (none absent, none unknown,
    // none twice when read from text) or an array of the eight values in field order. No
    // lengths are checked here; `valid_context` judges the JSON value.
    static Result<OperationContext> from_json_value(const Json& value);
    static Result<OperationContext> from_json_text(std::string_view text);

    // The members in field order, nullable ones written as null.
    nlohmann::ordered_json to_ordered_json() const;
    Json to_json_value() const;
    // The canonical form: compact JSON text in field order.
    std::string to_json_text() const;

    // True when this context settles as a completed draft append with `outcome`.
    bool settles_append(EffectOutcome outcome) const;
    // The draft save's check before any APPEND: the context names exactly this draft,
    // account and Drafts folder, and every outcome the save may report settles.
    bool validates_draft(std::string_view draft_id, std::string_view email, std::string_view drafts_folder) const;
};

// Command-argument and record decoding; a refusal throws json_record::ShapeError.
void from_json(const Json& j, OperationContext& context);
void to_json(Json& j, const OperationContext& context);

// Length in UTF-16 code units of UTF-8 text, the unit of the interface's string length.
size_t utf16_length(std::string_view utf8);

// Validity of a JSON value as a context; never fails.
bool valid_context(const Json& value);

}  // namespace vantrel::operation_contract
