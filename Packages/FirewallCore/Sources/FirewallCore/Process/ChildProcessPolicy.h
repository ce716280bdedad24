#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "FirewallCore/Support/JsonCoding.h"

namespace harrowmet {

/// Whether an application may start programs, and whether those programs count as the application.
enum class ChildProcessPolicy { followParent, ask, independent, block };

inline constexpr std::array<ChildProcessPolicy, 4> childProcessPolicyAllCases = {
    ChildProcessPolicy::followParent, ChildProcessPolicy::ask, ChildProcessPolicy::independent,
    ChildProcessPolicy::block,
};

inline constexpr std::pair<ChildProcessPolicy, std::string_view> childProcessPolicyNames[] = {
    {ChildProcessPolicy::followParent, "followParent"},
    {ChildProcessPolicy::ask, "ask"},
    {ChildProcessPolicy::independent, "independent"},
    {ChildProcessPolicy::block, "block"},
};

/// The case name.
std::string_view rawValue(ChildProcessPolicy policy);
/// The case whose name equals the text exactly; nothing otherwise.
std::optional<ChildProcessPolicy> childProcessPolicyFromRawValue(std::string_view rawValue);

/// The case name; another string fails with dataCorrupted, a non-string with typeMismatch.
template <>
struct JsonCodec<ChildProcessPolicy> {
    static Json encode(ChildProcessPolicy v, JsonChannel) { return std::string(rawValue(v)); }
    static ChildProcessPolicy decode(const Json& j, JsonChannel) { return json::readEnum(j, childProcessPolicyNames); }
};

}  // namespace harrowmet
