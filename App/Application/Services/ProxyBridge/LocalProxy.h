#pragma once

// Notices a system proxy that points at this machine (HTTP, HTTPS or SOCKS on a loopback host), and
// tells the screens when such a proxy undermines an application's network policy: traffic sent
// through it reaches the network as the proxy's own.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "FirewallCore/Network/EffectiveNetworkPolicy.h"

namespace harrowmet {

struct LocalProxy {
    enum class Kind { http, https, socks };

    /// As the settings give it, not lower-cased.
    std::string host;
    std::int64_t port = 0;
    std::set<Kind> kinds;

    /// host ":" port.
    std::string endpoint() const { return host + ":" + std::to_string(port); }

    friend bool operator==(const LocalProxy&, const LocalProxy&) = default;
};

std::string_view rawValue(LocalProxy::Kind kind);

/// The system proxy settings as one dictionary: per kind an enable flag (number 1 = on), a host
/// (text) and a port (integer), under the keys of `ProxyExposure::keyTable`.
using ProxySettingValue = std::variant<bool, std::int64_t, double, std::string>;
using ProxySettings = std::map<std::string, ProxySettingValue, std::less<>>;

namespace ProxyExposure {

struct KeyRow {
    LocalProxy::Kind kind;
    std::string_view enable;
    std::string_view host;
    std::string_view port;
};
inline constexpr KeyRow keyTable[] = {
    {LocalProxy::Kind::http, "HTTPEnable", "HTTPProxy", "HTTPPort"},
    {LocalProxy::Kind::https, "HTTPSEnable", "HTTPSProxy", "HTTPSPort"},
    {LocalProxy::Kind::socks, "SOCKSEnable", "SOCKSProxy", "SOCKSPort"},
};

/// "localhost", "*.localhost", 127.0.0.0/8 and ::1 (an IPv4-mapped form is not loopback).
bool isLoopback(std::string_view host);
std::optional<LocalProxy> localProxy(const ProxySettings& settings);
/// Forced isolation, block-all and allow-list modes: what a local proxy lets traffic bypass.
bool isUndermined(const EffectiveNetworkPolicy& policy);
/// An allow list that cannot be carried into the proxy as rules.
bool isUnderminedDespiteBridge(const EffectiveNetworkPolicy& policy);

// ---- where Linux desktops keep the proxy ------------------------------------------------------------

/// GNOME's proxy settings (org.gnome.system.proxy) when its schema is installed and the mode is
/// "manual"; empty otherwise. The schema is looked up first, so a desktop without it is no abort.
ProxySettings gnomeSettings();
/// The same from a given schema folder and settings backend (tests): `backend` is a GSettingsBackend*.
ProxySettings gnomeSettings(const std::string& schemaFolder, void* backend);
/// KDE's kioslaverc text ("[Proxy Settings]", ProxyType=1 manual, 4 = the environment's variables).
ProxySettings kdeSettings(std::string_view kioslaverc, const std::map<std::string, std::string>& environment);
/// http_proxy, https_proxy and all_proxy (either case; the lower-case one wins).
ProxySettings environmentSettings(const std::map<std::string, std::string>& environment);
/// A proxy address as the variables and KDE write it: "[scheme://][user@]host[:port][/]" or
/// "host port"; none without a host or a port.
std::optional<std::pair<std::string, std::int64_t>> parseProxyAddress(std::string_view text);

/// The desktop's settings (KDE when XDG_CURRENT_DESKTOP names it, else GNOME's), with kinds the
/// desktop does not set taken from the environment's variables.
ProxySettings currentSystemSettings();

}  // namespace ProxyExposure

}  // namespace harrowmet
