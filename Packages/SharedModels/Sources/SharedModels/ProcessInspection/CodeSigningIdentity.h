#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace harrowmet {

/// The team and signing identifiers of a piece of code.
struct CodeSigningIdentity {
    std::optional<std::string> teamIdentifier;
    std::optional<std::string> signingIdentifier;

    friend bool operator==(const CodeSigningIdentity&, const CodeSigningIdentity&) = default;
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::CodeSigningIdentity> {
    // Per field: a marker 1 and the text when present, a marker 0 when absent, so that an absent
    // identifier never hashes like an empty one.
    std::size_t operator()(const harrowmet::CodeSigningIdentity& c) const noexcept {
        std::size_t seed = 0;
        auto mix = [&seed](std::size_t h) { seed ^= h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
        for (const auto* field : {&c.teamIdentifier, &c.signingIdentifier}) {
            mix(field->has_value() ? 1 : 0);
            if (*field) mix(std::hash<std::string>{}(**field));
        }
        return seed;
    }
};
