/*
 * Installs, removes and reports on systemd services, and keeps the record of who owns protection.
 * An identifier is first looked up in ManagedService's fixed table, and the file names found there
 * are joined to the layout's folders by path. Installing copies packaged files into place, makes
 * systemd load and restart the unit, and only then records the build that installed later reports.
 * Operations answer with exit statuses from HelperOutcome, which map turns back into a result or
 * an error on the requesting side. Owner records go through ProtectionOwner, in the private
 * folder.
 */
#include "Platform/SystemExtensions/ServiceInstaller.h"

#include "Platform/SystemExtensions/ProtectionOwner.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace harrowmet {

namespace HelperOutcome {

// Fixed statuses are tested first, then the range of request codes shifted by failureBase. For
// example, 20 is 16 + 4 and becomes extensionNotFound, while 16 would be code 0 and falls through
// to unknown with the raw status in its text.
Mapped map(int exitStatus) {
    if (exitStatus == completed) return {0, std::nullopt};
    if (exitStatus == willCompleteAfterReboot) return {1, std::nullopt};
    const auto error = [](SystemExtensionError::Code code, std::string what) {
        return Mapped{std::nullopt, SystemExtensionError{SystemExtensionError::requestDomain, code, std::move(what)}};
    };
    if (exitStatus == pkexecDismissed) return error(SystemExtensionError::requestCanceled, "authorisation dismissed");
    if (exitStatus == pkexecNotAuthorized) return error(SystemExtensionError::forbiddenBySystemPolicy, "not authorised");
    const int code = exitStatus - failureBase;
    // The bounds are the first and last enumerators, so a code added after authorizationRequired
    // must move the upper one or it will map to unknown.
    if (code >= SystemExtensionError::unknown && code <= SystemExtensionError::authorizationRequired)
        return error(static_cast<SystemExtensionError::Code>(code), "helper outcome " + std::to_string(exitStatus));
    return error(SystemExtensionError::unknown, "helper exit status " + std::to_string(exitStatus));
}

}  // namespace HelperOutcome

// Only an exact match yields a service, and that keeps caller text out of file paths. The binary
// and unit names must match the packaged file names, since install looks for them under the same
// names.
std::optional<ManagedService> ManagedService::forIdentifier(std::string_view identifier) {
    if (identifier == "com.qemtor.harrowmet.network")
        return ManagedService{std::string(identifier), "harrowmet-netfilterd", "harrowmet-netfilterd.service"};
    if (identifier == "com.qemtor.harrowmet.endpointsecurity")
        return ManagedService{std::string(identifier), "harrowmet-endpointd", "harrowmet-endpointd.service"};
    return std::nullopt;
}

// Keep in step with forIdentifier: resetVersion silently skips an identifier that has no entry
// there.
std::vector<std::string> ManagedService::identifiers() {
    return {"com.qemtor.harrowmet.endpointsecurity", "com.qemtor.harrowmet.network"};
}

namespace {

// An empty file gives an empty string, not none; isBuildText is what refuses it afterwards.
std::optional<std::string> readSmallFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

/// A build names a socket later: only [0-9A-Za-z.], 1 to 32 characters.
bool isBuildText(std::string_view build) {
    if (build.empty() || build.size() > 32) return false;
    for (char c : build)
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '.')) return false;
    return true;
}

/// Writes `to` from `from` (or from `text`) beside it, then renames it into place: a running service
/// never sees half a binary.
bool placeFile(const std::string& to, const std::optional<std::string>& from, const std::string& text, mode_t mode) {
    // Beside the target, so the rename stays within one filesystem and swaps the name in one step.
    const std::string temporary = to + ".new";
    std::error_code error;
    std::filesystem::remove(temporary, error);
    if (from) {
        if (!std::filesystem::copy_file(*from, temporary, std::filesystem::copy_options::overwrite_existing, error))
            return false;
    } else {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out) return false;
    }
    // The mode is set before the rename, so the final name does not appear with the wrong
    // permissions.
    if (::chmod(temporary.c_str(), mode) != 0) return false;
    return ::rename(temporary.c_str(), to.c_str()) == 0;
}

}  // namespace

