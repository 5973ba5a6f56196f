// The records the mail store exchanges with the interface, and the one reader of their fields.
//
// Requests are read strictly where it matters: a value of the wrong JSON type, a number out of
// range or a missing required member fails the whole call (the command layer turns the
// ShapeError into "invalid args `{}` for command `{}`: {}"). Members a record does not list are
// ignored: the interface hands on the records of the envelope commands as they are.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/json_record.hpp"

namespace vantrel::sync_bulk {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The members of one record given as an object, or, when `array_form` is allowed, as an array
// of exactly its fields in declaration order. Every accessor throws json_record::ShapeError.
class RecordReader {
public:
    RecordReader(const Json& value, std::string_view record, std::initializer_list<std::string_view> fields,
                 bool array_form);

    // The member, or nothing when it is absent (a null member is returned as null).
    const Json* member(std::string_view key) const;

    std::string text(std::string_view key) const;
    std::optional<std::string> nullable_text(std::string_view key) const;
    // Absent: `fallback`; present, it must be a text.
    std::string text_or(std::string_view key, std::string_view fallback) const;
    bool boolean(std::string_view key) const;
    uint32_t u32(std::string_view key) const;
    std::optional<uint32_t> nullable_u32(std::string_view key) const;
    int64_t i64(std::string_view key) const;
    std::optional<int64_t> nullable_i64(std::string_view key) const;

private:
    const Json& required(std::string_view key) const;
    const Json& value_;
    std::vector<std::string_view> fields_;
    bool positional_ = false;
};

// A value read as the unsigned 32-bit number of an IMAP UID or UIDVALIDITY. Throws ShapeError.
uint32_t read_u32(const Json& value);
// A value read as a signed 64-bit integer. Throws ShapeError.
int64_t read_i64(const Json& value);

// One envelope handed to bulk_sync_mails.
struct FetchedMailLite {
    uint32_t uid = 0;
    uint32_t uidvalidity = 0;
    std::optional<std::string> message_id;
    std::string folder;  // server path
    std::optional<std::string> from_name;
    std::optional<std::string> from_email;
    std::string to_json;
    std::string cc_json;
    std::optional<std::string> subject;
    std::string received_at;
    std::optional<std::string> sender_date_after_receipt;
    std::string headers_json;
    bool is_unread = false;
    bool flagged = false;
};
void from_json(const Json& j, FetchedMailLite& mail);

// The server's current marks of one message, as bulk_apply_flag_changes takes them.
struct FlagChangeLite {
    uint32_t uid = 0;
    bool is_unread = false;
    bool flagged = false;
};
void from_json(const Json& j, FlagChangeLite& change);

// A folder whose current UIDVALIDITY the server has just confirmed.
struct ConfirmedGeneration {
    std::string account_email;
    std::string mailbox;
    uint32_t uidvalidity = 0;
};
void from_json(const Json& j, ConfirmedGeneration& generation);

// The UIDs of one server folder in a batch.
struct FolderUidSet {
    uint32_t uidvalidity = 0;  // of the folder's first envelope in the batch
    std::vector<std::string> uids;
};

struct BulkSyncResult {
    uint64_t flags_updated = 0;
    uint64_t new_count = 0;
    std::vector<std::string> new_mail_keys;
    // Server folders in the order they first appear in the batch.
    std::vector<std::pair<std::string, FolderUidSet>> fetched_uids_by_folder;

    OrderedJson to_json() const;
};

// An answer with its declared member order, as the command layer hands it to the page.
Json ordered_answer(const OrderedJson& record);

}  // namespace vantrel::sync_bulk
