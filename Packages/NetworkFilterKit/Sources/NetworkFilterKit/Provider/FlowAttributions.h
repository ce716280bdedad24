#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "FirewallCore/Process/ProcessPolicyResolver.h"
#include "FirewallCore/ProcessTree/ProcessTree.h"
#include "FirewallCore/Support/Hashing.h"
#include "SharedModels/Snapshot/SnapshotEnvelope.h"

namespace harrowmet {

/// The attribution of a flow's process, kept per process (its pid and pid version) so that the
/// ancestors are walked once for all the flows it opens. An attribution depends on nothing but the
/// pid, the tree and the envelope (its snapshot and its trust test), so an entry is used only for
/// the very tree and envelope it was worked out from: an exec or a reused pid brings another tree
/// (AncestryBuilder::sharedTree), a new snapshot another envelope, and either misses. Holding the
/// tree keeps its address from being reused; the entries of an earlier envelope are dropped as the
/// first flow under a new one comes. Full: emptied by the next store.
///
/// Shared by the flow threads: the lock guards only the map; attributions are worked out outside it.
class FlowAttributions {
public:
    using Attribution = ProcessPolicyResolver::Attribution;

    static constexpr std::size_t defaultLimit = 4096;

    explicit FlowAttributions(std::size_t limit = defaultLimit) : limit_(limit) {}

    /// ProcessPolicyResolver::attribution(pid, *tree, envelope->snapshot, the envelope's trust test),
    /// from the entry worked out for this same tree and envelope when there is one.
    std::shared_ptr<const Attribution> attribution(std::int32_t pid, std::uint64_t pidVersion,
                                                   const std::shared_ptr<const ProcessTree>& tree,
                                                   const std::shared_ptr<const SnapshotEnvelope>& envelope);

    /// The attribution worked out afresh, as a miss does.
    static Attribution uncached(std::int32_t pid, const ProcessTree& tree, const SnapshotEnvelope& envelope);

    std::size_t count() const;
    /// Lookups answered from an entry.
    std::uint64_t hitCount() const;

private:
    struct Key {
        std::int32_t pid;
        std::uint64_t version;
        friend bool operator==(const Key&, const Key&) = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept { return hashValues(k.pid, k.version); }
    };
    struct Entry {
        std::shared_ptr<const ProcessTree> tree;
        std::shared_ptr<const Attribution> attribution;
    };

    const std::size_t limit_;
    mutable std::mutex lock_;
    /// The envelope every entry was worked out under.
    std::shared_ptr<const SnapshotEnvelope> envelope_;
    std::unordered_map<Key, Entry, KeyHash> entries_;
    std::uint64_t hits_ = 0;
};

}  // namespace harrowmet
