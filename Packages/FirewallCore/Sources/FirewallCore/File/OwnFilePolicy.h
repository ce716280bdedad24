#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "FirewallCore/File/FileAccessGrant.h"
#include "FirewallCore/File/FilePath.h"
#include "FirewallCore/File/FileRule.h"
#include "FirewallCore/Support/JsonCoding.h"

namespace harrowmet {

/// An application's own file policy.
struct OwnFilePolicy {
    /// Absent: the application takes the global default grant.
    std::optional<FileAccessGrant> defaultGrant;
    std::vector<FileRule> rules;
    bool includesGlobalRules = false;

    OwnFilePolicy() = default;
    OwnFilePolicy(std::optional<FileAccessGrant> defaultGrant, std::vector<FileRule> rules, bool includesGlobalRules)
        : defaultGrant(defaultGrant), rules(std::move(rules)), includesGlobalRules(includesGlobalRules) {}

    /// Records a remembered answer: the first rule with this exact path (as written) and flag gets
    /// the grant, keeping its identity, note and place; otherwise a new rule with a fresh
    /// identifier is appended.
    void remember(const FilePath& path, bool includesSubpaths, const FileAccessGrant& grant);

    /// Every rule configuration of `other` is among this policy's; order, identifiers, notes and
    /// repetitions play no part, nor do the default grants and includesGlobalRules.
    bool includesAllRuleConfigurations(const OwnFilePolicy& of) const;
    /// Same default grant, same includesGlobalRules and the same set of rule configurations.
    bool hasSameConfiguration(const OwnFilePolicy& as) const;

    friend bool operator==(const OwnFilePolicy&, const OwnFilePolicy&) = default;
};

template <>
struct JsonCodec<OwnFilePolicy> {
    static Json encode(const OwnFilePolicy& v, JsonChannel channel);
    static OwnFilePolicy decode(const Json& j, JsonChannel channel);
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::OwnFilePolicy> {
    std::size_t operator()(const harrowmet::OwnFilePolicy& p) const noexcept;
};
