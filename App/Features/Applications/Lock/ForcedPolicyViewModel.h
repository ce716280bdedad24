#pragma once

#include <optional>
#include <string>
#include <vector>

#include "FirewallCore/File/FilePath.h"
#include "FirewallCore/File/ForcedFileRestriction.h"
#include "FirewallCore/Identity/AppIdentity.h"
#include "FirewallCore/Network/NetworkRule.h"
#include "FirewallCore/Policy/ForcedPolicy.h"
#include "UI/PolicyEditors/StoreFollowingModel.h"

namespace harrowmet {

/// The model of one application's lock: network isolation, blocked hosts, protected folders and no
/// child processes, all parts of its own forced policy. Values are read from the store's catalog when
/// asked; every change is one store edit that changes the lock as it stands when the edit runs, so
/// operations started in quick succession all land. Main thread only.
class ForcedPolicyViewModel final : public StoreFollowingModel {
public:
    ForcedPolicyViewModel(AppIdentity identity, PolicyStore& store);

    const AppIdentity& identity() const { return identity_; }

    bool hasAnyLock() const { return !forced().isEmpty(); }
    bool isNetworkLocked() const { return forced().network.isIsolated; }
    std::vector<NetworkRule> blockedDomains() const { return forced().network.blacklist; }
    std::vector<ForcedFileRestriction> protectedFolders() const { return forced().file.restrictions; }
    bool blocksChildProcesses() const;

    /// Whether the text names a host, an address or a range (the Add button's state).
    static bool canAddDomain(const std::string& text);
    /// Why the typed text cannot be added ("network.add.invalid"); none while it is blank or valid.
    static std::optional<std::string> domainProblem(const std::string& text);

    Task<void> setNetworkLocked(bool locked);
    /// Nothing when the text names no host.
    Task<void> addBlockedDomain(std::string text);
    Task<void> removeBlockedDomain(Uuid id);
    Task<void> setBlocksChildProcesses(bool blocks);
    Task<void> addProtectedFolder(FilePath path);
    Task<void> removeProtectedFolder(Uuid id);
    Task<void> clearAll();

private:
    ForcedPolicy forced() const { return store_.scopedForcedPolicy(identity_); }
    Task<void> update(std::function<void(ForcedPolicy&)> change);

    AppIdentity identity_;
};

}  // namespace harrowmet
