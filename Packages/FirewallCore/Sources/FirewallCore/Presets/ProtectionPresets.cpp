/*
 * Rewrites an application's policy to a preset and, in the other direction, names the mode a
 * policy amounts to. Applying builds new section policies from the file templates and carries over
 * the user's network lists and file rules where the preset allows it. Recognition compares a
 * policy with two templates built once in the constructor and ignores much of what applying
 * carries over. The two directions have to be changed together, or a policy just set to a preset
 * may be reported as custom.
 */
#include "FirewallCore/Presets/ProtectionPresets.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "FirewallCore/File/FileAccessGrant.h"
#include "FirewallCore/Process/AppChildProcessPolicy.h"

namespace harrowmet {

// followGlobal starts from the identity alone, so own lists and rules are dropped. relaxed and
// standard pass the current network and file sections through helpers that keep the user's
// entries.
AppPolicy ProtectionPresets::apply(ProtectionPreset preset, const AppPolicy& to) const {
    switch (preset) {
        case ProtectionPreset::followGlobal: return AppPolicy::followGlobal(to.app());
        case ProtectionPreset::relaxed:
            return AppPolicy(to.app(), AppNetworkPolicy::own(ownNetwork(NetworkMode::allowByDefault, to.network)),
                             AppFilePolicy::own(merged(fileTemplates_.broad(), to.file)),
                             AppChildProcessPolicy::own(ChildProcessPolicy::followParent));
        case ProtectionPreset::standard:
            return AppPolicy(to.app(), AppNetworkPolicy::own(ownNetwork(NetworkMode::askOnNewAddress, to.network)),
                             AppFilePolicy::own(merged(fileTemplates_.standard(), to.file)),
                             AppChildProcessPolicy::own(ChildProcessPolicy::followParent));
        case ProtectionPreset::noNetwork: {
            // Starting from a copy leaves the file and child process sections as they were.
            AppPolicy out = to;
            out.network = AppNetworkPolicy::own(blockedNetwork(to.network));
            return out;
        }
        case ProtectionPreset::fullIsolation:
            // Isolation replaces every file rule: an isolated application keeps none of its earlier ones.
            return AppPolicy(to.app(), AppNetworkPolicy::own(blockedNetwork(to.network)),
                             AppFilePolicy::own(fileTemplates_.isolated(to.app())),
                             AppChildProcessPolicy::own(ChildProcessPolicy::block));
    }
    return to;
}

AppPolicy ProtectionPresets::apply(ProtectionPreset preset, const std::set<PolicySection>& sections,
                                   const AppPolicy& to) const {
    if (sections.empty()) return to;
    // The whole preset is computed first and the chosen sections are then picked from it.
    // fullIsolation with only the file section thus leaves network and child processes alone, and
    // noNetwork with only the file section changes nothing.
    AppPolicy full = apply(preset, to);
    AppPolicy out = to;
    if (sections.count(PolicySection::network)) out.network = std::move(full.network);
    if (sections.count(PolicySection::file)) out.file = std::move(full.file);
    if (sections.count(PolicySection::childProcess)) out.childProcess = full.childProcess;
    return out;
}

// The two templates are built from fileTemplates_, which must stay declared before them, because
// members are initialised in the order of declaration.
ProtectionPresets::ProtectionPresets(FileAccessTemplates fileTemplates)
    : fileTemplates_(std::move(fileTemplates)),
      standardToMatch_(std::make_shared<const OwnFilePolicy>(fileTemplates_.standard())),
      broadToMatch_(std::make_shared<const OwnFilePolicy>(fileTemplates_.broad())) {}

ProtectionMode ProtectionPresets::mode(const AppPolicy& of) const {
    if (of.followsGlobalEntirely()) return ProtectionMode::followGlobal;

    // Blocked network is settled first: such a policy is either fullIsolation or noNetwork,
    // whatever its file rules say, and never reaches the comparisons below.
    const OwnNetworkPolicy* network = of.network.ownPolicy();
    if (network && network->mode == NetworkMode::blockAll)
        return matchesFullIsolation(of) ? ProtectionMode::fullIsolation : ProtectionMode::noNetwork;

    // Rules the user added do not stop a match with standard, as the template's rules only have to
    // be among the policy's.
    if (matches(of, NetworkMode::askOnNewAddress, *standardToMatch_, ChildProcessPolicy::followParent))
        return ProtectionMode::standard;
    // Relaxed carries no file rules of its own, so any rule makes the policy the user's own mix.
    if (matches(of, NetworkMode::allowByDefault, *broadToMatch_, ChildProcessPolicy::followParent) &&
        of.file.ownPolicy()->rules.empty())
        return ProtectionMode::relaxed;
    return ProtectionMode::custom;
}

// Both include flags are set to true even if the current policy had them off, because matches
// requires them for standard and relaxed.
OwnNetworkPolicy ProtectionPresets::ownNetwork(NetworkMode mode, const AppNetworkPolicy& keepingListsOf) {
    if (const OwnNetworkPolicy* current = keepingListsOf.ownPolicy())
        return OwnNetworkPolicy(mode, current->whitelist, current->blacklist, true, true);
    return OwnNetworkPolicy(mode, {}, {}, true, true);
}

OwnNetworkPolicy ProtectionPresets::blockedNetwork(const AppNetworkPolicy& keepingListsOf) {
    if (const OwnNetworkPolicy* current = keepingListsOf.ownPolicy()) {
        // Copying keeps the lists and the include flags as the user had them; only the mode
        // changes.
        OwnNetworkPolicy out = *current;
        out.mode = NetworkMode::blockAll;
        return out;
    }
    return OwnNetworkPolicy(NetworkMode::blockAll, {}, {}, true, true);
}

// Takes the template by value and appends to it, so its rules come first. With nine template rules
// and a current policy holding rules in the same nine places plus one elsewhere, the result has
// ten. A template without rules keeps every current rule.
OwnFilePolicy ProtectionPresets::merged(OwnFilePolicy template_, const AppFilePolicy& keepingRulesOf) {
    const OwnFilePolicy* current = keepingRulesOf.ownPolicy();
    if (!current) return template_;
    // A current rule in the same place and reach as one of this template's rules is the
    // template's own (grants are not compared): it is replaced, not doubled.
    const std::size_t templateCount = template_.rules.size();
    for (const FileRule& rule : current->rules) {
        // Recomputed on each pass because push_back may reallocate and invalidate iterators. The
        // fixed count limits the search to the template's own rules, so two user rules in one
        // place are both kept.
        const auto end = template_.rules.begin() + static_cast<std::ptrdiff_t>(templateCount);
        const bool coincides = std::any_of(template_.rules.begin(), end, [&](const FileRule& t) {
            return t.includesSubpaths == rule.includesSubpaths && t.path == rule.path;
        });
        if (!coincides) template_.rules.push_back(rule);
    }
    return template_;
}

bool ProtectionPresets::matchesFullIsolation(const AppPolicy& policy) {
    const OwnNetworkPolicy* network = policy.network.ownPolicy();
    const OwnFilePolicy* file = policy.file.ownPolicy();
    // The file rules, the network lists and the include flags play no part.
    return network && network->mode == NetworkMode::blockAll && file &&
           file->defaultGrant == FileAccessGrant::noAccess && !file->includesGlobalRules &&
           policy.childProcess.ownValue() == ChildProcessPolicy::block;
}

// A policy that lacks its own network or file section, or a default grant, never matches. The
// contents of the network lists are not looked at.
bool ProtectionPresets::matches(const AppPolicy& policy, NetworkMode networkMode, const OwnFilePolicy& file,
                                ChildProcessPolicy child) {
    const OwnNetworkPolicy* network = policy.network.ownPolicy();
    if (!network || network->mode != networkMode || !network->includesGlobalWhitelist ||
        !network->includesGlobalBlacklist)
        return false;
    const OwnFilePolicy* own = policy.file.ownPolicy();
    if (!own || !own->defaultGrant || own->defaultGrant != file.defaultGrant ||
        own->includesGlobalRules != file.includesGlobalRules || !own->includesAllRuleConfigurations(file))
        return false;
    return policy.childProcess.ownValue() == child;
}

}  // namespace harrowmet
