#pragma once

#include <array>
#include <optional>
#include <set>
#include <string_view>
#include <utility>

#include "FirewallCore/Presets/PolicySection.h"
#include "FirewallCore/Support/JsonCoding.h"

namespace harrowmet {

/// A level of protection set on an application in one step; the order is the order offered to
/// the user.
enum class ProtectionPreset { followGlobal, relaxed, standard, noNetwork, fullIsolation };

inline constexpr std::array<ProtectionPreset, 5> protectionPresetAllCases = {
    ProtectionPreset::followGlobal, ProtectionPreset::relaxed, ProtectionPreset::standard,
    ProtectionPreset::noNetwork, ProtectionPreset::fullIsolation,
};

inline constexpr std::pair<ProtectionPreset, std::string_view> protectionPresetNames[] = {
    {ProtectionPreset::followGlobal, "followGlobal"},
    {ProtectionPreset::relaxed, "relaxed"},
    {ProtectionPreset::standard, "standard"},
    {ProtectionPreset::noNetwork, "noNetwork"},
    {ProtectionPreset::fullIsolation, "fullIsolation"},
};

/// The sections a preset sets: the network alone for noNetwork, all three otherwise.
std::set<PolicySection> affectedSections(ProtectionPreset preset);

/// The case name.
std::string_view rawValue(ProtectionPreset preset);
/// The case whose name equals the text exactly; nothing otherwise.
std::optional<ProtectionPreset> protectionPresetFromRawValue(std::string_view rawValue);

/// The case name; another string fails with dataCorrupted, a non-string with typeMismatch.
template <>
struct JsonCodec<ProtectionPreset> {
    static Json encode(ProtectionPreset v, JsonChannel) { return std::string(rawValue(v)); }
    static ProtectionPreset decode(const Json& j, JsonChannel) { return json::readEnum(j, protectionPresetNames); }
};

}  // namespace harrowmet
