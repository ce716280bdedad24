#pragma once

// The network service's filter switch: whether its packet-queue rules are on. It lives in the
// service's root-only state folder and survives restarts; the application reads and writes it
// through the service's socket. Tests use a fake.

#include <optional>
#include <string>
#include <variant>

#include "Platform/Concurrency/Task.h"
#include "Platform/SystemExtensions/SystemExtensionRequest.h"

namespace harrowmet {

/// Which service filters, and what: the application filters sockets, never raw packets.
struct FilterProviderConfiguration {
    bool filterSockets = false;
    bool filterPackets = false;
    std::string filterDataProviderBundleIdentifier;

    bool operator==(const FilterProviderConfiguration&) const = default;
};

/// The stored filter configuration.
struct FilterPreferences {
    std::optional<FilterProviderConfiguration> providerConfiguration;
    std::string localizedDescription;
    bool isEnabled = false;

    bool operator==(const FilterPreferences&) const = default;
};

/// The network service's socket calls for its filter switch. Replies are JSON: the preferences
/// {"isEnabled": bool, "localizedDescription": text, "providerConfiguration": {"filterSockets": bool,
/// "filterPackets": bool, "filterDataProviderBundleIdentifier": text}} (the configuration left out when
/// there is none), an empty object for a successful save, or {"error": {"code": n}} with a code of
/// SystemExtensionError::filterDomain.
namespace FilterSwitchMethod {
inline constexpr const char* load = "loadFilterConfigurationWithReply:";
inline constexpr const char* save = "saveFilterConfiguration:reply:";
}  // namespace FilterSwitchMethod

class FilterManager {
public:
    virtual ~FilterManager() = default;
    /// The stored configuration (none configured yet: no provider configuration, disabled), or the
    /// error (domain SystemExtensionError::filterDomain, or another domain for transport failures).
    virtual Task<std::variant<FilterPreferences, SystemExtensionError>> loadFromPreferences() = 0;
    virtual Task<std::optional<SystemExtensionError>> saveToPreferences(FilterPreferences preferences) = 0;
};

}  // namespace harrowmet
