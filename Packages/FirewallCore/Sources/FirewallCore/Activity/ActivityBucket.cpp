/*
 * Compares and hashes activity buckets over the same three fields, with the subject going through
 * textEqual and hashText so that both follow one notion of text equality.
 */
#include "FirewallCore/Activity/ActivityBucket.h"

#include "FirewallCore/Activity/ActivityText.h"

namespace harrowmet {

bool operator==(const ActivityBucket& a, const ActivityBucket& b) {
    return a.kind == b.kind && a.isAllowed == b.isAllowed && activity::textEqual(a.subject, b.subject);
}

}  // namespace harrowmet

std::size_t std::hash<harrowmet::ActivityBucket>::operator()(const harrowmet::ActivityBucket& b) const noexcept {
    std::size_t seed = 0;
    harrowmet::activity::hashText(seed, b.subject);
    harrowmet::hashCombine(seed, b.kind);
    harrowmet::hashCombine(seed, b.isAllowed);
    return seed;
}
