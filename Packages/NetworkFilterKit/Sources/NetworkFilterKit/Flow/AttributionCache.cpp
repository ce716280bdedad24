/*
 * Works out which identity governs a program and remembers the answer. The lock covers the lookup
 * and the store but not the bundle inspection between them, so a slow inspection does not hold up
 * other threads.
 */
#include "NetworkFilterKit/Flow/AttributionCache.h"

#include "FirewallCore/Identity/ApplicationBundle.h"
#include "SharedModels/ProcessInspection/HelperAttribution.h"

namespace harrowmet {

CodeSigningIdentity AttributionCache::governingIdentity(const AuditTokenInspector::Inspection& for_,
                                                        const AuditTokenInspector& inspector) {
    if (!for_.executablePath) return for_.identity;
    {
        std::lock_guard guard(lock_);
        const KeyView view{*for_.executablePath, for_.identity};
        if (auto found = entries_.find(view); found != entries_.end()) return found->second;
    }
    Key key{*for_.executablePath, for_.identity};
    std::optional<CodeSigningIdentity> enclosing;
    // When the outermost bundle is the executable's own path there is nothing further to inspect,
    // and enclosing stays empty.
    if (auto bundle = ApplicationBundle::outermost(*for_.executablePath); bundle && *bundle != *for_.executablePath)
        enclosing = inspector.inspect(*bundle);
    CodeSigningIdentity governing = HelperAttribution::governingIdentity(for_.identity, enclosing);

    // Two threads may miss on the same key and both inspect; the later result simply replaces the
    // earlier one.
    std::lock_guard guard(lock_);
    if (entries_.size() >= limit_) entries_.clear();
    entries_.insert_or_assign(std::move(key), governing);
    return governing;
}

std::size_t AttributionCache::count() const {
    std::lock_guard guard(lock_);
    return entries_.size();
}

}  // namespace harrowmet
