/*
 * Implements the two updater commands, which are linked by a Release object kept in the resource
 * table. check reads the manifest from the first configured endpoint, turns it into a Release
 * through release_from_manifest, stores it together with the proxy used and answers its rid.
 * download_and_install looks that rid up, downloads the file under a process-wide lock while
 * sending progress events, and then, on a blocking worker, checks the signature and replaces the
 * running executable. Registering the updater also registers the resources plug-in, so the page
 * can close the rid.
 */
#include "plugins/updater_plugin.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <variant>

#include "bridge/plugin_commands.hpp"
#include "bridge/router.hpp"
#include "config/app_config.hpp"
#include "ota/download.hpp"
#include "ota/updater_proxy.hpp"
#include "ota/verify.hpp"
#include "ota/version.hpp"
#include "runtime/blocking.hpp"
#include "runtime/events.hpp"
#include "spaces/registry.hpp"
#include "util/json_record.hpp"
#include "util/strict_json.hpp"
#include "util/text.hpp"

namespace vantrel::updater_plugin {

namespace fs = std::filesystem;
using commands::CommandCall;
using commands::Json;
using nlohmann::ordered_json;

namespace {

// Fallback timeouts, used only when the caller passes no "timeout" (in milliseconds).
constexpr std::chrono::seconds kCheckTimeout{60};
constexpr std::chrono::minutes kDownloadTimeout{30};
// Progress is told in pieces of at least this size (and once more at the end).
constexpr uint64_t kProgressStep = 256 * 1024;

// Builds on the download client options for the proxy, then sets the agent, the total timeout and
// a body-size cap: 4 MiB for the manifest and kReleaseLimit for the release.
Result<https_client::Options> client(const std::optional<std::string>& proxy, std::optional<uint64_t> timeout_ms,
                                     std::chrono::milliseconds fallback, uint64_t limit) {
    auto options = ota::download::http_client(proxy);
    if (!options) return options;
    options.value().user_agent = kUserAgent;
    options.value().total_timeout = timeout_ms ? std::chrono::milliseconds(*timeout_ms) : fallback;
    options.value().body_limit = limit;
    return options;
}

// A failure marked no_fallback keeps its own message. Any other failure gets the url-bearing
// "error following redirect" or "error sending request" wording, which the update screens match
// on.
std::string request_failure(const updater_proxy::Failure& failure, const std::string& url) {
    if (failure.no_fallback) return failure.error.message;
    if (failure.error.kind == https_client::ErrorKind::Redirect)
        return text::fill("error following redirect for url ({}): {}", {url, failure.error.message});
    return text::fill("error sending request for url ({}): {}", {url, failure.error.message});
}

constexpr const char* kBodyUnreadable = "error decoding response body";

// Absent or null means no value. Any other value that is not a string fails with the key's name in
// the message.
Result<std::optional<std::string>> optional_text(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<std::string>{};
    auto s = json_record::string_value(*it);
    if (!s) return Error{text::fill("`{}` : {}", {key, s.error()})};
    return std::optional<std::string>(std::move(s).value());
}

// Unlike optional_text, a null here is not read as absent: it is passed to string_value.
Result<std::string> required_text(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return err(text::fill("missing field `{}`", {key}));
    auto s = json_record::string_value(*it);
    if (!s) return Error{text::fill("`{}` : {}", {key, s.error()})};
    return s;
}

std::string current_version() { return config::current().version_text; }

Result<Json> check(const std::optional<std::string>& proxy, std::optional<uint64_t> timeout_ms) {
    const auto& endpoints = config::current().updater.endpoints;
    if (endpoints.empty()) return err("aucune adresse de mise à jour dans la config");
    // Only the first endpoint is tried; the others are never consulted.
    const std::string& url = endpoints.front();
    auto options = client(proxy, timeout_ms, kCheckTimeout, 4 * 1024 * 1024);
    if (!options) return Error{options.error()};
    auto sent = updater_proxy::send_get(options.value(), url);
    if (auto* failure = std::get_if<updater_proxy::Failure>(&sent)) return err(request_failure(*failure, url));
    auto& response = std::get<updater_proxy::Response>(sent);
    const uint16_t status = response.head.status;
    // 204 No Content means there is no update, and so does a manifest whose version is not newer;
    // both answer null.
    if (status == 204) return Json();
    if (status < 200 || status > 299)
        return err(text::fill("manifeste de mise à jour indisponible (HTTP {})", {std::to_string(status)}));
    auto body = response.exchange->body();
    if (!std::holds_alternative<std::string>(body)) return err(kBodyUnreadable);
    const std::string current = current_version();
    auto release = release_from_manifest(std::get<std::string>(body), current);
    if (!release) return Error{release.error()};
    if (!release.value()) return Json();
    auto kept = std::make_shared<Release>(std::move(*release.value()));
    kept->proxy = proxy;
    ordered_json answer = ordered_json::object();
    // The placeholder makes "rid" the first key of the ordered object; the real id is written once
    // the release has been stored.
    answer["rid"] = 0;
    answer["version"] = kept->version;
    answer["currentVersion"] = current;
    answer["date"] = kept->date ? ordered_json(*kept->date) : ordered_json();
    answer["body"] = kept->notes ? ordered_json(*kept->notes) : ordered_json();
    answer["rawJson"] = kept->raw;
    answer["rid"] = resources::add(kept);
    // The replace handler substitutes invalid UTF-8 in manifest text instead of throwing while the
    // answer is serialised.
    return bridge::json_text(answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// The payload carries "data" only when some is given, so the "Finished" event has none.
void progress(uint32_t rid, const char* event, std::optional<Json> data) {
    Json payload = {{"rid", rid}, {"event", event}};
    if (data) payload["data"] = std::move(*data);
    events::emit(kProgressEvent, payload);
}

// One installation at a time in this process: two would write the same file beside the
// executable.
std::mutex& install_mutex() {
    static std::mutex m;
    return m;
}

Result<Json> download_and_install(uint32_t rid, std::optional<uint64_t> timeout_ms) {
    auto release = resources::find_as<Release>(rid);
    if (!release) return err(text::fill("ressource {} inconnue", {std::to_string(rid)}));
    // The scheme is checked before the lock is taken and before any network traffic.
    if (!text::starts_with(release->url, "https://")) return err("adresse de la mise à jour non HTTPS, refusée");
    // Held until this function returns, so a second download waits here rather than overlapping
    // the first.
    std::lock_guard serial(install_mutex());
    auto options = client(release->proxy, timeout_ms, kDownloadTimeout, kReleaseLimit);
    if (!options) return Error{options.error()};
    auto sent = updater_proxy::send_get(options.value(), release->url);
    if (auto* failure = std::get_if<updater_proxy::Failure>(&sent)) return err(request_failure(*failure, release->url));
    auto& response = std::get<updater_proxy::Response>(sent);
    const uint16_t status = response.head.status;
    if (status < 200 || status > 299)
        return err(text::fill("téléchargement de la mise à jour : le serveur a répondu {}", {std::to_string(status)}));
    std::optional<uint64_t> announced;
    // Header names are compared exactly with "content-length"; if the header appears more than
    // once, the last value wins.
    for (const auto& [name, value] : response.head.headers)
        if (name == "content-length") announced = text::parse_decimal(value, UINT64_MAX);
    // An announced size over the limit is refused before "Started" is sent.
    if (announced && *announced > kReleaseLimit)
        return err(text::fill("mise à jour hors limite ({} octets)", {std::to_string(*announced)}));
    progress(rid, "Started", Json{{"contentLength", announced ? Json(*announced) : Json()}});

    // arrived counts the bytes received and told counts the bytes already reported, both capped at
    // the limit. For example, 100 KiB chunks emit nothing at 100 KiB and 200 KiB, then "Progress"
    // 307200 at 300 KiB. If 50 KiB more arrive, the final tell(true) emits 51200. The chunkLength
    // values therefore add up to the bytes received, up to kReleaseLimit.
    uint64_t arrived = 0, told = 0;
    auto tell = [&](bool last) {
        const uint64_t counted = std::min(arrived, kReleaseLimit);
        if (counted > told && (last || counted - told >= kProgressStep)) {
            progress(rid, "Progress", Json{{"chunkLength", counted - told}});
            told = counted;
        }
    };
    auto body = response.exchange->body(nullptr, [&](size_t n) {
        arrived += n;
        tell(false);
    });
    // The size is checked again after reading, because the body may carry no Content-Length or
    // more bytes than it announced.
    if (arrived > kReleaseLimit) return err("mise à jour hors limite");
    if (!std::holds_alternative<std::string>(body)) return err(kBodyUnreadable);
    tell(true);
    progress(rid, "Finished", std::nullopt);
    const std::string bytes = std::get<std::string>(std::move(body));

    // The signature is checked before the target is resolved or anything is written, so an
    // unverified body never reaches the disk.
    return blocking::run("updater_install", [&]() -> Result<Json> {
        auto key = ota::verify::updater_pubkey();
        if (!key) return Error{key.error()};
        if (auto checked = ota::verify::verify(bytes, release->signature, key.value()); !checked)
            return Error{checked.error()};
        auto target = running_executable();
        if (!target) return Error{target.error()};
        if (auto installed = install_executable(bytes, target.value()); !installed) return Error{installed.error()};
        // Announces on stderr that the program was installed and is waiting for a restart; the new
        // executable takes effect only when the process is started again.
        std::fprintf(stderr, "%s\n", text::fill("[ota] programme v{} installé, en attente de redémarrage", {release->version}).c_str());
        return Json();
    });
}

}  // namespace

// Fields are checked in a fixed order: version, notes, pub_date, platforms, the platform entry,
// url and signature. The first failure decides the message. A missing platform entry is reported
// without the "illisible" prefix. The version is parsed only after url and signature have been
// read.
Result<std::optional<Release>> release_from_manifest(std::string_view body, std::string_view current) {
    auto fail = [](const std::string& why) { return err("manifeste de mise à jour illisible: " + why); };
    auto strict = json_record::parse_strict(body);
    if (!strict) return fail(strict.error());
    const Json& v = strict.value();
    if (!v.is_object()) return fail(json_record::invalid_type(v, "struct RemoteRelease"));
    Release release;
    auto version = required_text(v, "version");
    if (!version) return fail(version.error());
    release.version = std::move(version).value();
    auto notes = optional_text(v, "notes");
    if (!notes) return fail(notes.error());
    release.notes = std::move(notes).value();
    auto date = optional_text(v, "pub_date");
    if (!date) return fail(date.error());
    release.date = std::move(date).value();
    auto platforms = v.find("platforms");
    if (platforms == v.end()) return fail("missing field `platforms`");
    if (!platforms->is_object()) return fail(json_record::invalid_type(*platforms, "a map"));
    auto entry = platforms->find(kPlatform);
    if (entry == platforms->end()) return err(text::fill("aucune publication pour {}", {kPlatform}));
    if (!entry->is_object()) return fail(json_record::invalid_type(*entry, "struct ReleaseManifestPlatform"));
    auto url = required_text(*entry, "url");
    if (!url) return fail(url.error());
    release.url = std::move(url).value();
    auto signature = required_text(*entry, "signature");
    if (!signature) return fail(signature.error());
    release.signature = std::move(signature).value();
    if (!ota::parse_version(release.version)) return fail("version illisible : " + release.version);
    // When the running version is already at least the offered one, for example current 2.0.0
    // against a manifest of 2.0.0, there is nothing to offer.
    if (ota::version_at_least(current, release.version)) return std::optional<Release>{};
    // The body is parsed again into ordered_json, which keeps the manifest's key order for
    // rawJson.
    auto raw = strict_json::parse_bounded<ordered_json>(body);
    if (!raw) return fail(raw.error());
    release.raw = std::move(raw).value();
    return std::optional<Release>(std::move(release));
}

// On failure, the message names the target's parent folder, which is where the new file is
// written.
Result<Unit> install_executable(std::string_view bytes, const fs::path& target) {
    auto written = spaces::write_atomic(target, bytes, 0755);
    if (!written)
        return err(text::fill("installation de la mise à jour impossible dans {} : {}",
                              {target.parent_path().string(), written.error()}));
    return Unit{};
}

Result<fs::path> running_executable() {
    std::error_code ec;
    // On Linux, /proc/self/exe is a link to the file of the running program.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return err("programme en cours introuvable : " + ec.message());
    // Once replaced, the running file is named "… (deleted)"; the path is the program's.
    const std::string shown = exe.string();
    constexpr std::string_view kDeleted = " (deleted)";
    // The suffix is stripped only when no file with that exact name exists. For example,
    // "/opt/x/app (deleted)" becomes "/opt/x/app", while a real file whose name ends in "
    // (deleted)" is kept.
    if (text::ends_with(shown, kDeleted) && !fs::exists(exe, ec))
        exe = shown.substr(0, shown.size() - kDeleted.size());
    return exe;
}

void register_updater_plugin() {
    plugin_commands::register_plugin(
        "updater",
        {
            {"check", commands::Mode::Async,
             [](CommandCall& call) -> Result<Json> {
                 return check(call.optional_arg<std::string>("proxy"), call.optional_arg<uint64_t>("timeout"));
             }},
            {"download_and_install", commands::Mode::Async,
             [](CommandCall& call) -> Result<Json> {
                 const uint32_t rid = call.arg<uint32_t>("rid");
                 return download_and_install(rid, call.optional_arg<uint64_t>("timeout"));
             }},
        });
    // Registered here so that the rid returned by check can be closed.
    resources::register_resources_plugin();
}

}  // namespace vantrel::updater_plugin
