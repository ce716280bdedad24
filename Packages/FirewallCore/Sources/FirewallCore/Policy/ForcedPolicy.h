#pragma once

#include <cstddef>
#include <functional>
#include <optional>

#include "FirewallCore/File/ForcedFilePolicy.h"
#include "FirewallCore/Network/NetworkPolicy.h"
#include "FirewallCore/Process/ChildProcessPolicy.h"
#include "FirewallCore/Support/JsonCoding.h"

namespace harrowmet {

/// Rank of a child-process policy when locks meet: independent < ask < followParent < block.
int strictness(ChildProcessPolicy policy);
/// The stricter of two optional policies; absent only when both are; at equal rank the first.
std::optional<ChildProcessPolicy> stricter(std::optional<ChildProcessPolicy> a, std::optional<ChildProcessPolicy> b);

/// Restrictions that no other setting can loosen.
struct ForcedPolicy {
    ForcedNetworkPolicy network;
    ForcedFilePolicy file;
    /// Absent: no child-process policy is forced.
    std::optional<ChildProcessPolicy> childProcess;

    ForcedPolicy(ForcedNetworkPolicy network, ForcedFilePolicy file,
                 std::optional<ChildProcessPolicy> childProcess = std::nullopt)
        : network(std::move(network)), file(std::move(file)), childProcess(childProcess) {}

    /// Not isolated, no forced rule or restriction, no forced child-process policy.
    static const ForcedPolicy& none();
    bool isEmpty() const { return *this == none(); }

    /// The union of both locks: isolated when either is, this one's rules and restrictions followed
    /// by the other's (duplicates stay), the stricter child-process policy.
    ForcedPolicy merging(const ForcedPolicy& other) const;

    friend bool operator==(const ForcedPolicy&, const ForcedPolicy&) = default;
};

/// {"network", "file", "childProcess"?}; "childProcess" written only when present.
template <>
struct JsonCodec<ForcedPolicy> {
    static Json encode(const ForcedPolicy& v, JsonChannel channel);
    static ForcedPolicy decode(const Json& j, JsonChannel channel);
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::ForcedPolicy> {
    std::size_t operator()(const harrowmet::ForcedPolicy& p) const noexcept;
};