// `folder` must be relative, because joining an absolute path would discard the root. An empty
// name leaves a trailing slash: root "/" with "var/lib/harrowmet" gives "/var/lib/harrowmet/".
std::string ServiceInstaller::path(const std::string& folder, const std::string& name) const {
    return (std::filesystem::path(layout_.root) / folder / name).string();
}

// A missing file and a malformed build text both give none, and install then refuses to go on.
std::optional<std::string> ServiceInstaller::offeredBuild(std::string_view identifier) {
    auto service = ManagedService::forIdentifier(identifier);
    if (!service) return std::nullopt;
    auto build = readSmallFile(path(layout_.packagedFolder, service->identifier + ".build"));
    if (!build || !isBuildText(*build)) return std::nullopt;
    return build;
}

std::optional<SystemExtensionProperties> ServiceInstaller::installed(std::string_view identifier) {
    auto service = ManagedService::forIdentifier(identifier);
    if (!service) return std::nullopt;
    std::error_code error;
    // The unit file alone decides whether the service counts as installed.
    if (!std::filesystem::exists(path(layout_.unitFolder, service->unit), error)) return std::nullopt;
    SystemExtensionProperties properties;
    auto build = readSmallFile(path(layout_.stateFolder, service->identifier + ".build"));
    // An absent or malformed record leaves the version empty; the service is still reported as
    // installed.
    properties.bundleVersion = build && isBuildText(*build) ? *build : "";
    // is-active exits with 0 when the unit is active, so this reflects whether the service is
    // running now.
    properties.isEnabled = systemd_.systemctl({"is-active", "--quiet", service->unit}) == 0;
    return properties;
}

int ServiceInstaller::install(std::string_view identifier) {
    auto service = ManagedService::forIdentifier(identifier);
    if (!service) return HelperOutcome::failure(SystemExtensionError::extensionNotFound);
    const std::string packagedBinary = path(layout_.packagedFolder, service->binary);
    const std::string packagedUnit = path(layout_.packagedFolder, service->unit);
    const std::optional<std::string> build = offeredBuild(identifier);
    std::error_code error;
    // All three packaged pieces are checked before anything is changed, so an incomplete package
    // leaves an installed service untouched.
    if (!std::filesystem::is_regular_file(packagedBinary, error) || !std::filesystem::is_regular_file(packagedUnit, error) ||
        !build)
        return HelperOutcome::failure(SystemExtensionError::extensionNotFound);

    // Errors are not examined here; a folder that could not be made shows up as a failed
    // placeFile.
    for (const std::string& folder : {layout_.binaryFolder, layout_.unitFolder, layout_.stateFolder})
        std::filesystem::create_directories(path(folder, ""), error);

    if (!placeFile(path(layout_.binaryFolder, service->binary), packagedBinary, {}, 0755) ||
        !placeFile(path(layout_.unitFolder, service->unit), packagedUnit, {}, 0644))
        return HelperOutcome::failure(SystemExtensionError::unknown);
    // systemd must reread its unit files before enable and restart can act on the new one.
    if (systemd_.systemctl({"daemon-reload"}) != 0) return HelperOutcome::failure(SystemExtensionError::unknown);
    // restart also starts a stopped unit, so this serves a first install and an upgrade alike. A
    // failure here exits with 16 + 9 = 25.
    if (systemd_.systemctl({"enable", service->unit}) != 0 || systemd_.systemctl({"restart", service->unit}) != 0)
        return HelperOutcome::failure(SystemExtensionError::validationFailed);
    // Written last, so a new build is recorded only after its service restarted; an earlier
    // failure leaves the previous record in place.
    if (!placeFile(path(layout_.stateFolder, service->identifier + ".build"), std::nullopt, *build + "\n", 0644))
        return HelperOutcome::failure(SystemExtensionError::unknown);
    return HelperOutcome::completed;
}

