// The archive copy of a sent mail: which mailbox of the account it belongs to (the personal
// one or the school subtree under its root), and its APPEND into one folder over an open
// session, with how far the APPEND got when it fails.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "imap/client.hpp"
#include "operation_contract/settlement.hpp"
#include "util/expected.hpp"

namespace vantrel::imap_client {

// Where a sent copy goes: {"role": "school" | "personal", "schoolRoot": "…/"}.
struct SentScope {
    enum class Role { School, Personal };
    Role role = Role::Personal;
    std::string school_root;

    // Whether the root is a server path prefix: two bytes or more, ending in "/", not under
    // the local view prefix "__ECOLE__/".
    bool root_valid() const;
    // The folder's name within the scope, or none when it lies outside or the root is not
    // valid. School: the one level directly under the root; personal: any name not under it.
    std::optional<std::string> leaf(std::string_view folder) const;
};
// Errors as json_record::ShapeError ("unknown variant `x`, expected `school` or `personal`",
// "missing field `schoolRoot`", …).
void from_json(const nlohmann::json& j, SentScope& out);
nlohmann::ordered_json to_json(const SentScope& scope);

// The failure of one archive copy: its text (also its display), the folder it was meant for,
// and how far it got.
struct ArchiveCopyFailure {
    std::string message;
    std::optional<std::string> target;
    operation_contract::EffectOutcome outcome = operation_contract::EffectOutcome::NotAttempted;
};

template <class T>
using ArchiveResult = Expected<T, ArchiveCopyFailure>;

inline Unexpected<ArchiveCopyFailure> archive_failure(std::string message, std::optional<std::string> target,
                                                      operation_contract::EffectOutcome outcome) {
    return Unexpected<ArchiveCopyFailure>{ArchiveCopyFailure{std::move(message), std::move(target), outcome}};
}

namespace sent_archive {

// Every LF without a CR before it and every CR without an LF after it become CR LF.
std::string normalize_crlf(std::string_view bytes);

// The outcome of a failed APPEND: "rejected" when the server refused it (NO, BAD, no
// continuation), "unknown" for everything else (the copy may exist).
operation_contract::EffectOutcome append_failure_outcome(const imap::error::Error& error);

// APPEND of the message (line ends normalised) with the flag \Seen and no date. The folder
// goes quoted (8-bit as a literal; CR, LF and NUL refused). Success: the folder name;
// failure: "APPEND {folder}: {imap error}", the folder as target, the outcome above.
ArchiveResult<std::string> append_archive(imap::Session& session, std::string_view folder, std::string_view message);

}  // namespace sent_archive

}  // namespace vantrel::imap_client
