/*
 * Turns the actions of the lock page into edits of one application's forced policy in the store.
 * An edit is a function that alters the policy it is handed, and update passes it on with the
 * identity; clearAll instead replaces the whole policy. The model keeps no changed copy of its
 * own, so a result becomes visible through the store. The edits are coroutines that use this
 * object, so it has to outlive them.
 */
#include "Features/Applications/Lock/ForcedPolicyViewModel.h"

#include <algorithm>

#include "FirewallCore/Network/HostMatcher.h"

namespace harrowmet {

ForcedPolicyViewModel::ForcedPolicyViewModel(AppIdentity identity, PolicyStore& store)
    : StoreFollowingModel(store), identity_(std::move(identity)) {}

bool ForcedPolicyViewModel::blocksChildProcesses() const {
    return forced().childProcess == ChildProcessPolicy::block;
}

// Uses the same parser as addBlockedDomain, so text accepted here is also accepted there.
bool ForcedPolicyViewModel::canAddDomain(const std::string& text) {
    return HostMatcher::fromUserInput(text).has_value();
}

std::optional<std::string> ForcedPolicyViewModel::domainProblem(const std::string& text) {
    // Blank text is not reported as a problem, even though it may not be addable.
    if (text.find_first_not_of(" \t\r\n") == std::string::npos || canAddDomain(text)) return std::nullopt;
    return std::string("network.add.invalid");
}

Task<void> ForcedPolicyViewModel::update(std::function<void(ForcedPolicy&)> change) {
    co_await store_.updateForcedPolicy(identity_, std::move(change));
}

Task<void> ForcedPolicyViewModel::setNetworkLocked(bool locked) {
    Task<void> step = update([locked](ForcedPolicy& lock) { lock.network.isIsolated = locked; });
    co_await std::move(step);
}

// The text is taken by value so that the coroutine owns it; the caller's string may be gone when
// the task runs.
Task<void> ForcedPolicyViewModel::addBlockedDomain(std::string text) {
    std::optional<HostMatcher> host = HostMatcher::fromUserInput(text);
    // Text that does not parse ends the task without touching the store.
    if (!host) co_return;
    NetworkRule rule(Uuid::random(), std::move(*host), PortMatcher::any(), NetworkProtocol::any, NetworkDirection::any,
                     std::nullopt, true, std::nullopt);
    Task<void> step = update([rule = std::move(rule)](ForcedPolicy& lock) { lock.network.blacklist.push_back(rule); });
    co_await std::move(step);
}

Task<void> ForcedPolicyViewModel::removeBlockedDomain(Uuid id) {
    Task<void> step = update([id](ForcedPolicy& lock) {
        // An identifier that is no longer listed matches nothing and leaves the list unchanged.
        std::erase_if(lock.network.blacklist, [&](const NetworkRule& r) { return r.id == id; });
    });
    co_await std::move(step);
}

Task<void> ForcedPolicyViewModel::setBlocksChildProcesses(bool blocks) {
    Task<void> step = update([blocks](ForcedPolicy& lock) {
        // Unblocking removes the forced value instead of storing an opposite one.
        lock.childProcess = blocks ? std::optional<ChildProcessPolicy>(ChildProcessPolicy::block) : std::nullopt;
    });
    co_await std::move(step);
}

Task<void> ForcedPolicyViewModel::addProtectedFolder(FilePath path) {
    ForcedFileRestriction restriction(Uuid::random(), std::move(path), true, FileOperationSet::all, std::nullopt);
    Task<void> step = update([restriction = std::move(restriction)](ForcedPolicy& lock) {
        lock.file.restrictions.push_back(restriction);
    });
    co_await std::move(step);
}

Task<void> ForcedPolicyViewModel::removeProtectedFolder(Uuid id) {
    Task<void> step = update([id](ForcedPolicy& lock) {
        std::erase_if(lock.file.restrictions, [&](const ForcedFileRestriction& r) { return r.id == id; });
    });
    co_await std::move(step);
}

Task<void> ForcedPolicyViewModel::clearAll() { co_await store_.setForcedPolicy(ForcedPolicy::none(), identity_); }

}  // namespace harrowmet
