#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include "FirewallCore/File/EffectiveFilePolicy.h"
#include "FirewallCore/Identity/AppIdentity.h"
#include "FirewallCore/Network/EffectiveNetworkPolicy.h"
#include "FirewallCore/Policy/PolicySource.h"
#include "FirewallCore/Process/ChildProcessPolicy.h"
#include "FirewallCore/Support/JsonCoding.h"

namespace harrowmet {

/// The resolved policy of one application (or the default policy); every value says where it
/// came from. Immutable once built.
class EffectivePolicy {
public:
    EffectivePolicy(std::optional<AppIdentity> app, EffectiveNetworkPolicy network, EffectiveFilePolicy file,
                    Sourced<ChildProcessPolicy> childProcess)
        : app_(std::move(app)), network_(std::move(network)), file_(std::move(file)), childProcess_(childProcess) {}

    /// The identity of the stored application policy it was resolved from; absent for the default
    /// policy and for an application without an entry.
    const std::optional<AppIdentity>& app() const { return app_; }
    const EffectiveNetworkPolicy& network() const { return network_; }
    const EffectiveFilePolicy& file() const { return file_; }
    const Sourced<ChildProcessPolicy>& childProcess() const { return childProcess_; }

    /// Some forced element shapes the policy (isolation, a forced blacklist entry, a forced file
    /// restriction, a forced child-process policy): a trusted application with one stays monitored.
    bool hasForcedRestrictions() const;

    friend bool operator==(const EffectivePolicy&, const EffectivePolicy&) = default;

private:
    std::optional<AppIdentity> app_;
    EffectiveNetworkPolicy network_;
    EffectiveFilePolicy file_;
    Sourced<ChildProcessPolicy> childProcess_;
};

/// {"app"?, "network", "file", "childProcess"}; "app" written only when present.
template <>
struct JsonCodec<EffectivePolicy> {
    static Json encode(const EffectivePolicy& v, JsonChannel channel);
    static EffectivePolicy decode(const Json& j, JsonChannel channel);
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::EffectivePolicy> {
    std::size_t operator()(const harrowmet::EffectivePolicy& p) const noexcept;
};
