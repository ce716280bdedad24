/*
 * Converts an ask kind to and from its text through one table shared by both directions.
 */
#include "SharedModels/Asks/AskKind.h"

namespace harrowmet {

std::optional<AskKind> askKind(std::string_view rawValue) {
    for (const auto& [kind, name] : askKindNames)
        if (name == rawValue) return kind;
    return std::nullopt;
}

std::string_view rawValue(AskKind kind) { return json::enumName(kind, askKindNames); }

}  // namespace harrowmet
