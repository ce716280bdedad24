/*
 * Finds a flow's attribution in a map under the lock, or resolves it unlocked and takes the lock
 * again to store it. One envelope pointer stands for all entries, so a change of it clears them
 * together.
 */
#include "NetworkFilterKit/Provider/FlowAttributions.h"

namespace harrowmet {

ProcessPolicyResolver::Attribution FlowAttributions::uncached(std::int32_t pid, const ProcessTree& tree,
                                                              const SnapshotEnvelope& envelope) {
    // The test borrows the envelope, which must outlive its calls.
    const SnapshotEnvelope* held = &envelope;
    return ProcessPolicyResolver::attribution(
        pid, tree, envelope.snapshot, [held](const ProcessIdentity& candidate) { return held->isTrusted(candidate); });
}

std::shared_ptr<const ProcessPolicyResolver::Attribution> FlowAttributions::attribution(
    std::int32_t pid, std::uint64_t pidVersion, const std::shared_ptr<const ProcessTree>& tree,
    const std::shared_ptr<const SnapshotEnvelope>& envelope) {
    const Key key{pid, pidVersion};
    {
        std::lock_guard guard(lock_);
        if (envelope_ == envelope) {
            if (auto found = entries_.find(key); found != entries_.end() && found->second.tree == tree) {
                ++hits_;
                return found->second.attribution;
            }
        }
    }
    auto worked = std::make_shared<const Attribution>(uncached(pid, *tree, *envelope));

    std::lock_guard guard(lock_);
    // Compared again, since another thread may have switched envelopes while the lock was free.
    if (envelope_ != envelope) {
        // Entries of one envelope at a time: an earlier one is not kept alive by them.
        entries_.clear();
        envelope_ = envelope;
    }
    // With a limit of 4096, a store finding 4096 entries leaves just its own.
    if (entries_.size() >= limit_) entries_.clear();
    // Overwrites the entry of a key whose tree changed, or one stored meanwhile by a thread that
    // missed too.
    entries_.insert_or_assign(key, Entry{tree, worked});
    return worked;
}

std::size_t FlowAttributions::count() const {
    std::lock_guard guard(lock_);
    return entries_.size();
}

std::uint64_t FlowAttributions::hitCount() const {
    std::lock_guard guard(lock_);
    return hits_;
}

}  // namespace harrowmet
