/*
 * Runs the interface update. check_and_install fetches and strictly reads the manifest and skips
 * versions not newer than the served one or that need a newer engine. It then downloads the HTTPS
 * archive within kDownloadLimit and passes it to install_blocking on the serialized blocking pool.
 * install_blocking checks the signature before writing anything, unpacks into ui/staging through
 * extract_into under a declared-size budget, checks the staged bundle, renames it into the
 * version's bundle folder and records it as the trial with zero boots. Staging is removed when
 * extraction or the usability check fails.
 */
#include "ota/download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "config/app_config.hpp"
#include "config/build_settings.hpp"
#include "formats/zip_archive.hpp"
#include "http/status.hpp"
#include "ota/bundle.hpp"
#include "ota/state.hpp"
#include "ota/updater_proxy.hpp"
#include "ota/verify.hpp"
#include "ota/version.hpp"
#include "runtime/blocking.hpp"
#include "runtime/paths.hpp"
#include "util/json_record.hpp"
#include "util/text.hpp"

namespace vantrel::ota::download {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The answer when nothing is installed: not urgent, not ready, no version.
OtaCheck nothing_to_do() { return OtaCheck{false, false, std::nullopt}; }

// Requires a JSON object with string fields version, min_engine, url and signature. urgent is
// optional and defaults to false, but it must be a boolean when present. Fields are checked in
// that order, so the first missing or mistyped one is the error returned.
Result<WebManifest> read_manifest(std::string_view body) {
    auto parsed = json_record::parse_strict(body);
    if (!parsed) return Error{parsed.error()};
    const json& v = parsed.value();
    if (!v.is_object()) return err(json_record::invalid_type(v, "struct WebManifest"));
    WebManifest m;
    auto text_field = [&v](const char* key, std::string& out) -> Result<Unit> {
        auto it = v.find(key);
        if (it == v.end()) return err(text::fill("missing field `{}`", {key}));
        auto s = json_record::string_value(*it);
        if (!s) return Error{s.error()};
        out = std::move(s).value();
        return Unit{};
    };
    if (auto r = text_field("version", m.version); !r) return Error{r.error()};
    if (auto it = v.find("urgent"); it != v.end()) {
        if (!it->is_boolean()) return err(json_record::invalid_type(*it, "a boolean"));
        m.urgent = it->get<bool>();
    }
    if (auto r = text_field("min_engine", m.min_engine); !r) return Error{r.error()};
    if (auto r = text_field("url", m.url); !r) return Error{r.error()};
    if (auto r = text_field("signature", m.signature); !r) return Error{r.error()};
    return m;
}

// The configured version text; it is compared with min_engine and used as the interface version
// when no disk bundle is served.
std::string engine_version() { return config::current().version_text; }

// Errors are ignored, since the folder is often absent.
void remove_quietly(const fs::path& dir) {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
}

Result<Unit> write_whole(const fs::path& path, std::string_view content) {
    // O_NOFOLLOW refuses a symbolic link as the final component, and O_TRUNC replaces an existing
    // file; new files get mode 0644 before the umask.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return err(text::os_error(errno));
    size_t done = 0;
    while (done < content.size()) {
        const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        // A write interrupted by a signal is retried, and short writes loop until every byte is
        // out.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // errno is saved before close, which may overwrite it.
            const int e = errno;
            ::close(fd);
            return err(text::os_error(e));
        }
        done += static_cast<size_t>(n);
    }
    // A failing close is an error too, because a delayed write error can surface there.
    if (::close(fd) != 0) return err(text::os_error(errno));
    return Unit{};
}

// The Content-Length of a head, when it is a decimal number.
std::optional<uint64_t> declared_length(const https_client::Head& head) {
    // The name is matched exactly in lower case; the first such header decides, and a value that
    // is not decimal gives nothing.
    for (const auto& [name, value] : head.headers)
        if (name == "content-length") return text::parse_decimal(value, UINT64_MAX);
    return std::nullopt;
}

}  // namespace

// Keys go out in the order urgent, ready, version, with null for an absent version.
void to_json(nlohmann::ordered_json& out, const OtaCheck& c) {
    out = nlohmann::ordered_json::object();
    out["urgent"] = c.urgent;
    out["ready"] = c.ready;
    out["version"] = c.version ? nlohmann::ordered_json(*c.version) : nlohmann::ordered_json();
}

