/*
 * Merges an optional application policy with the global and forced ones into a single effective
 * policy. The entry point splits the work into network, file and child-process sections, which are
 * resolved independently of each other. In each section the application's own settings come first
 * and global ones fill in, while locks are added by a separate path: listed first in the
 * blacklist, passed along beside the file rules, or compared by strictness for child processes.
 * Nearly every value is wrapped with its source, so list order and tags both matter to later
 * readers.
 */
#include "FirewallCore/Policy/EffectivePolicyResolver.h"

#include <algorithm>

namespace harrowmet {

namespace {

// Appends in stored order and drops no duplicates: a rule present in both the own and the global
// list appears twice, each copy with its own source.
void appendTagged(std::vector<Sourced<NetworkRule>>& out, const std::vector<NetworkRule>& rules, PolicySource source) {
    for (const NetworkRule& rule : rules) out.emplace_back(rule, source);
}

}  // namespace

bool overrides(const FileRule& a, const FileRule& b, FilePathMatchingOptions options) {
    // Both parts must match. An own exact rule therefore leaves a global subtree rule on the same
    // path in place, and the two are then ordered by sortedForDisplay.
    return a.includesSubpaths == b.includesSubpaths && a.path.isEqual(b.path, options);
}

std::vector<Sourced<FileRule>> sortedForDisplay(std::vector<Sourced<FileRule>> rules) {
    // Stable, so rules equal in both keys keep their input order: own rules before kept global
    // ones, each in stored order. The file decision takes the first of equally specific rules.
    std::stable_sort(rules.begin(), rules.end(), [](const Sourced<FileRule>& a, const Sourced<FileRule>& b) {
        // Depths 2 (subtree), 3 (subtree) and 2 (exact) come out as 3, 2 exact, 2 subtree.
        const std::size_t da = a.value.path.depth();
        const std::size_t db = b.value.path.depth();
        if (da != db) return da > db;
        // False in both directions when the flags are equal, as a strict ordering requires; that
        // is also what lets the stable sort keep the input order.
        return !a.value.includesSubpaths && b.value.includesSubpaths;
    });
    return rules;
}

EffectivePolicy EffectivePolicyResolver::resolve(const AppPolicy* app, const GlobalPolicy& global,
                                                 const ForcedPolicy& forced) const {
    static const AppNetworkPolicy followNetwork = AppNetworkPolicy::followGlobal();
    static const AppFilePolicy followFile = AppFilePolicy::followGlobal();
    constexpr AppChildProcessPolicy followChild = AppChildProcessPolicy::followGlobal();

    // A null application loses only the identity and its own settings; the forced sections are
    // still applied.
    return EffectivePolicy(app ? std::optional<AppIdentity>(app->app()) : std::nullopt,
                           resolveNetwork(app ? app->network : followNetwork, global.network, forced.network),
                           resolveFile(app ? app->file : followFile, global.file, forced.file),
                           resolveChildProcess(app ? app->childProcess : followChild, global.childProcess,
                                               forced.childProcess));
}

EffectiveNetworkPolicy EffectivePolicyResolver::resolveNetwork(const AppNetworkPolicy& app, const NetworkPolicy& global,
                                                               const ForcedNetworkPolicy& forced) const {
    std::vector<Sourced<NetworkRule>> whitelist;
    std::vector<Sourced<NetworkRule>> blacklist;
    // Forced rules come first so that the decision, which reports the first match, reports them.
    if (const OwnNetworkPolicy* own = app.ownPolicy()) {
        // The reserved size counts the global list only when it is included: 2 own and 3 global
        // rules give 5, or 2 without the global ones.
        whitelist.reserve(own->whitelist.size() + (own->includesGlobalWhitelist ? global.whitelist.size() : 0));
        appendTagged(whitelist, own->whitelist, PolicySource::app);
        if (own->includesGlobalWhitelist) appendTagged(whitelist, global.whitelist, PolicySource::global);

        blacklist.reserve(forced.blacklist.size() + own->blacklist.size() +
                          (own->includesGlobalBlacklist ? global.blacklist.size() : 0));
        // Added whatever the include flags say, so an application cannot opt out of the forced
        // entries.
        appendTagged(blacklist, forced.blacklist, PolicySource::forced);
        appendTagged(blacklist, own->blacklist, PolicySource::app);
        if (own->includesGlobalBlacklist) appendTagged(blacklist, global.blacklist, PolicySource::global);

        // The mode is the application's even when both global lists are included. Isolation
        // travels as its own flag, so it changes neither the mode nor the source shown for it.
        return EffectiveNetworkPolicy(Sourced<NetworkMode>(own->mode, PolicySource::app), forced.isIsolated,
                                      std::move(whitelist), std::move(blacklist));
    }
    whitelist.reserve(global.whitelist.size());
    appendTagged(whitelist, global.whitelist, PolicySource::global);
    blacklist.reserve(forced.blacklist.size() + global.blacklist.size());
    appendTagged(blacklist, forced.blacklist, PolicySource::forced);
    appendTagged(blacklist, global.blacklist, PolicySource::global);
    return EffectiveNetworkPolicy(Sourced<NetworkMode>(global.mode, PolicySource::global), forced.isIsolated,
                                  std::move(whitelist), std::move(blacklist));
}

EffectiveFilePolicy EffectivePolicyResolver::resolveFile(const AppFilePolicy& app, const GlobalFilePolicy& global,
                                                         const ForcedFilePolicy& forced) const {
    std::vector<Sourced<FileRule>> rules;
    const OwnFilePolicy* own = app.ownPolicy();
    if (!own) {
        // With no own rules there is nothing to override, so the global rules are taken over
        // whole.
        rules.reserve(global.rules.size());
        for (const FileRule& rule : global.rules) rules.emplace_back(rule, PolicySource::global);
        return EffectiveFilePolicy(Sourced<FileAccessGrant>(global.defaultGrant, PolicySource::global),
                                   sortedForDisplay(std::move(rules)), forced.restrictions, fileMatchingOptions);
    }

    rules.reserve(own->rules.size() + (own->includesGlobalRules ? global.rules.size() : 0));
    // Own rules go in before the global ones because the stable sort keeps this order between
    // rules of equal depth and reach.
    for (const FileRule& rule : own->rules) rules.emplace_back(rule, PolicySource::app);
    if (own->includesGlobalRules) {
        // An own rule at the same place with the same reach replaces the global one, whatever
        // either grants.
        for (const FileRule& rule : global.rules) {
            // Compares each global rule with the own rules, so the work grows with the product of
            // both list sizes.
            const bool overridden = std::any_of(own->rules.begin(), own->rules.end(), [&](const FileRule& mine) {
                return overrides(mine, rule, fileMatchingOptions);
            });
            if (!overridden) rules.emplace_back(rule, PolicySource::global);
        }
    }
    // The default grant falls back by itself: an own policy without one uses the global grant,
    // tagged global, even when it leaves the global rules out.
    Sourced<FileAccessGrant> defaultGrant = own->defaultGrant
                                                ? Sourced<FileAccessGrant>(*own->defaultGrant, PolicySource::app)
                                                : Sourced<FileAccessGrant>(global.defaultGrant, PolicySource::global);
    return EffectiveFilePolicy(defaultGrant, sortedForDisplay(std::move(rules)), forced.restrictions,
                               fileMatchingOptions);
}

Sourced<ChildProcessPolicy> EffectivePolicyResolver::resolveChildProcess(const AppChildProcessPolicy& app,
                                                                         ChildProcessPolicy global,
                                                                         std::optional<ChildProcessPolicy> forced) {
    const Sourced<ChildProcessPolicy> base = app.ownValue() ? Sourced(*app.ownValue(), PolicySource::app)
                                                            : Sourced(global, PolicySource::global);
    if (!forced) return base;
    // An equal forced value still counts as forced: the lock, not the choice, is what holds it.
    if (strictness(*forced) >= strictness(base.value)) return Sourced(*forced, PolicySource::forced);
    // The lock is weaker than the choice and has no effect: forced ask (1) against an own block
    // (3) keeps block, tagged app.
    return base;
}

}  // namespace harrowmet
