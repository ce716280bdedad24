#pragma once

#include <cstddef>
#include <functional>
#include <vector>

#include "FirewallCore/File/FileAccessGrant.h"
#include "FirewallCore/File/FileRule.h"
#include "FirewallCore/Support/JsonCoding.h"

namespace harrowmet {

/// The file part of the global policy, shared by every application that follows it.
struct GlobalFilePolicy {
    FileAccessGrant defaultGrant;
    std::vector<FileRule> rules;

    friend bool operator==(const GlobalFilePolicy&, const GlobalFilePolicy&) = default;
};

template <>
struct JsonCodec<GlobalFilePolicy> {
    static Json encode(const GlobalFilePolicy& v, JsonChannel channel);
    static GlobalFilePolicy decode(const Json& j, JsonChannel channel);
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::GlobalFilePolicy> {
    std::size_t operator()(const harrowmet::GlobalFilePolicy& p) const noexcept;
};
