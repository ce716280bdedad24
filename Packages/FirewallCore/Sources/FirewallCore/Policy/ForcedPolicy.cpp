/*
 * Ranks child-process policies, merges two sets of locks and codes and hashes them. The merge
 * leaves network and file to their own merging functions and picks the child-process value through
 * the ranking, which the resolver also uses to weigh a lock against a choice.
 */
#include "FirewallCore/Policy/ForcedPolicy.h"

#include "FirewallCore/Support/Hashing.h"

namespace harrowmet {

// Only the order of the numbers counts. A new enumerator needs its own rank, or it falls through
// to the final return and ties with block.
int strictness(ChildProcessPolicy policy) {
    // followParent outranks ask: a child that counts as its parent stays under the parent's lock.
    switch (policy) {
        case ChildProcessPolicy::independent: return 0;
        case ChildProcessPolicy::ask: return 1;
        case ChildProcessPolicy::followParent: return 2;
        case ChildProcessPolicy::block: return 3;
    }
    return 3;
}

std::optional<ChildProcessPolicy> stricter(std::optional<ChildProcessPolicy> a, std::optional<ChildProcessPolicy> b) {
    if (!a) return b;
    if (!b) return a;
    // Ask (1) with block (3) gives block in either argument order.
    return strictness(*b) > strictness(*a) ? b : a;
}

const ForcedPolicy& ForcedPolicy::none() {
    // Built on the first call and kept for the rest of the program, so the returned reference
    // stays valid and isEmpty can compare against it cheaply.
    static const ForcedPolicy value(ForcedNetworkPolicy::none(), ForcedFilePolicy::none(), std::nullopt);
    return value;
}

ForcedPolicy ForcedPolicy::merging(const ForcedPolicy& other) const {
    return ForcedPolicy(network.merging(other.network), file.merging(other.file),
                        stricter(childProcess, other.childProcess));
}

Json JsonCodec<ForcedPolicy>::encode(const ForcedPolicy& v, JsonChannel channel) {
    Json out = Json::object();
    out["network"] = harrowmet::encode(v.network, channel);
    out["file"] = harrowmet::encode(v.file, channel);
    json::putOptional(out, "childProcess", v.childProcess, channel);
    return out;
}

ForcedPolicy JsonCodec<ForcedPolicy>::decode(const Json& j, JsonChannel channel) {
    json::expectObject(j);
    ForcedNetworkPolicy network = json::codedField<ForcedNetworkPolicy>(j, "network", channel);
    ForcedFilePolicy file = json::codedField<ForcedFilePolicy>(j, "file", channel);
    // A missing key yields no lock, matching the encoder, which leaves the key out.
    auto childProcess = json::optionalCodedField<ChildProcessPolicy>(j, "childProcess", channel);
    return ForcedPolicy(std::move(network), std::move(file), childProcess);
}

}  // namespace harrowmet

std::size_t std::hash<harrowmet::ForcedPolicy>::operator()(const harrowmet::ForcedPolicy& p) const noexcept {
    return harrowmet::hashValues(p.network, p.file, p.childProcess);
}
