#pragma once

#include <cstdint>

namespace harrowmet {

/// The largest step by which a held snapshot version may be raised at once. Versions only grow, so a
/// number far ahead (2^64 - 1 at worst) would freeze the rules for good; no real history of edits comes
/// near 2^32 steps.
inline constexpr std::uint64_t maximumSnapshotVersionStep = std::uint64_t{1} << 32;

/// Whether `offered` may replace or raise `held`: anything not above it (it is then ignored as older),
/// or at most maximumSnapshotVersionStep above it.
constexpr bool isPlausibleSnapshotVersion(std::uint64_t held, std::uint64_t offered) {
    return offered <= held || offered - held <= maximumSnapshotVersionStep;
}

}  // namespace harrowmet
