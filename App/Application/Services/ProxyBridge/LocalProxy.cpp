/*
 * Gathers the proxy settings of the desktop and of the environment into one dictionary and looks
 * in it for a proxy on this machine. The readers for GNOME, KDE and the variables write the same
 * three keys per kind through one helper, so the loopback search does not depend on where a
 * setting came from. The desktop is read first, and the environment fills in what is still
 * missing. Separate tests tell whether an application's policy is affected by such a proxy.
 */
#include "Application/Services/ProxyBridge/LocalProxy.h"

#define G_SETTINGS_ENABLE_BACKEND
#include <gio/gio.h>
#include <gio/gsettingsbackend.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "FirewallCore/Network/IPAddress.h"
#include "FirewallCore/Policy/ProxyRuleCompiler.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace harrowmet {

std::string_view rawValue(LocalProxy::Kind kind) {
    switch (kind) {
        case LocalProxy::Kind::http: return "http";
        case LocalProxy::Kind::https: return "https";
        case LocalProxy::Kind::socks: return "socks";
    }
    return "";
}

namespace ProxyExposure {

namespace {

std::string lowered(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

std::string trimmed(std::string_view s) {
    const std::size_t first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    const std::size_t last = s.find_last_not_of(" \t\r\n");
    return std::string(s.substr(first, last - first + 1));
}

// Writes the three keys of a kind together, replacing earlier values: http with port 8080 gives
// HTTPEnable 1, HTTPProxy with the host and HTTPPort 8080. The integer 1 is a form of the flag
// that localProxy takes as on.
void put(ProxySettings& out, LocalProxy::Kind kind, const std::string& host, std::int64_t port) {
    for (const KeyRow& row : keyTable) {
        if (row.kind != kind) continue;
        out[std::string(row.enable)] = std::int64_t{1};
        out[std::string(row.host)] = host;
        out[std::string(row.port)] = port;
    }
}

// The enable key alone is enough to test, because put writes it along with the host and the port.
bool has(const ProxySettings& settings, LocalProxy::Kind kind) {
    for (const KeyRow& row : keyTable)
        if (row.kind == kind) return settings.contains(row.enable);
    return false;
}

std::map<std::string, std::string> currentEnvironment() {
    std::map<std::string, std::string> out;
    // The list itself may be null, for example after clearenv. Entries without "=" are skipped,
    // and of two entries with the same name the first is kept.
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        const std::size_t eq = entry.find('=');
        if (eq != std::string_view::npos) out.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return out;
}

// An empty value counts as unset, so an empty http_proxy still lets HTTP_PROXY through.
std::optional<std::string> variable(const std::map<std::string, std::string>& environment, const std::string& lower) {
    for (const std::string& name : {lower, [&] {
             std::string upper = lower;
             std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
             return upper;
         }()}) {
        const auto it = environment.find(name);
        if (it != environment.end() && !it->second.empty()) return it->second;
    }
    return std::nullopt;
}

}  // namespace

bool isLoopback(std::string_view host) {
    const std::string lower = lowered(host);
    if (lower == "localhost" || lower.ends_with(".localhost")) return true;
    const std::optional<IPAddress> address = IPAddress::parse(lower);
    if (!address) return false;
    if (address->isIPv4()) return (address->v4().rawValue >> 24) == 127;
    return address->v6().high == 0 && address->v6().low == 1;
}

// Goes through the key table in order, http, https, socks. The first row that is on, complete and
// on a loopback host supplies the host and port; later rows that qualify add their kind.
std::optional<LocalProxy> localProxy(const ProxySettings& settings) {
    std::optional<LocalProxy> found;
    for (const KeyRow& row : keyTable) {
        const auto enable = settings.find(row.enable);
        const auto host = settings.find(row.host);
        const auto port = settings.find(row.port);
        if (enable == settings.end() || host == settings.end() || port == settings.end()) continue;
        // The flag may be stored as an integer or as a floating-point number; a bool does not
        // count as on.
        const bool on = (std::holds_alternative<std::int64_t>(enable->second) && std::get<std::int64_t>(enable->second) == 1) ||
                        (std::holds_alternative<double>(enable->second) && std::get<double>(enable->second) == 1.0);
        if (!on) continue;
        if (!std::holds_alternative<std::string>(host->second)) continue;
        const std::string& hostText = std::get<std::string>(host->second);
        if (!isLoopback(hostText)) continue;
        if (!std::holds_alternative<std::int64_t>(port->second)) continue;
        if (!found) found = LocalProxy{hostText, std::get<std::int64_t>(port->second), {}};
        found->kinds.insert(row.kind);
    }
    return found;
}

bool isUndermined(const EffectiveNetworkPolicy& policy) {
    return policy.isForcedIsolated || policy.mode.value == NetworkMode::allowListOnly ||
           policy.mode.value == NetworkMode::blockAll;
}

bool isUnderminedDespiteBridge(const EffectiveNetworkPolicy& policy) {
    return ProxyRuleCompiler::allowListExport(policy).kind == ProxyRuleCompiler::AllowListExport::Case::notExportable;
}

std::optional<std::pair<std::string, std::int64_t>> parseProxyAddress(std::string_view text) {
    std::string rest = trimmed(text);
    if (const std::size_t scheme = rest.find("://"); scheme != std::string::npos) rest = rest.substr(scheme + 3);
    // The last "@" is taken, so a user part that itself contains one is removed whole.
    if (const std::size_t at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
    if (const std::size_t slash = rest.find('/'); slash != std::string::npos) rest = rest.substr(0, slash);
    std::string host;
    std::string port;
    if (const std::size_t space = rest.find_first_of(" \t"); space != std::string::npos) {
        host = rest.substr(0, space);
        port = trimmed(rest.substr(space + 1));
    } else if (!rest.empty() && rest.front() == '[') {
        const std::size_t close = rest.find(']');
        if (close == std::string::npos) return std::nullopt;
        host = rest.substr(1, close - 1);
        if (rest.size() > close + 1 && rest[close + 1] == ':') port = rest.substr(close + 2);
    } else if (const std::size_t colon = rest.rfind(':'); colon != std::string::npos && rest.find(':') == colon) {
        // Exactly one colon separates host and port. An unbracketed "::1" has more than one and
        // goes to the next branch, where it is a host without a port.
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    } else {
        // The port stays empty here, so the check below gives none.
        host = rest;
    }
    // Brackets are still there when the address came in the form with a space, as in "[::1] 8080".
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    // Five digits at most keep the number conversion from overflowing; "99999" passes this check
    // and is refused by the range check after it.
    if (host.empty() || port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }))
        return std::nullopt;
    const std::int64_t value = std::stoll(port);
    if (value < 1 || value > 65535) return std::nullopt;
    return std::pair{host, value};
}

// The variables for one kind are read before all_proxy, which serves as a fallback. An http_proxy
// that does not parse leaves its kind unset, so all_proxy can still supply it.
ProxySettings environmentSettings(const std::map<std::string, std::string>& environment) {
    ProxySettings out;
    if (auto v = variable(environment, "http_proxy"))
        if (auto a = parseProxyAddress(*v)) put(out, LocalProxy::Kind::http, a->first, a->second);
    if (auto v = variable(environment, "https_proxy"))
        if (auto a = parseProxyAddress(*v)) put(out, LocalProxy::Kind::https, a->first, a->second);
    if (auto v = variable(environment, "all_proxy")) {
        if (auto a = parseProxyAddress(*v)) {
            if (lowered(*v).starts_with("socks")) {
                put(out, LocalProxy::Kind::socks, a->first, a->second);
            } else {
                if (!has(out, LocalProxy::Kind::http)) put(out, LocalProxy::Kind::http, a->first, a->second);
                if (!has(out, LocalProxy::Kind::https)) put(out, LocalProxy::Kind::https, a->first, a->second);
            }
        }
    }
    return out;
}

ProxySettings kdeSettings(std::string_view kioslaverc, const std::map<std::string, std::string>& environment) {
    std::map<std::string, std::string> values;
    bool inSection = false;
    std::istringstream lines{std::string(kioslaverc)};
    for (std::string line; std::getline(lines, line);) {
        line = trimmed(line);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            // Any other group heading ends the section, so keys of the same name elsewhere in the
            // file are ignored.
            inSection = line == "[Proxy Settings]";
            continue;
        }
        if (!inSection) continue;
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) continue;
        // A key that appears twice in the section takes its later value.
        values[trimmed(line.substr(0, eq))] = trimmed(line.substr(eq + 1));
    }
    // A missing key reads as empty text, which is neither "4" nor "1", so the result is empty.
    const std::string type = values["ProxyType"];
    if (type == "4") return environmentSettings(environment);
    if (type != "1") return {};
    ProxySettings out;
    const std::pair<const char*, LocalProxy::Kind> keys[] = {
        {"httpProxy", LocalProxy::Kind::http}, {"httpsProxy", LocalProxy::Kind::https}, {"socksProxy", LocalProxy::Kind::socks}};
    // A key that is absent reads as empty text, which parseProxyAddress turns into none, so that
    // kind is left out.
    for (const auto& [key, kind] : keys)
        if (auto a = parseProxyAddress(values[key])) put(out, kind, a->first, a->second);
    return out;
}

