/*
 * Decides whether a process belongs to an excluded application and builds the exclusions for the
 * product's own programs. The entries ownCode makes are judged by matches() like any other: team
 * first, then location, then identifier. The JSON and hash functions carry the same two members,
 * app and path.
 */
#include "SharedModels/Settings/MonitoringExclusion.h"

#include <climits>
#include <cstdlib>
#include <memory>

#include "FirewallCore/Support/Hashing.h"
#include "SharedModels/IPC/IPCConstants.h"

namespace harrowmet {

// A root path is skipped because it would contain every executable, leaving the team check as the
// only limit.
bool MonitoringExclusion::matches(const ProcessIdentity& process) const {
    // A team-bound exclusion must never cover code of another signer, even inside its folder.
    if (app.teamIdentifier() && process.teamIdentifier() != app.teamIdentifier()) return false;
    // Case counts, as it does for the file system: /opt/Tool holds other programs than /opt/tool.
    if (path && !path->isRoot() && path->contains(process.executablePath(), FilePathMatchingOptions::caseSensitive))
        return true;
    // Reached also when a path is set but does not contain the executable, so an application run
    // from another place still matches by identifier.
    return process.bundleIdentifier() == app.bundleIdentifier() ||
           process.signingIdentifier() == app.bundleIdentifier();
}

namespace {

// With a null buffer realpath allocates the result, which must be released with free. When it
// fails, as for a missing file, the path is used as given.
std::string resolvedPath(const std::string& path) {
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    return resolved ? std::string(resolved.get()) : path;
}

}  // namespace

std::vector<MonitoringExclusion> MonitoringExclusion::ownCode(std::string_view mainBundleIdentifier,
                                                              const std::optional<std::string>& mainExecutablePath,
                                                              const std::optional<std::string>& teamIdentifier) {
    // Without a team, matches() would skip its signer check and accept these entries on the
    // identifier alone.
    if (!teamIdentifier || teamIdentifier->empty()) return {};
    std::optional<FilePath> path;
    // With no executable path given, this stays empty and all three entries match by identifier
    // only.
    if (mainExecutablePath) path = FilePath(resolvedPath(*mainExecutablePath));
    const auto entry = [&](std::string_view bundleIdentifier, bool withPath) {
        return MonitoringExclusion(AppIdentity(std::string(bundleIdentifier), teamIdentifier),
                                   withPath ? path : std::nullopt);
    };
    // When the main identifier is the filter extension's, the first two entries come out equal,
    // both with the path, and the endpoint's has none.
    return {
        entry(mainBundleIdentifier, true),
        entry(IPCConstants::filterExtensionBundleIdentifier,
              mainBundleIdentifier == IPCConstants::filterExtensionBundleIdentifier),
        entry(IPCConstants::endpointExtensionBundleIdentifier,
              mainBundleIdentifier == IPCConstants::endpointExtensionBundleIdentifier),
    };
}

Json JsonCodec<MonitoringExclusion>::encode(const MonitoringExclusion& v, JsonChannel channel) {
    Json out = Json::object();
    out["app"] = harrowmet::encode(v.app, channel);
    json::putOptional(out, "path", v.path, channel);
    return out;
}

MonitoringExclusion JsonCodec<MonitoringExclusion>::decode(const Json& j, JsonChannel channel) {
    json::expectObject(j);
    auto app = json::codedField<AppIdentity>(j, "app", channel);
    auto path = json::optionalCodedField<FilePath>(j, "path", channel);
    return MonitoringExclusion(std::move(app), std::move(path));
}

}  // namespace harrowmet

std::size_t std::hash<harrowmet::MonitoringExclusion>::operator()(const harrowmet::MonitoringExclusion& e) const noexcept {
    return harrowmet::hashValues(e.app, e.path);
}
