#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "FirewallCore/File/AppFilePolicy.h"
#include "FirewallCore/File/EffectiveFilePolicy.h"
#include "FirewallCore/File/FilePathMatchingOptions.h"
#include "FirewallCore/File/FileRule.h"
#include "FirewallCore/File/ForcedFilePolicy.h"
#include "FirewallCore/File/GlobalFilePolicy.h"
#include "FirewallCore/Network/EffectiveNetworkPolicy.h"
#include "FirewallCore/Network/NetworkPolicy.h"
#include "FirewallCore/Policy/AppPolicy.h"
#include "FirewallCore/Policy/EffectivePolicy.h"
#include "FirewallCore/Policy/ForcedPolicy.h"
#include "FirewallCore/Policy/GlobalPolicy.h"
#include "FirewallCore/Policy/PolicySource.h"
#include "FirewallCore/Process/AppChildProcessPolicy.h"
#include "FirewallCore/Process/ChildProcessPolicy.h"

namespace harrowmet {

/// Rule `a` overrides rule `b` when both have the same subpath flag and equal paths under the
/// options; grants are not compared.
bool overrides(const FileRule& a, const FileRule& b, FilePathMatchingOptions options);

/// The display (and tie-breaking) order of resolved file rules: deeper paths first, at equal depth
/// exact rules before subtree rules, otherwise the input order (stable).
std::vector<Sourced<FileRule>> sortedForDisplay(std::vector<Sourced<FileRule>> rules);

/// Turns the parts of the catalog into one application's effective policy. Reads only its inputs;
/// nothing is cached. Any number of threads may share one.
struct EffectivePolicyResolver {
    /// Copied into every resolved file policy; governs the override test.
    FilePathMatchingOptions fileMatchingOptions;

    explicit EffectivePolicyResolver(FilePathMatchingOptions fileMatchingOptions)
        : fileMatchingOptions(fileMatchingOptions) {}

    /// `app` null: no application policy, every section follows the global policy.
    EffectivePolicy resolve(const AppPolicy* app, const GlobalPolicy& global, const ForcedPolicy& forced) const;
    EffectivePolicy resolve(const std::optional<AppPolicy>& app, const GlobalPolicy& global,
                            const ForcedPolicy& forced) const {
        return resolve(app ? &*app : nullptr, global, forced);
    }

    /// Own lists (app) with the global ones (global) when included; the forced blacklist first.
    EffectiveNetworkPolicy resolveNetwork(const AppNetworkPolicy& app, const NetworkPolicy& global,
                                          const ForcedNetworkPolicy& forced) const;
    /// Own rules, then the global rules no own rule overrides (when included), sorted for display.
    EffectiveFilePolicy resolveFile(const AppFilePolicy& app, const GlobalFilePolicy& global,
                                    const ForcedFilePolicy& forced) const;
    /// The own (or global) value, unless a forced value at least as strict takes over.
    static Sourced<ChildProcessPolicy> resolveChildProcess(const AppChildProcessPolicy& app, ChildProcessPolicy global,
                                                           std::optional<ChildProcessPolicy> forced);

    friend bool operator==(const EffectivePolicyResolver&, const EffectivePolicyResolver&) = default;
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::EffectivePolicyResolver> {
    std::size_t operator()(const harrowmet::EffectivePolicyResolver& r) const noexcept {
        return std::hash<harrowmet::FilePathMatchingOptions>{}(r.fileMatchingOptions);
    }
};
