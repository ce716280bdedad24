#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace harrowmet {

/// What an application's policy amounts to: one of the presets, or the user's own mix. Shown,
/// never stored.
enum class ProtectionMode { followGlobal, relaxed, standard, custom, noNetwork, fullIsolation };

inline constexpr std::array<ProtectionMode, 6> protectionModeAllCases = {
    ProtectionMode::followGlobal, ProtectionMode::relaxed,   ProtectionMode::standard,
    ProtectionMode::custom,       ProtectionMode::noNetwork, ProtectionMode::fullIsolation,
};

inline constexpr std::pair<ProtectionMode, std::string_view> protectionModeNames[] = {
    {ProtectionMode::followGlobal, "followGlobal"},
    {ProtectionMode::relaxed, "relaxed"},
    {ProtectionMode::standard, "standard"},
    {ProtectionMode::custom, "custom"},
    {ProtectionMode::noNetwork, "noNetwork"},
    {ProtectionMode::fullIsolation, "fullIsolation"},
};

/// The case name.
std::string_view rawValue(ProtectionMode mode);
/// The case whose name equals the text exactly; nothing otherwise.
std::optional<ProtectionMode> protectionModeFromRawValue(std::string_view rawValue);

}  // namespace harrowmet
