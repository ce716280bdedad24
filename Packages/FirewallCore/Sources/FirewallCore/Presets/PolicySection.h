#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "FirewallCore/Support/JsonCoding.h"

namespace harrowmet {

/// The three sections of an application's policy, which presets and impact reports name.
enum class PolicySection { network, file, childProcess };

inline constexpr std::array<PolicySection, 3> policySectionAllCases = {
    PolicySection::network, PolicySection::file, PolicySection::childProcess};

inline constexpr std::pair<PolicySection, std::string_view> policySectionNames[] = {
    {PolicySection::network, "network"},
    {PolicySection::file, "file"},
    {PolicySection::childProcess, "childProcess"},
};

/// The case name.
std::string_view rawValue(PolicySection section);
/// The case whose name equals the text exactly; nothing otherwise.
std::optional<PolicySection> policySectionFromRawValue(std::string_view rawValue);

/// The case name; another string fails with dataCorrupted, a non-string with typeMismatch.
template <>
struct JsonCodec<PolicySection> {
    static Json encode(PolicySection v, JsonChannel) { return std::string(rawValue(v)); }
    static PolicySection decode(const Json& j, JsonChannel) { return json::readEnum(j, policySectionNames); }
};

}  // namespace harrowmet
