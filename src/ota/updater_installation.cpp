/*
 * Answers the update screens for this platform: updater_installation reports the fixed download
 * target with no known source, and updater_stage_windows always fails with the Windows-only
 * message.
 */
#include "ota/updater_installation.hpp"

#include "util/text.hpp"

namespace vantrel::updater_installation {

void to_json(nlohmann::json& out, const Installation& i) {
    out = nlohmann::json::object();
    out["download"] = i.download;
    // An unknown source is written as JSON null, so "source" is always present.
    out["source"] = i.source ? nlohmann::json(*i.source) : nlohmann::json();
}

std::optional<std::string> parse_source(std::string_view text) {
    const std::string_view word = text::trim(text);
    // Matching is exact and case-sensitive after trimming. Example: " direct\n" gives "direct",
    // while "Store" gives none.
    if (word == "store" || word == "direct") return std::string(word);
    return std::nullopt;
}

Installation installation_blocking() { return Installation{kDownloadTarget, std::nullopt}; }

std::vector<commands::Command> commands() {
    using commands::CommandCall;
    using commands::Json;
    return {
        commands::Command{"updater_installation", "updater_installation", commands::Mode::Async, nullptr, {},
                          "Installation", [](CommandCall& call) -> Result<Json> {
                              // The constant answer is still produced through call.work.
                              return call.work(installation_blocking);
                          }},
    };
}

}  // namespace vantrel::updater_installation

namespace vantrel::updater_pending {

std::vector<commands::Command> commands() {
    using commands::CommandCall;
    using commands::Json;
    return {
        commands::Command{"updater_stage_windows", "updater_pending", commands::Mode::Async, nullptr, {"rid"},
                          "null", [](CommandCall& call) -> Result<Json> {
                              (void)call.arg<uint32_t>("rid");
                              // The rid argument is read before the refusal, even though its value
                              // is unused.
                              return err(kWindowsOnly);
                          }},
    };
}

}  // namespace vantrel::updater_pending
