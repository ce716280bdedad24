/*
 * Resolves a path to an access decision and converts the whole policy to and from JSON. The most
 * specific matching rule supplies the grant, and the default applies only when no rule matches.
 * Forced denials are worked out separately and handed on beside either grant, so they can override
 * it later.
 */
#include "FirewallCore/File/EffectiveFilePolicy.h"

#include "FirewallCore/File/FileMatcher.h"
#include "FirewallCore/File/RuntimeFiles.h"
#include "FirewallCore/Support/Hashing.h"

namespace harrowmet {

FileAccessDecision EffectiveFilePolicy::access(const FilePath& to) const {
    // Points into the rule list and is null when nothing matches; the decision receives the rule
    // by value.
    const Sourced<FileRule>* matched = FileMatcher::mostSpecificRuleEntry(to, rules, matchingOptions);
    const FileOperationSet denied = FileMatcher::forcedDeniedOperations(to, forcedRestrictions, matchingOptions);
    if (!matched) {
        // A default that withholds what every program needs to start (isolation, "No access") still
        // lets those reads through: a program that cannot load its libraries is broken, not protected.
        const FileOperationSet withheld =
            (FileOperationSet::read | FileOperationSet::modify) - defaultGrant.value.operations();
        // If the default allows nothing and the path's runtime operations are read, the withheld
        // set is read and modify and the missing set is read. Operations the default merely asks
        // about count as withheld too. When nothing is withheld, the runtime lookup is skipped.
        const FileOperationSet missing =
            withheld.isEmpty() ? FileOperationSet::none : RuntimeFiles::operations(to) & withheld;
        if (missing.isEmpty()) return FileAccessDecision(to, defaultGrant, denied, std::nullopt);
        Sourced<FileAccessGrant> base = defaultGrant;
        // The change is made to a copy, so the policy's own default stays as it was, and the
        // widened grant still reports the default's source.
        base.value = FileAccessGrant(base.value.operations() | missing, base.value.askOperations());
        return FileAccessDecision(to, base, denied, std::nullopt);
    }
    // A matching rule replaces the default completely, and the runtime allowance is not added to
    // it, so a rule that denies reads also denies them for runtime files.
    return FileAccessDecision(to, Sourced<FileAccessGrant>(matched->value.grant, matched->source), denied, *matched);
}

Json JsonCodec<EffectiveFilePolicy>::encode(const EffectiveFilePolicy& v, JsonChannel channel) {
    Json out = Json::object();
    out["defaultGrant"] = JsonCodec<Sourced<FileAccessGrant>>::encode(v.defaultGrant, channel);
    out["rules"] = json::encodeArray(v.rules, channel);
    out["forcedRestrictions"] = json::encodeArray(v.forcedRestrictions, channel);
    out["matchingOptions"] = JsonCodec<FilePathMatchingOptions>::encode(v.matchingOptions, channel);
    return out;
}

EffectiveFilePolicy JsonCodec<EffectiveFilePolicy>::decode(const Json& j, JsonChannel channel) {
    json::expectObject(j);
    auto defaultGrant = json::codedField<Sourced<FileAccessGrant>>(j, "defaultGrant", channel);
    auto rules = json::field(j, "rules", [channel](const Json& v) { return json::codedArray<Sourced<FileRule>>(v, channel); });
    auto restrictions = json::field(
        j, "forcedRestrictions", [channel](const Json& v) { return json::codedArray<ForcedFileRestriction>(v, channel); });
    const auto options = json::codedField<FilePathMatchingOptions>(j, "matchingOptions", channel);
    return EffectiveFilePolicy(defaultGrant, std::move(rules), std::move(restrictions), options);
}

}  // namespace harrowmet

std::size_t std::hash<harrowmet::EffectiveFilePolicy>::operator()(const harrowmet::EffectiveFilePolicy& p) const noexcept {
    // Covers the same four members as equality; the order of the rules and restrictions counts in
    // both.
    return harrowmet::hashValues(p.defaultGrant, p.rules, p.forcedRestrictions, p.matchingOptions);
}
