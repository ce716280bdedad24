#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "FirewallCore/File/FilePath.h"
#include "FirewallCore/Identity/AppIdentity.h"
#include "FirewallCore/Identity/ProcessIdentity.h"
#include "FirewallCore/Support/JsonCoding.h"

namespace harrowmet {

/// One trusted application whose processes are not monitored.
struct MonitoringExclusion {
    AppIdentity app;
    /// The application's bundle or executable location, when known.
    std::optional<FilePath> path;

    MonitoringExclusion(AppIdentity app, std::optional<FilePath> path) : app(std::move(app)), path(std::move(path)) {}

    /// Whether the process belongs to this application: a team identifier, when the exclusion has
    /// one, must match first; then the location (unless it is the root) or, failing that, the
    /// bundle identifier against the process's bundle or signing identifier.
    bool matches(const ProcessIdentity& process) const;

    /// The exclusions of the product's own three programs, all carrying `teamIdentifier`; none for
    /// an unsigned build (no or empty team). The main program's entry carries the resolved location
    /// of `mainExecutablePath`; a service's entry carries it only when the main bundle identifier
    /// is that service's.
    static std::vector<MonitoringExclusion> ownCode(std::string_view mainBundleIdentifier,
                                                    const std::optional<std::string>& mainExecutablePath,
                                                    const std::optional<std::string>& teamIdentifier);

    friend bool operator==(const MonitoringExclusion&, const MonitoringExclusion&) = default;
};

/// {"app": AppIdentity, "path"?: text}; "app" required, a null "path" reads as absent.
template <>
struct JsonCodec<MonitoringExclusion> {
    static Json encode(const MonitoringExclusion& v, JsonChannel channel);
    static MonitoringExclusion decode(const Json& j, JsonChannel channel);
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::MonitoringExclusion> {
    std::size_t operator()(const harrowmet::MonitoringExclusion& e) const noexcept;
};
