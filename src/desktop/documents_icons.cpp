/*
 * Registers three async icon commands, none of which produces an image. The single-file icon and
 * thumbnail commands fail with fixed texts, and the batch command answers an empty array. Each
 * command still reads its arguments on the calling side before its work is queued.
 */
#include "desktop/documents_icons.hpp"

#include <nlohmann/json.hpp>

#include "bridge/commands.hpp"

namespace vantrel::documents_icons {

void from_json(const nlohmann::json& j, IconRequest& r) {
    auto fields = commands::read_text_record(j, "IconRequest", {"key", "path"});
    r.key = std::move(fields[0]);
    r.path = std::move(fields[1]);
}

// Serialized as an object with the fields key and b64.
void to_json(nlohmann::json& j, const IconResult& r) { j = nlohmann::json{{"key", r.key}, {"b64", r.b64}}; }

// Both the requests and the size are discarded, so every batch yields an empty array.
std::vector<IconResult> documents_file_icons_blocking(std::vector<IconRequest> requests, uint32_t) {
    requests.clear();
    return {};
}

std::vector<commands::Command> commands() {
    using commands::Command;
    using commands::CommandCall;
    using commands::Json;
    // One factory serves both single-file commands; each returned handler captures its own text.
    auto declined = [](const char* text) {
        return [text](CommandCall& call) -> Result<Json> {
            call.arg<std::string>("path");
            call.arg<uint32_t>("size");
            return call.work([text]() -> Result<Json> { return err(text); });
        };
    };
    return {
        Command{"documents_file_icon", "documents_icons", commands::Mode::Async, nullptr, {"path", "size"}, "base64 PNG",
                declined(kIconsUnsupported)},
        Command{"documents_thumbnail", "documents_icons", commands::Mode::Async, nullptr, {"path", "size"}, "base64 PNG",
                declined(kThumbnailsUnsupported)},
        Command{"documents_file_icons", "documents_icons", commands::Mode::Async, nullptr, {"reqs", "size"},
                "IconResult[]",
                [](CommandCall& call) -> Result<Json> {
                    auto reqs = call.arg<std::vector<IconRequest>>("reqs");
                    auto size = call.arg<uint32_t>("size");
                    return call.work([reqs = std::move(reqs), size]() mutable {
                        return Json(documents_file_icons_blocking(std::move(reqs), size));
                    });
                }},
    };
}

}  // namespace vantrel::documents_icons
