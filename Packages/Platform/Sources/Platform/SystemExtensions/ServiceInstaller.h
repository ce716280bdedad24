#pragma once

// What the root helper (harrowmet-helper) does for one request: install or upgrade a service's binary
// and systemd unit from the packaged copies and start it, or stop and remove it, or report what is
// installed. Every path is built from a fixed table and a root folder ("/" in the helper, a temporary
// folder in tests); nothing the caller passes becomes part of a path except through that table.

#include <cstdint>
#include <sys/types.h>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/SystemExtensions/SystemExtensionRequest.h"

namespace harrowmet {

/// The helper's exit status: the request's outcome.
namespace HelperOutcome {
inline constexpr int completed = 0;
inline constexpr int willCompleteAfterReboot = 1;
/// Failures exit with 16 + the request code (SystemExtensionError::Code), so the codes do not meet the
/// results above or pkexec's own statuses (126 dismissed, 127 not authorised).
inline constexpr int failureBase = 16;
inline constexpr int pkexecDismissed = 126;
inline constexpr int pkexecNotAuthorized = 127;

inline constexpr int failure(SystemExtensionError::Code code) { return failureBase + static_cast<int>(code); }

/// What an exit status means for the request: a result, or an error.
struct Mapped {
    std::optional<std::int64_t> result;
    std::optional<SystemExtensionError> error;
};
Mapped map(int exitStatus);
}  // namespace HelperOutcome

/// One service the helper manages.
struct ManagedService {
    std::string identifier;  // the request identifier (bundle identifier)
    std::string binary;      // file name under /usr/libexec/harrowmet
    std::string unit;        // systemd unit file name

    /// The two services; none for any other identifier.
    static std::optional<ManagedService> forIdentifier(std::string_view identifier);
    /// Both services' identifiers.
    static std::vector<std::string> identifiers();
};

/// Runs systemctl; the helper passes the real one, tests a recorder.
class SystemdControl {
public:
    virtual ~SystemdControl() = default;
    /// systemctl with these arguments; its exit status.
    virtual int systemctl(const std::vector<std::string>& arguments) = 0;
};

class ServiceInstaller {
public:
    struct Layout {
        std::string root = "/";
        /// Where the package keeps the services' files to install, below root.
        std::string packagedFolder = "usr/lib/harrowmet/services";
        std::string binaryFolder = "usr/libexec/harrowmet";
        std::string unitFolder = "etc/systemd/system";
        /// "<identifier>.build" records the installed build, beside the binaries: root-owned and
        /// readable by all, so the application can ask what is installed without root.
        std::string stateFolder = "usr/libexec/harrowmet";
        /// The services' root-only state (owner record, snapshot cache), below root.
        std::string privateFolder = "var/lib/harrowmet";
        /// The services' snapshot cache in privateFolder.
        std::string snapshotCacheName = "policy-snapshot.json";
    };

    ServiceInstaller(Layout layout, SystemdControl& systemd) : layout_(std::move(layout)), systemd_(systemd) {}

    /// Copies the packaged binary and unit into place (each written beside and renamed over the old
    /// one), records the build, reloads systemd and (re)starts the unit. Returns a HelperOutcome.
    int install(std::string_view identifier);
    /// Stops and disables the unit, removes its files and the recorded build, reloads systemd.
    int remove(std::string_view identifier);
    /// The installed service: its build and whether its unit is enabled; none when not installed.
    std::optional<SystemExtensionProperties> installed(std::string_view identifier);
    /// The build the package offers: the text of "<identifier>.build" in the packaged folder.
    std::optional<std::string> offeredBuild(std::string_view identifier);

    /// After an activation: `caller` becomes the owner of protection unless an owner is recorded already
    /// (an upgrade, a reinstall, or another activation that recorded first keeps it). Root as caller, or
    /// none, records nothing. False when the record could not be written. Afterwards `owner` says who
    /// owns protection: another user when an activation of theirs recorded first.
    bool recordOwnerOnActivation(std::optional<uid_t> caller);
    /// Makes `uid` the owner, replacing any other. Returns a HelperOutcome.
    int setOwner(uid_t uid);
    std::optional<uid_t> owner() const;
    /// Recovery from a snapshot version that ran ahead: removes the services' snapshot cache and
    /// restarts the services that run, so that they start again from version 0 and take the owner's
    /// next delivery. Returns a HelperOutcome: validationFailed when the restart failed.
    int resetVersion();

private:
    std::string path(const std::string& folder, const std::string& name) const;

    Layout layout_;
    SystemdControl& systemd_;
};

}  // namespace harrowmet
