#include "spaces/space_summary.hpp"

#include <sys/stat.h>

#include "spaces/registry.hpp"
#include "util/unicode.hpp"
#include "util/text.hpp"

namespace vantrel::spaces {

namespace {
bool database_exists(const std::filesystem::path& db) {
    struct stat st;
    return ::stat(db.c_str(), &st) == 0;
}
}  // namespace

SchoolMeta school_meta_in(const std::filesystem::path& folder, Reading reading) {
    const auto path = folder / kDatabaseFile;
    if (!database_exists(path)) return {std::nullopt, false};
    auto db = ReadOnlyDb::open(path, reading);
    if (!db) return {std::nullopt, std::nullopt};
    SchoolMeta meta;
    if (auto name = db->setting("school_name"); name.kind == SettingValue::Kind::Text) {
        auto trimmed = text::trim(name.text);
        if (!trimmed.empty()) meta.school_name = std::string(trimmed);
    }
    auto done = db->setting("first_run_completed");
    if (done.kind == SettingValue::Kind::Text) meta.configured = text::trim(done.text) == "1";
    else if (done.kind == SettingValue::Kind::Missing) meta.configured = false;
    return meta;
}

uint64_t db_size(const std::filesystem::path& folder) {
    struct stat st;
    if (::stat((folder / kDatabaseFile).c_str(), &st) != 0) return 0;
    return static_cast<uint64_t>(st.st_size);
}

std::optional<std::vector<std::string>> account_emails_in(const std::filesystem::path& folder) {
    const auto path = folder / kDatabaseFile;
    if (!database_exists(path)) return std::nullopt;
    auto db = ReadOnlyDb::open(path, Reading::Snapshot);
    if (!db) return std::nullopt;
    std::vector<std::string> out;
    for (const char* key : {"account_email", "school_account_email"}) {
        auto v = db->setting(key);
        if (v.kind != SettingValue::Kind::Text) continue;
        auto email = unicode::address_key(v.text);
        if (!email.empty()) out.push_back(std::move(email));
    }
    return out;
}

}  // namespace vantrel::spaces