namespace {

ProxySettings readGnome(GSettingsSchemaSource* source, GSettingsBackend* backend) {
    ProxySettings out;
    if (!source) return out;
    GSettingsSchema* schema = g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE);
    if (!schema) return out;
    GSettings* settings = backend ? g_settings_new_full(schema, backend, nullptr) : g_settings_new_full(schema, nullptr, nullptr);
    // The settings object holds its own reference to the schema, so the one from the lookup can be
    // given back here.
    g_settings_schema_unref(schema);
    gchar* mode = g_settings_get_string(settings, "mode");
    const bool manual = mode && std::string_view(mode) == "manual";
    g_free(mode);
    if (manual) {
        const std::pair<const char*, LocalProxy::Kind> children[] = {
            {"http", LocalProxy::Kind::http}, {"https", LocalProxy::Kind::https}, {"socks", LocalProxy::Kind::socks}};
        for (const auto& [name, kind] : children) {
            GSettings* child = g_settings_get_child(settings, name);
            if (!child) continue;
            gchar* host = g_settings_get_string(child, "host");
            const gint port = g_settings_get_int(child, "port");
            // An empty host or a port of 0 counts as not configured, even in manual mode.
            if (host && *host && port > 0) put(out, kind, host, port);
            g_free(host);
            g_object_unref(child);
        }
    }
    g_object_unref(settings);
    return out;
}

}  // namespace

