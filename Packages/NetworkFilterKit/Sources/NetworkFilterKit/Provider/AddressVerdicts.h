#pragma once

#include <optional>
#include <vector>

#include "FirewallCore/Network/EffectiveNetworkPolicy.h"
#include "SharedModels/Snapshot/SnapshotEnvelope.h"

namespace harrowmet {

/// What an envelope decides for a flow from its request alone, whichever process sent it: the verdict
/// every process would get, when the snapshot leaves no room for another. Each policy the snapshot can
/// apply (the default and every application's) must give it, and for a block no process may be trusted
/// past it (an unmonitored application, or platform code when that is trusted), since trust allows.
///
/// The test is sufficient, not exhaustive: a flow it cannot settle is decided with its owner, as
/// always. Built once per envelope (the rule lists are gathered then); verdict() is const and cheap.
class AddressVerdicts {
public:
    /// Past this many distinct blacklist rules in all policies, no flow is allowed by address.
    static constexpr std::size_t maximumBlacklistRules = 512;

    explicit AddressVerdicts(const SnapshotEnvelope& envelope);

    /// allow or block when every owner gets it; none when the owner could matter. Never ask.
    std::optional<NetworkVerdict> verdict(const NetworkAccessRequest& request, Date at) const;

private:
    bool trustCannotApply_ = false;
    bool everyPolicyBlocksAll_ = false;
    bool somePolicyBlocksAll_ = false;
    /// Rules in the blacklist of every policy that does not block everything anyway.
    std::vector<Sourced<NetworkRule>> blockedByEvery_;
    /// Every rule of any blacklist, once; empty with `blacklistTooLong_`.
    std::vector<Sourced<NetworkRule>> anyBlacklist_;
    bool blacklistTooLong_ = false;
    bool everyPolicyAllowsByDefault_ = false;
    /// Rules in the whitelist of every policy whose mode does not allow by default.
    std::vector<Sourced<NetworkRule>> allowedByEvery_;
};

}  // namespace harrowmet
