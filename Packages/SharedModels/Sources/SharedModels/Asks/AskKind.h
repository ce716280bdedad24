#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "FirewallCore/Support/JsonCoding.h"

namespace harrowmet {

/// What a service asks the application about.
enum class AskKind { network, processLaunch, fileAccess };

inline constexpr std::pair<AskKind, std::string_view> askKindNames[] = {
    {AskKind::network, "network"},
    {AskKind::processLaunch, "processLaunch"},
    {AskKind::fileAccess, "fileAccess"},
};

/// The kind whose name is exactly `rawValue`; none for any other text.
std::optional<AskKind> askKind(std::string_view rawValue);
std::string_view rawValue(AskKind kind);

template <>
struct JsonCodec<AskKind> {
    static Json encode(AskKind v, JsonChannel) { return std::string(json::enumName(v, askKindNames)); }
    static AskKind decode(const Json& j, JsonChannel) { return json::readEnum(j, askKindNames); }
};

}  // namespace harrowmet
