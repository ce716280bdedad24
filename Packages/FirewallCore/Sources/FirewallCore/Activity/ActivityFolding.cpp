/*
 * Decides whether an event may fold with others and builds the value that repeats have in common.
 * An event passes the eligibility test first, then its timestamp becomes a window number, and no
 * key results if either step fails. Key equality and the hash at the end both use the canonical
 * text helpers, so a field added to one has to be added to the other.
 */
#include "FirewallCore/Activity/ActivityFolding.h"

#include <cmath>

#include "FirewallCore/Activity/ActivityText.h"
#include "FirewallCore/Support/Hashing.h"

namespace harrowmet {

// The window number and source come first, so keys from different windows are told apart before
// any text is compared.
bool operator==(const ActivityFolding::Key& a, const ActivityFolding::Key& b) {
    using activity::textEqual;
    return a.windowIndex == b.windowIndex && a.source == b.source && textEqual(a.subject, b.subject) &&
           textEqual(a.team, b.team) && textEqual(a.governing, b.governing) && textEqual(a.target, b.target) &&
           textEqual(a.executable, b.executable) && textEqual(a.originBundle, b.originBundle) &&
           textEqual(a.chain, b.chain);
}

bool ActivityFolding::isFoldable(const ActivityEvent& event) {
    return event.kind() == ActivityEvent::Kind::fileAccess && event.outcome() == ActivityEvent::Outcome::allowed &&
           event.operations() == FileOperationSet::read && !event.isAppleTrusted();
}

std::optional<std::int64_t> ActivityFolding::windowIndex(Date of) {
    const double s = of.secondsSince1970;
    if (!std::isfinite(s)) return std::nullopt;
    // Rounding down keeps the windows around 1970 equally long: -1 s falls in window -1 and 599 s
    // in window 0, whereas truncation would put both in window 0.
    const double index = std::floor(s / window);
    // [-2^63, 2^63): both bounds are exact doubles, so the comparison itself is exact.
    constexpr double lower = -9223372036854775808.0;
    constexpr double upper = 9223372036854775808.0;
    if (!(index >= lower && index < upper)) return std::nullopt;
    return static_cast<std::int64_t>(index);
}

std::optional<Date> ActivityFolding::windowStart(Date of) {
    const auto index = windowIndex(of);
    if (!index) return std::nullopt;
    // The start is rebuilt from the number: 1234 s is in window 2, which starts at 1200 s.
    return Date::fromSecondsSince1970(static_cast<double>(*index) * window);
}

std::optional<ActivityFolding::Key> ActivityFolding::key(const ActivityEvent& for_) {
    const ActivityEvent& e = for_;
    if (!isFoldable(e)) return std::nullopt;
    const auto index = windowIndex(e.timestamp());
    if (!index) return std::nullopt;
    // The values are positional and must follow the order in which Key declares its members.
    return Key{e.subjectIdentifier(), e.subjectTeamIdentifier(), e.governingBundleIdentifier(),
               e.target(),            e.source(),                e.executable(),
               e.originBundlePath(),  e.chain(),                 *index};
}

}  // namespace harrowmet

std::size_t std::hash<harrowmet::ActivityFolding::Key>::operator()(const harrowmet::ActivityFolding::Key& k) const noexcept {
    using harrowmet::activity::hashText;
    std::size_t seed = 0;
    hashText(seed, k.subject);
    hashText(seed, k.team);
    hashText(seed, k.governing);
    hashText(seed, k.target);
    harrowmet::hashCombine(seed, k.source);
    hashText(seed, k.executable);
    hashText(seed, k.originBundle);
    hashText(seed, k.chain);
    harrowmet::hashCombine(seed, k.windowIndex);
    return seed;
}
