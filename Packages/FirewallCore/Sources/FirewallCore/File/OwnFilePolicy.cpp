/*
 * Records remembered answers as rules, compares policies by what their rules do, and handles the
 * JSON form and hashing. The two comparison methods turn rule lists into sets of configurations,
 * which drops order, identifiers, notes and repetitions. The defaulted equality still sees all of
 * these, so it is the stricter test.
 */
#include "FirewallCore/File/OwnFilePolicy.h"

#include <algorithm>
#include <unordered_set>

#include "FirewallCore/Support/Hashing.h"

namespace harrowmet {

void OwnFilePolicy::remember(const FilePath& path, bool includesSubpaths, const FileAccessGrant& grant) {
    for (FileRule& rule : rules) {
        // Compares the path itself instead of calling matches(), so an answer for /a/b does not
        // overwrite a subtree rule on /a. An exact rule and a subtree rule on the same path also
        // stay separate.
        if (rule.includesSubpaths == includesSubpaths && rule.path == path) {
            rule.grant = grant;
            return;
        }
    }
    rules.emplace_back(Uuid::random(), path, includesSubpaths, grant, std::nullopt);
}

namespace {
using Configurations = std::unordered_set<FileRule::Configuration, std::hash<FileRule::Configuration>>;

Configurations configurationsOf(const std::vector<FileRule>& rules) {
    Configurations out;
    out.reserve(rules.size());
    for (const auto& rule : rules) out.insert(rule.configuration());
    return out;
}
}  // namespace

bool OwnFilePolicy::includesAllRuleConfigurations(const OwnFilePolicy& of) const {
    // A policy without rules is included in any other, so no set needs to be built.
    if (of.rules.empty()) return true;
    const Configurations mine = configurationsOf(rules);
    // If this policy has rules A and B, a list of B, B passes and a list of B, C fails.
    return std::all_of(of.rules.begin(), of.rules.end(),
                       [&](const FileRule& rule) { return mine.count(rule.configuration()) > 0; });
}

bool OwnFilePolicy::hasSameConfiguration(const OwnFilePolicy& as) const {
    // Comparing sets makes the rule lists A, B, A and B, A equal. The cheaper members are tested
    // first, so the sets are built only when those agree.
    return defaultGrant == as.defaultGrant && includesGlobalRules == as.includesGlobalRules &&
           configurationsOf(rules) == configurationsOf(as.rules);
}

Json JsonCodec<OwnFilePolicy>::encode(const OwnFilePolicy& v, JsonChannel channel) {
    Json out = Json::object();
    json::putOptional(out, "defaultGrant", v.defaultGrant, channel);
    out["rules"] = json::encodeArray(v.rules, channel);
    out["includesGlobalRules"] = v.includesGlobalRules;
    return out;
}

OwnFilePolicy JsonCodec<OwnFilePolicy>::decode(const Json& j, JsonChannel channel) {
    json::expectObject(j);
    OwnFilePolicy out;
    out.defaultGrant = json::optionalCodedField<FileAccessGrant>(j, "defaultGrant", channel);
    out.rules = json::field(j, "rules", [channel](const Json& v) { return json::codedArray<FileRule>(v, channel); });
    out.includesGlobalRules = json::boolField(j, "includesGlobalRules");
    return out;
}

}  // namespace harrowmet

std::size_t std::hash<harrowmet::OwnFilePolicy>::operator()(const harrowmet::OwnFilePolicy& p) const noexcept {
    return harrowmet::hashValues(p.defaultGrant, p.rules, p.includesGlobalRules);
}
