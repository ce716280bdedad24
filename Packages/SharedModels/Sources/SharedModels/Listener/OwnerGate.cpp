/*
 * Decides from a peer's credentials whether its connection is let in, and counts the open
 * connections of each uid. The recorded owner is read before the lock is taken; mutex_ covers just
 * the refusal set and the counts. Each successful claim must be paired with one release.
 */
#include "SharedModels/Listener/OwnerGate.h"

#include "HarrowmetSupport/Logging/Log.h"
#include "Platform/SystemExtensions/ProtectionOwner.h"
#include "SharedModels/IPC/IPCConstants.h"
#include "SharedModels/Listener/ResilientXPCListener.h"

namespace harrowmet {

std::optional<uid_t> OwnerGate::owner() const { return ProtectionOwner::read(stateFolder_); }

XPCAdmission OwnerGate::admit(const XPCPeerCredentials& peer) {
    if (peer.pid <= 0) return XPCAdmission::refuse();
    if (ResilientXPCListener::isSelfProbe(peer) || peer.uid == 0) return XPCAdmission::admit();
    const std::optional<uid_t> recorded = owner();
    if (recorded && peer.uid == *recorded) return XPCAdmission::admit();
    bool first = false;
    {
        std::lock_guard lock(mutex_);
        // The size test runs first, so after 4096 different uids nothing more is stored or logged.
        // A repeated uid makes insert report false.
        first = loggedRefusals_.size() < 4096 && loggedRefusals_.insert(peer.uid).second;
    }
    if (first)
        Log::ipc().warning("Refused connections of uid " + std::to_string(peer.uid) + " (first from pid " +
                           std::to_string(peer.pid) + "): protection belongs to " +
                           (recorded ? "uid " + std::to_string(*recorded) : std::string("root alone (no owner recorded)")));
    return XPCAdmission::refuse(std::string(IPCConstants::protectionOwnedByAnotherUserNotice));
}

bool OwnerGate::claimConnection(uid_t uid) {
    std::lock_guard lock(mutex_);
    // A new uid starts at zero here; with eight open, the ninth claim is refused and the count
    // stays at eight.
    std::size_t& open = connections_[uid];
    if (open >= maximumConnectionsPerUser) return false;
    ++open;
    return true;
}

void OwnerGate::releaseConnection(uid_t uid) {
    std::lock_guard lock(mutex_);
    auto found = connections_.find(uid);
    if (found == connections_.end()) return;
    if (--found->second == 0) connections_.erase(found);
}

}  // namespace harrowmet
