/*
 * Keeps the two network lists, their text names and their JSON form in step. A single name table
 * serves the conversion to text, the lookup from text and the JSON codec, so a name written by one
 * path is read back by the others.
 */
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "FirewallCore/Support/JsonCoding.h"

namespace harrowmet {

/// One of the two network lists.
enum class NetworkListKind { whitelist, blacklist };

inline constexpr std::array<NetworkListKind, 2> networkListKindAllCases = {NetworkListKind::whitelist,
                                                                          NetworkListKind::blacklist};

// These strings are also the stored JSON values: changing one changes what is written and which
// text is still accepted.
inline constexpr std::pair<NetworkListKind, std::string_view> networkListKindNames[] = {
    {NetworkListKind::whitelist, "whitelist"},
    {NetworkListKind::blacklist, "blacklist"},
};

/// The case name.
inline std::string_view rawValue(NetworkListKind kind) { return json::enumName(kind, networkListKindNames); }
/// The case whose name equals the text exactly; nothing otherwise.
inline std::optional<NetworkListKind> networkListKindFromRawValue(std::string_view rawValue) {
    for (const auto& [kind, name] : networkListKindNames)
        if (name == rawValue) return kind;
    return std::nullopt;
}

template <>
struct JsonCodec<NetworkListKind> {
    static Json encode(NetworkListKind v, JsonChannel) { return std::string(rawValue(v)); }
    static NetworkListKind decode(const Json& j, JsonChannel) { return json::readEnum(j, networkListKindNames); }
};

}  // namespace harrowmet
