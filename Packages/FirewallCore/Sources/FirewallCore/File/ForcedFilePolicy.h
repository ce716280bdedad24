#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "FirewallCore/File/ForcedFileRestriction.h"
#include "FirewallCore/Support/JsonCoding.h"

namespace harrowmet {

/// The file part of an application's lock.
struct ForcedFilePolicy {
    std::vector<ForcedFileRestriction> restrictions;

    ForcedFilePolicy() = default;
    explicit ForcedFilePolicy(std::vector<ForcedFileRestriction> restrictions) : restrictions(std::move(restrictions)) {}

    /// No restrictions.
    static const ForcedFilePolicy& none();

    /// This policy's restrictions followed by the other's; nothing removed or merged.
    ForcedFilePolicy merging(const ForcedFilePolicy& other) const;

    friend bool operator==(const ForcedFilePolicy&, const ForcedFilePolicy&) = default;
};

template <>
struct JsonCodec<ForcedFilePolicy> {
    static Json encode(const ForcedFilePolicy& v, JsonChannel channel);
    static ForcedFilePolicy decode(const Json& j, JsonChannel channel);
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::ForcedFilePolicy> {
    std::size_t operator()(const harrowmet::ForcedFilePolicy& p) const noexcept;
};
