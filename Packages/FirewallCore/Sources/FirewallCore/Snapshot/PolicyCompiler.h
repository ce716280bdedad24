#pragma once

#include <cstdint>

#include "FirewallCore/Policy/EffectivePolicyResolver.h"
#include "FirewallCore/Policy/PolicyCatalog.h"
#include "FirewallCore/Snapshot/PolicySnapshot.h"
#include "Platform/Time/Date.h"

namespace harrowmet {

/// Turns the catalog into the snapshot the enforcers use. Keeps no state between calls.
struct PolicyCompiler {
    EffectivePolicyResolver resolver;

    explicit PolicyCompiler(EffectivePolicyResolver resolver) : resolver(resolver) {}

    /// Drops the network rules expired at `generatedAt`, then resolves one entry per application
    /// that has its own policy or its own lock, and the default policy; the version passes through.
    PolicySnapshot compile(const PolicyCatalog& catalog, std::uint64_t version, Date generatedAt) const;

    friend bool operator==(const PolicyCompiler&, const PolicyCompiler&) = default;
};

}  // namespace harrowmet
