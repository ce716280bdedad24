/*
 * Flattens an attribution into a plain value that needs nothing from the resolver afterwards, and
 * hashes that value over the fields its equality compares.
 */
#include "EndpointKit/Messages/Lineage.h"

#include "FirewallCore/Support/Hashing.h"

namespace harrowmet {

Lineage::Lineage(const ProcessPolicyResolver::Attribution& attribution) {
    if (const auto& origin = attribution.origin()) {
        originBundlePath = origin->bundlePath;
        originProcess = origin->process;
    }
    chain.reserve(attribution.chain().size());
    for (const ProcessIdentity& process : attribution.chain()) chain.push_back(process.executablePath());
}

}  // namespace harrowmet

std::size_t std::hash<harrowmet::Lineage>::operator()(const harrowmet::Lineage& l) const noexcept {
    // Each presence flag is mixed in before its value, so a missing origin also shapes the seed.
    // Equal lineages feed the same sequence.
    std::size_t seed = 0;
    harrowmet::hashCombine(seed, l.originBundlePath.has_value());
    if (l.originBundlePath) harrowmet::hashCombine(seed, *l.originBundlePath);
    harrowmet::hashCombine(seed, l.originProcess.has_value());
    if (l.originProcess) harrowmet::hashCombine(seed, *l.originProcess);
    harrowmet::hashCombine(seed, l.chain);
    return seed;
}