// A given proxy must parse as a URL with one of the six listed schemes and a non-empty host;
// otherwise no options are returned.
Result<https_client::Options> http_client(const std::optional<std::string>& proxy) {
    https_client::Options options;
    options.total_timeout = std::chrono::seconds(60);
    options.user_agent = kUserAgent;
    options.redirects = https_client::Redirects::Default;
    // The client caps bodies itself; check_and_install also checks the declared and received
    // sizes.
    options.body_limit = kDownloadLimit;
    if (proxy) {
        auto url = http::parse_url(*proxy);
        static const char* kSchemes[] = {"http", "https", "socks4", "socks4a", "socks5", "socks5h"};
        const bool known = url && std::any_of(std::begin(kSchemes), std::end(kSchemes),
                                              [&](const char* s) { return url.value().scheme == s; });
        if (!known || !url.value().host || url.value().host->empty()) return err("proxy HTTP invalide");
        options.proxy = *proxy;
    }
    return options;
}

std::string manifest_url() { return std::string(config::settings::kUpdateOrigin) + kManifestPath; }

Result<std::optional<WebManifest>> manifest_from_response(uint16_t status, std::string_view body) {
    // Any 2xx body must be a manifest. 404 and 410 mean nothing is published, which
    // check_and_install treats as nothing to do; 500, for example, gives an error naming 500.
    if (status >= 200 && status <= 299) {
        auto manifest = read_manifest(body);
        if (!manifest) return err("manifeste illisible: " + manifest.error());
        return std::optional<WebManifest>(std::move(manifest).value());
    }
    if (status == 404 || status == 410) return std::optional<WebManifest>{};
    return err(text::fill("manifeste indisponible (HTTP {})", {std::to_string(status)}));
}

Result<std::optional<WebManifest>> fetch_manifest() {
    auto response = updater_proxy::get(http_client, manifest_url());
    if (!response) return err("manifeste injoignable: " + response.error());
    // The body is a variant holding either a client error or the text.
    auto body = response.value().exchange->body();
    if (auto* e = std::get_if<https_client::ClientError>(&body)) return err("lecture du manifeste: " + e->message);
    return manifest_from_response(response.value().head.status, std::get<std::string>(body));
}

// With no disk bundle served, the engine version is what the manifest version is compared with.
std::string current_ui_version() { return served_version().value_or(engine_version()); }

Result<Unit> extract_into(std::string_view archive, const fs::path& destination) {
    auto opened = zip_archive::MemoryArchive::open(archive);
    if (!opened) return err("archive illisible: " + opened.error());
    const auto& zip = *opened.value();
    // total sums the declared sizes of file entries, not the bytes actually read.
    uint64_t total = 0;
    for (uint64_t i = 0; i < zip.count(); ++i) {
        auto entry = zip.entry(i);
        if (!entry) return err(text::fill("entrée {} illisible: {}", {std::to_string(i), entry.error()}));
        const std::string& name = entry.value().name;
        // enclosed_name refuses names that would leave destination; an empty result stands for
        // destination itself.
        auto enclosed = zip_archive::enclosed_name(name);
        if (!enclosed) return err("chemin d'archive refusé: " + name);
        const fs::path out = enclosed->empty() ? destination : destination / *enclosed;
        std::error_code ec;
        // A name ending in '/' or '\' is a directory entry: it is created, and its size does not
        // count toward total.
        if (!name.empty() && (name.back() == '/' || name.back() == '\\')) {
            fs::create_directories(out, ec);
            if (ec) return err(text::fill("mkdir {}: {}", {out.string(), ec.message()}));
            continue;
        }
        const uint64_t declared = entry.value().declared_size;
        // Written as a subtraction so the sum cannot overflow, since total never exceeds the
        // limit; with 250 MiB used, an entry declaring 60 MiB is refused.
        if (declared > kUnpackedLimit - total) return err("archive décompressée hors limite");
        total += declared;
        // Parent folders are created here because an entry's directory entry may be absent or come
        // later.
        fs::create_directories(out.parent_path(), ec);
        if (ec) return err(text::fill("mkdir {}: {}", {out.parent_path().string(), ec.message()}));
        auto content = zip.read(i);
        if (!content) return err(text::fill("lecture {}: {}", {out.string(), content.error()}));
        if (auto written = write_whole(out, content.value()); !written)
            return err(text::fill("écriture {}: {}", {out.string(), written.error()}));
    }
    return Unit{};
}

