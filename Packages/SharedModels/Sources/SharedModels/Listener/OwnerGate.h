#pragma once

#include "Platform/XPC/XPCListener.h"
#include "Platform/XPC/XPCPeerCredentials.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <sys/types.h>
#include <unordered_map>

namespace harrowmet {

/// Who may talk to a service: the listener's own probe, root, and the user who owns protection (recorded
/// in the state folder, read afresh for every connection so that root's change of owner takes effect at
/// once). Everyone else is refused in the accept path and told why; each refused uid is logged once.
/// Thread-safe.
class OwnerGate {
public:
    /// Verified connections one user may hold open at once.
    static constexpr std::size_t maximumConnectionsPerUser = 8;

    explicit OwnerGate(std::string stateFolder) : stateFolder_(std::move(stateFolder)) {}

    /// The accept path's decision (runs on the transport's thread).
    XPCAdmission admit(const XPCPeerCredentials& peer);

    /// The recorded owner; none when nothing (usable) is recorded, which leaves root alone.
    std::optional<uid_t> owner() const;

    /// Whether `uid` may open one more verified connection; counts it when so. `release` gives it back.
    bool claimConnection(uid_t uid);
    void releaseConnection(uid_t uid);

private:
    const std::string stateFolder_;
    mutable std::mutex mutex_;
    std::set<uid_t> loggedRefusals_;
    std::unordered_map<uid_t, std::size_t> connections_;
};

/// The application connections a service talks back on (asks, activity), newest first in use: when the
/// newest ends, the newest of those still open takes over. Not thread-safe (the hubs hold it under
/// their lock).
template <class Link>
class AppConnectionList {
public:
    void add(std::uint64_t identifier, std::shared_ptr<Link> link) { links_[identifier] = std::move(link); }
    /// The link that ended, if it was one of these.
    std::shared_ptr<Link> remove(std::uint64_t identifier) {
        auto found = links_.find(identifier);
        if (found == links_.end()) return nullptr;
        std::shared_ptr<Link> ended = std::move(found->second);
        links_.erase(found);
        return ended;
    }
    std::shared_ptr<Link> current() const { return links_.empty() ? nullptr : links_.rbegin()->second; }
    std::map<std::uint64_t, std::shared_ptr<Link>> takeAll() { return std::exchange(links_, {}); }
    bool empty() const { return links_.empty(); }

private:
    std::map<std::uint64_t, std::shared_ptr<Link>> links_;  // identifiers grow: the last is the newest
};

}  // namespace harrowmet
