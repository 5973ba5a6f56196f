// Envelopes of messages (header section, flags, size, dates; never a body) as FetchedMail
// records for the local mail store: of several folders since a date, of one folder from a
// UID, and of a UID window checked against the UIDVALIDITY the caller expects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/commands.hpp"
#include "imap/client.hpp"
#include "util/expected.hpp"
#include "util/result.hpp"

namespace vantrel::imap_client::envelopes {

inline constexpr const char* kFetchQuery = "(UID FLAGS RFC822.SIZE INTERNALDATE ENVELOPE BODY.PEEK[HEADER])";
inline constexpr uint32_t kDefaultLimitPerFolder = 5000;

struct FetchEnvelopesOptions {
    std::string email;
    std::string password;
    std::vector<std::string> folders;
    std::string sinceYmd;
    std::optional<uint32_t> limitPerFolder;
};
void from_json(const nlohmann::json& j, FetchEnvelopesOptions& out);

struct FetchEnvelopesUidFromOptions {
    std::string email;
    std::string password;
    std::string folder;
    uint32_t fromUid = 0;
};
void from_json(const nlohmann::json& j, FetchEnvelopesUidFromOptions& out);

struct FetchEnvelopesUidWindowOptions {
    std::string email;
    std::string password;
    std::string folder;
    uint32_t fromUid = 0;
    uint32_t toUid = 0;
    uint32_t uidvalidity = 0;
};
void from_json(const nlohmann::json& j, FetchEnvelopesUidWindowOptions& out);

struct FetchedMail {
    uint32_t uid = 0;
    uint32_t uidvalidity = 0;
    std::optional<std::string> message_id;
    std::string folder;
    std::optional<std::string> from_name;
    std::optional<std::string> from_email;
    std::string to_json;
    std::string cc_json;
    std::optional<std::string> subject;
    std::string received_at;
    std::optional<std::string> sender_date_after_receipt;
    std::string headers_json;
    bool is_unread = true;
    bool flagged = false;
    uint32_t size_bytes = 0;
};
nlohmann::ordered_json to_json(const FetchedMail& mail);

struct FolderFailure {
    std::string folder;
    std::string phase;  // "select", "input", "search", "fetch"
    std::string kind;
};

struct FetchResult {
    bool ok = false;
    std::vector<FetchedMail> mails;
    std::optional<std::string> error;
    std::vector<std::string> failed_folders;
    std::vector<FolderFailure> folder_failures;
};
nlohmann::ordered_json to_json(const FetchResult& result);
// to_json(result) as compact text (invalid UTF-8 replaced), written one record at a time so
// that no tree of the whole answer is built.
std::string to_json_text(const FetchResult& result);

struct FolderFetchError {
    std::string detail;
    std::string phase;
    std::string kind;
    // From a phase and an IMAP error: its display text and its failure kind.
    static FolderFetchError command(std::string phase, imap::error::Error error);
};

FetchResult imap_fetch_envelopes_blocking(FetchEnvelopesOptions opts);
FetchResult imap_fetch_envelopes_uid_from_blocking(FetchEnvelopesUidFromOptions opts);
FetchResult imap_fetch_envelopes_uid_window_blocking(FetchEnvelopesUidWindowOptions opts);

Expected<std::vector<FetchedMail>, FolderFetchError> fetch_folder_diagnosed(imap::Session& session,
                                                                            std::string_view folder,
                                                                            std::string_view since_ymd,
                                                                            uint32_t limit);
Result<std::vector<FetchedMail>> fetch_envelopes_uid_window_in(imap::Session& session, std::string_view folder,
                                                              uint32_t from_uid, uint32_t to_uid, uint32_t uidvalidity);
std::optional<FetchedMail> map_fetched_message(const imap::Fetch& fetch, std::string_view folder, uint32_t uidvalidity);

// The three envelope commands.
std::vector<commands::Command> commands();

}  // namespace vantrel::imap_client::envelopes