Result<OtaCheck> install_blocking(std::string_view archive, const WebManifest& manifest) {
    auto key = verify::updater_pubkey();
    if (!key) return Error{key.error()};
    // The signature covers the archive bytes and is checked before anything touches the disk.
    if (auto checked = verify::verify(archive, manifest.signature, key.value()); !checked) return Error{checked.error()};
    auto app_data = paths::app_data();
    if (!app_data) return Error{app_data.error()};
    const fs::path ui = app_data.value() / "ui";
    const fs::path staging = ui / "staging";
    // A staging folder left over from an earlier attempt is cleared first.
    remove_quietly(staging);
    std::error_code ec;
    fs::create_directories(staging, ec);
    if (ec) return err("create staging: " + ec.message());
    if (auto extracted = extract_into(archive, staging); !extracted) {
        remove_quietly(staging);
        return Error{extracted.error()};
    }
    if (!bundle_is_usable(staging)) {
        remove_quietly(staging);
        return err("bundle incomplet ou manifeste invalide, refusé");
    }
    auto final_dir = bundle_dir(manifest.version);
    if (!final_dir) return Error{final_dir.error()};
    fs::create_directories(final_dir.value().parent_path(), ec);
    if (ec) return err("create bundles dir: " + ec.message());
    // A folder already present for this version is removed, then staging is renamed onto its path.
    remove_quietly(final_dir.value());
    fs::rename(staging, final_dir.value(), ec);
    if (ec) return err("pose du bundle: " + ec.message());
    // The trial is recorded only after the bundle is in place; the other fields of the state read
    // from disk are kept.
    OtaState state = read_state();
    state.trial = manifest.version;
    state.trial_boots = 0;
    if (auto written = write_state(state); !written) return Error{written.error()};
    std::fprintf(stderr, "%s", text::fill("[ota] interface v{} posée, en attente de redémarrage\n", {manifest.version}).c_str());
    // ready is true because the bundle waits for the next start.
    return OtaCheck{manifest.urgent, true, manifest.version};
}

Result<OtaCheck> check_and_install() {
    auto fetched = fetch_manifest();
    if (!fetched) return Error{fetched.error()};
    if (!fetched.value()) return nothing_to_do();
    const WebManifest& manifest = *fetched.value();

    // Nothing is done when the served version is already at least the published one.
    if (version_at_least(current_ui_version(), manifest.version)) return nothing_to_do();
    const std::string engine = engine_version();
    if (!version_at_least(engine, manifest.min_engine)) {
        std::fprintf(stderr, "%s",
                     text::fill("[ota] interface v{} ignorée : exige un moteur ≥ {}, celui-ci est {}\n",
                                {manifest.version, manifest.min_engine, engine})
                         .c_str());
        return nothing_to_do();
    }
    // The HTTPS requirement is checked only after the version tests, so an old manifest, or one
    // needing a newer engine, never fails on it.
    if (!text::starts_with(manifest.url, "https://")) return err("URL de bundle non HTTPS, refusée");

    // If this version is already the recorded trial and its index.html is on disk, it is reported
    // ready without a new download; a stat error counts as absent.
    if (const OtaState state = read_state(); state.trial && *state.trial == manifest.version) {
        auto dir = bundle_dir(manifest.version);
        if (!dir) return Error{dir.error()};
        std::error_code ec;
        if (fs::is_regular_file(dir.value() / "index.html", ec)) return OtaCheck{manifest.urgent, true, manifest.version};
    }

    auto response = updater_proxy::get(http_client, manifest.url);
    if (!response) return err("téléchargement: " + response.error());
    const uint16_t status = response.value().head.status;
    // A non-2xx status gives an error with the code and reason phrase; 429 and 503 also say that
    // the next check will retry.
    if (status < 200 || status > 299) {
        const std::string_view phrase = http::reason_phrase(status);
        const std::string shown = std::to_string(status) + (phrase.empty() ? "" : " " + std::string(phrase));
        const char* later = status == 429 || status == 503 ? " — refus temporaire, la prochaine vérification réessaiera" : "";
        return err(text::fill("{}: le serveur a répondu {}{}", {"téléchargement du bundle", shown, later}));
    }
    // A declared length above the limit is refused before the body is read.
    if (auto length = declared_length(response.value().head); length && *length > kDownloadLimit)
        return err(text::fill("archive hors limite ({} octets)", {std::to_string(*length)}));
    uint64_t arrived = 0;
    // The progress callback counts received bytes, so a client error after more than
    // kDownloadLimit bytes is reported as an oversized archive.
    auto body = response.value().exchange->body(nullptr, [&arrived](size_t n) { arrived += n; });
    if (auto* e = std::get_if<https_client::ClientError>(&body)) {
        if (arrived > kDownloadLimit) return err("archive hors limite");
        return err("lecture du bundle: " + e->message);
    }
    std::string archive = std::get<std::string>(std::move(body));
    // The size actually received is checked against the limit as well.
    if (archive.size() > kDownloadLimit) return err("archive hors limite");

    // Only the installation runs on the blocking pool, serialized under STATE_OPERATION_LOCK;
    // archive and manifest are captured by reference, so they must outlive that call.
    return blocking::run_serialized("ota_check", STATE_OPERATION_LOCK,
                                    [&]() { return install_blocking(archive, manifest); });
}

}  // namespace vantrel::ota::download
