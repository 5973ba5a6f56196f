// The "opts" argument of the mail reading commands: an object with camelCase keys (unknown keys
// ignored) or an array of the values in declaration order. Shape errors are thrown as
// json_record::ShapeError ("missing field `uid`", "invalid type: …").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vantrel::imap_client {

class OptionsReader {
public:
    // `fields`: the keys in declaration order; an array must hold between `min_length` and
    // all of them.
    OptionsReader(const nlohmann::json& value, std::string_view record, std::vector<const char*> fields,
                  size_t min_length);

    std::string text(const char* key) const;
    std::vector<std::string> texts(const char* key) const;
    uint32_t u32(const char* key) const;
    // Absent or null: nothing.
    std::optional<uint32_t> optional_u32(const char* key) const;

private:
    const nlohmann::json* find(const char* key) const;
    const nlohmann::json& required(const char* key) const;

    const nlohmann::json& value_;
    std::vector<const char*> fields_;
};

}  // namespace vantrel::imap_client
