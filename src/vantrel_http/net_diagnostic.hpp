// The network diagnostic: what the native side sees of the machine's network — system and
// architecture, the proxy variables reduced to host, port and whether credentials were present,
// and one control call to the product site. Built fresh on every call; no state, no file.
// No user name, password, path, query or raw variable text ever leaves this module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/commands.hpp"

namespace vantrel::net_diagnostic {

struct ProxyRedacted {
    std::optional<std::string> host;
    std::optional<uint16_t> port;  // null when none is written or it is the scheme's default
    bool hadCredentials = false;
    bool operator==(const ProxyRedacted&) const = default;
};

struct ProxyEnvDiagnostic {
    std::optional<ProxyRedacted> httpProxy, httpsProxy, allProxy, noProxy;
};

struct AppelControle {
    bool succes = false;
    std::optional<uint16_t> statutHttp;
    std::optional<uint64_t> dureeMs;
    std::optional<std::string> erreur;
};

struct DiagnosticReseau {
    std::string os;
    std::string arch;
    ProxyEnvDiagnostic proxyEnv;
    std::optional<nlohmann::ordered_json> proxyRegistreWindows;  // never on this platform
    AppelControle appelControle;
};

nlohmann::ordered_json to_json(const std::optional<ProxyRedacted>& p);
nlohmann::ordered_json to_json(const DiagnosticReseau& d);

// One proxy value reduced (a URL with a host, else a bare "host[:port]", else all nulls).
ProxyRedacted reduce_proxy_value(std::string_view value);
// The upper-case variable, else the lower-case one (unset or not UTF-8 counts as absent);
// nothing for no value or the empty text.
std::optional<ProxyRedacted> lire_var_proxy(const char* upper, const char* lower);
ProxyEnvDiagnostic lire_proxy_env();
// The proxy settings of the Windows registry: nothing on this platform.
std::optional<nlohmann::ordered_json> lire_registre_proxy_windows();
// GET "/" on the product site (10 s, "Vantrel/2.0.0 (diagnostic)"); the body is not read.
AppelControle appel_controle_vantrel();

DiagnosticReseau diagnostic();

// vantrel_diagnostic_reseau.
std::vector<commands::Command> commands();

}  // namespace vantrel::net_diagnostic
