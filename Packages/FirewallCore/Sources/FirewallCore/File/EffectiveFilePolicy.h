#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "FirewallCore/File/FileAccessDecision.h"
#include "FirewallCore/File/FileAccessGrant.h"
#include "FirewallCore/File/FileOperation.h"
#include "FirewallCore/File/FilePath.h"
#include "FirewallCore/File/FilePathMatchingOptions.h"
#include "FirewallCore/File/FileRule.h"
#include "FirewallCore/File/ForcedFileRestriction.h"
#include "FirewallCore/Policy/PolicySource.h"
#include "FirewallCore/Support/JsonCoding.h"

namespace harrowmet {

/// One application's resolved file policy, as the enforcers consult it.
struct EffectiveFilePolicy {
    Sourced<FileAccessGrant> defaultGrant;
    /// In resolution order; the order only breaks ties.
    std::vector<Sourced<FileRule>> rules;
    std::vector<ForcedFileRestriction> forcedRestrictions;
    FilePathMatchingOptions matchingOptions;

    EffectiveFilePolicy(Sourced<FileAccessGrant> defaultGrant, std::vector<Sourced<FileRule>> rules,
                        std::vector<ForcedFileRestriction> forcedRestrictions, FilePathMatchingOptions matchingOptions)
        : defaultGrant(defaultGrant), rules(std::move(rules)), forcedRestrictions(std::move(forcedRestrictions)),
          matchingOptions(matchingOptions) {}

    /// One pass over the rules and one over the restrictions; copies no list.
    FileAccessDecision access(const FilePath& to) const;
    bool allows(FileOperation operation, const FilePath& at) const { return access(at).allows(operation); }

    friend bool operator==(const EffectiveFilePolicy&, const EffectiveFilePolicy&) = default;
};

/// Every key always written and required.
template <>
struct JsonCodec<EffectiveFilePolicy> {
    static Json encode(const EffectiveFilePolicy& v, JsonChannel channel);
    static EffectiveFilePolicy decode(const Json& j, JsonChannel channel);
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::EffectiveFilePolicy> {
    std::size_t operator()(const harrowmet::EffectiveFilePolicy& p) const noexcept;
};
