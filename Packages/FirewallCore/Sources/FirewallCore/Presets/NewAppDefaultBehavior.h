#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "FirewallCore/Presets/ProtectionPreset.h"
#include "FirewallCore/Support/JsonCoding.h"

namespace harrowmet {

/// What the application does with an application it sees for the first time.
enum class NewAppDefaultBehavior { followGlobal, askOnFirstSeen, applyStandardProtection, applyRelaxedMode };

inline constexpr std::array<NewAppDefaultBehavior, 4> newAppDefaultBehaviorAllCases = {
    NewAppDefaultBehavior::followGlobal, NewAppDefaultBehavior::askOnFirstSeen,
    NewAppDefaultBehavior::applyStandardProtection, NewAppDefaultBehavior::applyRelaxedMode,
};

inline constexpr std::pair<NewAppDefaultBehavior, std::string_view> newAppDefaultBehaviorNames[] = {
    {NewAppDefaultBehavior::followGlobal, "followGlobal"},
    {NewAppDefaultBehavior::askOnFirstSeen, "askOnFirstSeen"},
    {NewAppDefaultBehavior::applyStandardProtection, "applyStandardProtection"},
    {NewAppDefaultBehavior::applyRelaxedMode, "applyRelaxedMode"},
};

/// The behaviour while the user has chosen none (or the setting cannot be read).
inline constexpr NewAppDefaultBehavior newAppDefaultBehaviorFactoryDefault = NewAppDefaultBehavior::followGlobal;

/// The preset applied without asking; absent when the user is to be asked.
std::optional<ProtectionPreset> automaticPreset(NewAppDefaultBehavior behavior);

/// The case name.
std::string_view rawValue(NewAppDefaultBehavior behavior);
/// The case whose name equals the text exactly; nothing otherwise.
std::optional<NewAppDefaultBehavior> newAppDefaultBehaviorFromRawValue(std::string_view rawValue);

/// The case name; another string fails with dataCorrupted, a non-string with typeMismatch.
template <>
struct JsonCodec<NewAppDefaultBehavior> {
    static Json encode(NewAppDefaultBehavior v, JsonChannel) { return std::string(rawValue(v)); }
    static NewAppDefaultBehavior decode(const Json& j, JsonChannel) {
        return json::readEnum(j, newAppDefaultBehaviorNames);
    }
};

}  // namespace harrowmet