// The default source may be null when no schemas are installed; readGnome answers that with empty
// settings.
ProxySettings gnomeSettings() { return readGnome(g_settings_schema_source_get_default(), nullptr); }

ProxySettings gnomeSettings(const std::string& schemaFolder, void* backend) {
    GError* error = nullptr;
    // The null parent limits the lookup to the schemas of this folder, so those installed on the
    // machine play no part.
    GSettingsSchemaSource* source = g_settings_schema_source_new_from_directory(schemaFolder.c_str(), nullptr, FALSE, &error);
    if (error) g_error_free(error);
    if (!source) return {};
    ProxySettings out = readGnome(source, static_cast<GSettingsBackend*>(backend));
    g_settings_schema_source_unref(source);
    return out;
}

ProxySettings currentSystemSettings() {
    const std::map<std::string, std::string> environment = currentEnvironment();
    // The variable can hold a list of names separated by colons, so it is lower-cased and searched
    // rather than compared.
    const std::string desktop = lowered(environment.contains("XDG_CURRENT_DESKTOP") ? environment.at("XDG_CURRENT_DESKTOP") : "");
    ProxySettings settings;
    if (desktop.find("kde") != std::string::npos) {
        std::string folder = environment.contains("XDG_CONFIG_HOME") ? environment.at("XDG_CONFIG_HOME") : "";
        if (folder.empty() && environment.contains("HOME")) folder = environment.at("HOME") + "/.config";
        std::ifstream in(folder + "/kioslaverc");
        std::ostringstream text;
        // A missing file leaves the text empty. kdeSettings then returns nothing and the
        // environment's variables decide alone.
        if (in) text << in.rdbuf();
        settings = kdeSettings(text.str(), environment);
    } else {
        settings = gnomeSettings();
    }
    // Keys that are already there stay as they are. Since put writes a kind's three keys together,
    // its host and port come from the same source.
    for (const auto& [key, value] : environmentSettings(environment)) settings.emplace(key, value);
    return settings;
}

}  // namespace ProxyExposure

}  // namespace harrowmet
