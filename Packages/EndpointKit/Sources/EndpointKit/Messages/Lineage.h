#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "FirewallCore/File/FilePath.h"
#include "FirewallCore/Identity/ProcessIdentity.h"
#include "FirewallCore/Process/ProcessPolicyResolver.h"

namespace harrowmet {

/// Where a process comes from, as far as attribution found it.
struct Lineage {
    std::optional<FilePath> originBundlePath;
    std::optional<ProcessIdentity> originProcess;
    /// The executable paths of the attribution's chain, the process first.
    std::vector<FilePath> chain;

    Lineage() = default;
    Lineage(std::optional<FilePath> originBundlePath, std::optional<ProcessIdentity> originProcess,
            std::vector<FilePath> chain)
        : originBundlePath(std::move(originBundlePath)), originProcess(std::move(originProcess)), chain(std::move(chain)) {}
    explicit Lineage(const ProcessPolicyResolver::Attribution& attribution);

    /// No origin and an empty chain.
    static Lineage unknown() { return Lineage(); }

    friend bool operator==(const Lineage&, const Lineage&) = default;
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::Lineage> {
    std::size_t operator()(const harrowmet::Lineage& l) const noexcept;
};