// Removing a service that is not installed completes normally, since deleting an absent file is no
// error. Success is judged by the unit and binary being gone, not by the systemctl statuses.
int ServiceInstaller::remove(std::string_view identifier) {
    auto service = ManagedService::forIdentifier(identifier);
    if (!service) return HelperOutcome::failure(SystemExtensionError::extensionNotFound);
    // Stopping a unit that is not loaded fails harmlessly; what matters is that nothing is left.
    systemd_.systemctl({"disable", "--now", service->unit});
    std::error_code error;
    std::filesystem::remove(path(layout_.unitFolder, service->unit), error);
    std::filesystem::remove(path(layout_.binaryFolder, service->binary), error);
    std::filesystem::remove(path(layout_.stateFolder, service->identifier + ".build"), error);
    // Comes after the unit file is deleted, so that systemd forgets the unit.
    systemd_.systemctl({"daemon-reload"});
    if (std::filesystem::exists(path(layout_.unitFolder, service->unit), error) ||
        std::filesystem::exists(path(layout_.binaryFolder, service->binary), error))
        return HelperOutcome::failure(SystemExtensionError::unknown);
    return HelperOutcome::completed;
}

namespace {

/// The private folder itself is made 0700 by the owner record; its parents as usual.
std::string privateFolderWithParents(const std::string& folder) {
    std::error_code ignored;
    // The trailing slash makes two steps necessary: for "/var/lib/harrowmet/" the first
    // parent_path only drops the slash and the second gives "/var/lib".
    std::filesystem::create_directories(std::filesystem::path(folder).parent_path().parent_path(), ignored);
    return folder;
}

}  // namespace

// True means that nothing stands in the way, not that `caller` is the owner: it is also returned
// for root, for no caller and when someone else is recorded.
bool ServiceInstaller::recordOwnerOnActivation(std::optional<uid_t> caller) {
    if (!caller || *caller == 0) return true;
    const std::string folder = privateFolderWithParents(path(layout_.privateFolder, ""));
    if (ProtectionOwner::read(folder)) return true;
    // Another activation may record between the read above and this call; recordFirst then returns
    // that owner, which still counts as success.
    return ProtectionOwner::recordFirst(folder, *caller).has_value();
}

// Unlike activation, this replaces a usable record and accepts uid 0. Uid -1 fails in
// ProtectionOwner::write.
int ServiceInstaller::setOwner(uid_t uid) {
    return ProtectionOwner::write(privateFolderWithParents(path(layout_.privateFolder, "")), uid)
               ? HelperOutcome::completed
               : HelperOutcome::failure(SystemExtensionError::unknown);
}

std::optional<uid_t> ServiceInstaller::owner() const { return ProtectionOwner::read(path(layout_.privateFolder, "")); }

int ServiceInstaller::resetVersion() {
    std::error_code error;
    // The cache goes before the restart, so a service starting again does not find it. A missing
    // file sets no error, so the reset can be repeated.
    std::filesystem::remove(path(layout_.privateFolder, layout_.snapshotCacheName), error);
    if (error) return HelperOutcome::failure(SystemExtensionError::unknown);
    // try-restart leaves stopped units stopped. Both units go into one call, so a single status
    // covers them.
    std::vector<std::string> restart{"try-restart"};
    for (const std::string& identifier : ManagedService::identifiers())
        if (auto service = ManagedService::forIdentifier(identifier)) restart.push_back(service->unit);
    // The cache is gone either way; a service that was not restarted still holds the old version, so
    // the caller must hear that the reset is not done.
    if (systemd_.systemctl(restart) != 0) return HelperOutcome::failure(SystemExtensionError::validationFailed);
    return HelperOutcome::completed;
}

}  // namespace harrowmet
