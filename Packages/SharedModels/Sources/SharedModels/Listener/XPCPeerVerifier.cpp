#include "SharedModels/Listener/XPCPeerVerifier.h"

#include "HarrowmetSupport/Logging/Log.h"
#include "SharedModels/IPC/IPCConstants.h"

#include <unistd.h>

namespace harrowmet {

XPCPeerVerifier::XPCPeerVerifier(std::string expectedIdentifier, std::optional<std::string> expectedTeamIdentifier,
                                 std::shared_ptr<ExecutableIdentitySource> identities,
                                 std::shared_ptr<const ProcReader> proc, bool requiresRoot)
    : expectedIdentifier_(std::move(expectedIdentifier)),
      expectedTeamIdentifier_(std::move(expectedTeamIdentifier)),
      identities_(std::move(identities)),
      proc_(std::move(proc)),
      requiresRoot_(requiresRoot) {}

XPCPeerVerifier XPCPeerVerifier::forMainApp(std::shared_ptr<ExecutableIdentitySource> identities,
                                            std::shared_ptr<const ProcReader> proc) {
    std::optional<std::string> team = ownTeamIdentifier(*identities);
    return XPCPeerVerifier(std::string(IPCConstants::mainAppBundleIdentifier), std::move(team), std::move(identities),
                           std::move(proc));
}

XPCPeerVerifier XPCPeerVerifier::forService(std::string expectedIdentifier,
                                            std::shared_ptr<ExecutableIdentitySource> identities,
                                            std::shared_ptr<const ProcReader> proc) {
    std::optional<std::string> team = ownTeamIdentifier(*identities);
    return XPCPeerVerifier(std::move(expectedIdentifier), std::move(team), std::move(identities), std::move(proc), true);
}

std::optional<std::string> XPCPeerVerifier::ownTeamIdentifier(ExecutableIdentitySource& identities) {
    std::optional<ExecutableIdentity> own = identities.identityOfProcess(static_cast<std::int32_t>(::getpid()));
    if (!own || !own->isProduct() || !own->teamIdentifier || own->teamIdentifier->empty()) return std::nullopt;
    return own->teamIdentifier;
}

std::optional<std::string> XPCPeerVerifier::requirementText() const {
    if (!expectedTeamIdentifier_ || expectedTeamIdentifier_->empty()) return std::nullopt;
    return "anchor apple generic and identifier \"" + expectedIdentifier_ + "\" and certificate leaf[subject.OU] = \"" +
           *expectedTeamIdentifier_ + "\"";
}

XPCPeerVerifier::Outcome XPCPeerVerifier::verify(const XPCPeerCredentials& peer) {
#ifdef HARROWMET_UNVERIFIED_PEERS
    // Development builds only (CMake option HARROWMET_UNVERIFIED_PEERS); never switched on at run time.
    Log::ipc().warning("Peer verification is off in this development build: accepting pid " + std::to_string(peer.pid));
    return Outcome::accept();
#else
    try {
        return check(peer);
    } catch (const std::exception& error) {
        return Outcome::reject(std::string("peer check failed: ") + error.what());
    }
#endif
}

XPCPeerVerifier::Outcome XPCPeerVerifier::check(const XPCPeerCredentials& peer) const {
    if (!requirementText()) return Outcome::reject("extension has no team identifier (unsigned build)");
    if (peer.pid <= 0 || !identities_ || !proc_) return Outcome::reject("peer code object unavailable");

    // The start time pins the process: read before and after, a changed value means the pid now names
    // another process and everything read in between may describe the wrong one.
    const std::optional<std::uint64_t> startedBefore = proc_->startTimeTicks(peer.pid);
    if (!startedBefore) return Outcome::reject("peer code object unavailable");
    const std::optional<ExecutableIdentity> identity = identities_->identityOfProcess(peer.pid);
    // The application normally runs as a user, and a user may not read a root process's executable
    // link. A service the kernel reports as root is then taken on that alone: only root runs as root,
    // and root could replace the installed binaries anyway. Its code is still checked wherever it can
    // be read (the application running as root, or a peer that is not root).
    const bool rootPeerOutOfSight = !identity && requiresRoot_ && peer.uid == 0;
    if (!identity && !rootPeerOutOfSight) return Outcome::reject("peer code object unavailable");
    const std::optional<ProcStatus> status = proc_->status(peer.pid);
    if (!status) return Outcome::reject("peer code object unavailable");

    if (identity && (!identity->isProduct() || identity->signingIdentifier != expectedIdentifier_ ||
                     identity->teamIdentifier != expectedTeamIdentifier_))
        return Outcome::reject("peer failed code requirement (runs " + identity->path + ")");
    if (status->tracerProcessID != 0)
        return Outcome::reject("peer is being traced by pid " + std::to_string(status->tracerProcessID));
    if (requiresRoot_ && (peer.uid != 0 || status->effectiveUserID != 0 || status->realUserID != 0))
        return Outcome::reject("peer does not run as root");

    const std::optional<std::uint64_t> startedAfter = proc_->startTimeTicks(peer.pid);
    if (startedAfter != startedBefore || !peer.isStillRunning())
        return Outcome::reject("peer process ended during the check");
    return Outcome::accept();
}

}  // namespace harrowmet
