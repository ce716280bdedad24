#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "FirewallCore/Policy/PolicySource.h"

namespace harrowmet {

/// The one status by which chips, badges and tiles pick their colour.
enum class SemanticStatus { allow, ask, block, custom, neutral };

inline constexpr std::array<SemanticStatus, 5> semanticStatusAllCases = {
    SemanticStatus::allow, SemanticStatus::ask, SemanticStatus::block, SemanticStatus::custom, SemanticStatus::neutral};

/// A colour as the views draw it: either one of the palette's tints or the platform's secondary text
/// colour, which follows the desktop theme.
struct StatusColor {
    enum class Role { tint, secondary };
    Role role = Role::secondary;
    std::uint32_t rgb = 0;  // 0xRRGGBB when role is tint
    friend bool operator==(const StatusColor&, const StatusColor&) = default;
};

namespace Palette {
inline constexpr StatusColor green{StatusColor::Role::tint, 0x2E9D4A};
inline constexpr StatusColor orange{StatusColor::Role::tint, 0xE8850C};
inline constexpr StatusColor red{StatusColor::Role::tint, 0xD93B30};
inline constexpr StatusColor blue{StatusColor::Role::tint, 0x2F74D0};
inline constexpr StatusColor secondary{StatusColor::Role::secondary, 0};
}  // namespace Palette

/// allow green, ask orange, block red, custom blue, neutral secondary.
StatusColor color(SemanticStatus status);
std::string_view rawValue(SemanticStatus status);

/// Where a shown value comes from.
enum class InheritanceBadge { followGlobal, fromGlobal, own, forced, external };

inline constexpr std::array<InheritanceBadge, 5> inheritanceBadgeAllCases = {
    InheritanceBadge::followGlobal, InheritanceBadge::fromGlobal, InheritanceBadge::own, InheritanceBadge::forced,
    InheritanceBadge::external};

/// The localisation key ("badge.own", ...).
std::string_view title(InheritanceBadge badge);
/// own custom, forced ask, the others neutral.
SemanticStatus status(InheritanceBadge badge);
/// global fromGlobal, app own, forced forced, external external (followGlobal is never derived).
InheritanceBadge inheritanceBadge(PolicySource source);

/// How a source badge is drawn: its text colour (secondary for a neutral badge) and the ground,
/// the status colour at a tenth of its strength.
struct BadgeLook {
    StatusColor text;
    StatusColor ground;
    double groundOpacity = 0.1;
    friend bool operator==(const BadgeLook&, const BadgeLook&) = default;
};
BadgeLook badgeLook(InheritanceBadge badge);

/// The count colour of a statistic tile: the status colour, or the primary text colour when the tile
/// has no status (none returned).
struct TileLook {
    bool usesPrimaryText = true;
    StatusColor count;
    friend bool operator==(const TileLook&, const TileLook&) = default;
};
TileLook tileLook(const SemanticStatus* status);

}  // namespace harrowmet
