/*
 * Maps policy sources to badges, badges to statuses and statuses to colours, so that a look is
 * decided in one chain. A source of app, for instance, becomes the badge own, then the status
 * custom, then blue. The functions are pure and hold no state. The results are toolkit-free
 * descriptions; the secondary role is turned into a real colour where a palette is at hand.
 */
#include "UI/DesignSystem/SemanticStatus.h"

namespace harrowmet {

StatusColor color(SemanticStatus status) {
    switch (status) {
        case SemanticStatus::allow: return Palette::green;
        case SemanticStatus::ask: return Palette::orange;
        case SemanticStatus::block: return Palette::red;
        case SemanticStatus::custom: return Palette::blue;
        case SemanticStatus::neutral: return Palette::secondary;
    }
    // Reached for a value outside the enumerators. The switches here have no default, which lets a
    // compiler warn when a new enumerator is left out.
    return Palette::secondary;
}

std::string_view rawValue(SemanticStatus status) {
    switch (status) {
        case SemanticStatus::allow: return "allow";
        case SemanticStatus::ask: return "ask";
        case SemanticStatus::block: return "block";
        case SemanticStatus::custom: return "custom";
        case SemanticStatus::neutral: return "neutral";
    }
    return "neutral";
}

// Returns a localisation key, not display text; the caller has to look it up.
std::string_view title(InheritanceBadge badge) {
    switch (badge) {
        case InheritanceBadge::followGlobal: return "badge.followGlobal";
        case InheritanceBadge::fromGlobal: return "badge.fromGlobal";
        case InheritanceBadge::own: return "badge.own";
        case InheritanceBadge::forced: return "badge.forced";
        case InheritanceBadge::external: return "badge.external";
    }
    return "badge.external";
}

SemanticStatus status(InheritanceBadge badge) {
    switch (badge) {
        case InheritanceBadge::own: return SemanticStatus::custom;
        case InheritanceBadge::forced: return SemanticStatus::ask;
        case InheritanceBadge::followGlobal:
        case InheritanceBadge::fromGlobal:
        case InheritanceBadge::external: return SemanticStatus::neutral;
    }
    return SemanticStatus::neutral;
}

InheritanceBadge inheritanceBadge(PolicySource source) {
    switch (source) {
        case PolicySource::global: return InheritanceBadge::fromGlobal;
        case PolicySource::app: return InheritanceBadge::own;
        case PolicySource::forced: return InheritanceBadge::forced;
        case PolicySource::external: return InheritanceBadge::external;
    }
    return InheritanceBadge::external;
}

BadgeLook badgeLook(InheritanceBadge badge) {
    const SemanticStatus s = status(badge);
    return BadgeLook{s == SemanticStatus::neutral ? Palette::secondary : color(s), color(s), 0.1};
}

TileLook tileLook(const SemanticStatus* status) {
    // Null means no status. The count colour is then just a default value, and callers must check
    // usesPrimaryText before reading it.
    if (!status) return TileLook{true, {}};
    return TileLook{false, color(*status)};
}

}  // namespace harrowmet
