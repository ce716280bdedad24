/*
 * Reads and writes one settings value, a map from service identifier to the build last activated.
 * Reading and recording both start from the whole map that allBuilds() loads, and recording then
 * writes the whole map back. The build text is checked in both directions, so callers receive a
 * valid build or none. No storage error reaches them as an exception.
 */
#include "Application/Enforcement/ActivatedBuildStore.h"

#include <exception>

#include "HarrowmetSupport/Logging/Log.h"

namespace harrowmet {

// Compares character ranges directly, so the result does not depend on the locale. A text of 32
// characters passes and one of 33 fails; "1.4.2b" passes, while "1.4-2" fails at the hyphen.
bool isValidBuildText(std::string_view build) {
    if (build.empty() || build.size() > 32) return false;
    for (char c : build)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.')) return false;
    return true;
}

Task<std::map<std::string, std::string>> SettingsActivatedBuildStore::allBuilds() {
    std::optional<std::map<std::string, std::string>> builds;
    try {
        builds = co_await settings_->value(SettingsKeys::activatedExtensionBuilds());
    } catch (const std::exception&) {
        builds.reset();  // a failed read counts as nothing recorded
    }
    co_return builds.value_or(std::map<std::string, std::string>{});
}

Task<std::optional<std::string>> SettingsActivatedBuildStore::lastActivatedBuild(ExtensionKind kind) {
    std::map<std::string, std::string> builds = co_await allBuilds();
    auto found = builds.find(std::string(rawValue(kind)));
    if (found == builds.end()) co_return std::nullopt;
    // The check made on recording does not cover this text, since the stored map may hold
    // something recordActivatedBuild never wrote.
    if (!isValidBuildText(found->second)) {
        Log::network().warning("Ignoring a recorded build of " + std::string(rawValue(kind)) +
                               " that cannot name a service");
        co_return std::nullopt;
    }
    co_return found->second;
}

Task<void> SettingsActivatedBuildStore::recordActivatedBuild(std::string build, ExtensionKind kind) {
    const std::string identifier(rawValue(kind));
    if (!isValidBuildText(build)) {
        Log::network().warning("Not recording a build of " + identifier + " that cannot name a service");
        co_return;
    }
    std::map<std::string, std::string> builds = co_await allBuilds();
    // An unchanged build ends here without a write.
    if (auto found = builds.find(identifier); found != builds.end() && found->second == build) co_return;
    builds[identifier] = build;
    try {
        co_await settings_->set<std::map<std::string, std::string>>(builds, SettingsKeys::activatedExtensionBuilds());
    } catch (const std::exception&) {
        Log::network().warning("Could not record the activated build of " + identifier);
    }
}

}  // namespace harrowmet
