#pragma once

#include <QColor>
#include <QPalette>

#include "UI/DesignSystem/SemanticStatus.h"

namespace harrowmet {

/// A status colour for the widget's palette: the tint itself, or the palette's secondary text colour.
inline QColor qColor(const StatusColor& color, const QPalette& palette) {
    if (color.role == StatusColor::Role::secondary) return palette.color(QPalette::PlaceholderText);
    return QColor::fromRgb(color.rgb);
}

inline QColor withAlpha(QColor color, double opacity) {
    color.setAlphaF(static_cast<float>(opacity));
    return color;
}

}  // namespace harrowmet
