#pragma once

#include <QFontMetrics>
#include <QPainter>
#include <QPalette>
#include <QRect>
#include <QSize>
#include <QString>

#include <optional>
#include <string>

#include "UI/DesignSystem/SemanticStatus.h"

namespace harrowmet {

/// How a status chip is measured and drawn: shared by the chip widget and by list delegates that
/// paint chips themselves, so a chip looks the same wherever it appears.
QSize statusChipSize(const QFontMetrics& metrics, const QString& text, bool hasSymbol);
void paintStatusChip(QPainter& painter, const QRect& bounds, const QPalette& palette, const QString& text,
                     SemanticStatus status, bool isProminent, const std::optional<std::string>& systemImage);

}  // namespace harrowmet
