/*
 * Measures and draws a status chip from one set of constants. Both functions lay out inset,
 * optional symbol, dot, text and inset in that order, so a change to one must be matched in the
 * other or the text is cut or left with a gap.
 */
#include "UI/DesignSystem/QtChipPainter.h"

#include <QPainterPath>

#include "UI/DesignSystem/QtColors.h"
#include "UI/DesignSystem/QtSymbolIcons.h"

namespace harrowmet {
namespace {
constexpr int horizontalInset = 8;
constexpr int verticalInset = 3;
constexpr int spacing = 5;
constexpr int dot = 7;
constexpr int symbol = 12;
}  // namespace

// With a text 40 wide the width is 16 + 7 + 5 + 40 = 68, and a symbol adds 12 + 5 to make 85.
QSize statusChipSize(const QFontMetrics& metrics, const QString& text, bool hasSymbol) {
    int width = horizontalInset * 2 + dot + spacing + metrics.horizontalAdvance(text);
    if (hasSymbol) width += symbol + spacing;
    return {width, std::max(metrics.height(), dot) + verticalInset * 2};
}

void paintStatusChip(QPainter& painter, const QRect& bounds, const QPalette& palette, const QString& text,
                     SemanticStatus status, bool isProminent, const std::optional<std::string>& systemImage) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor tint = qColor(color(status), palette);
    const QRectF frame = QRectF(bounds).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath capsule;
    capsule.addRoundedRect(frame, frame.height() / 2, frame.height() / 2);
    painter.fillPath(capsule, withAlpha(tint, 0.1));

    int x = bounds.x() + horizontalInset;
    const int middle = bounds.y() + bounds.height() / 2;
    // An unknown symbol name yields an empty icon, yet its space is still taken, which agrees with
    // statusChipSize.
    if (systemImage) {
        QtSymbolIcons::icon(*systemImage).paint(&painter, QRect(x, middle - symbol / 2, symbol, symbol));
        x += symbol + spacing;
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(tint);
    painter.drawEllipse(QRectF(x, middle - dot / 2.0, dot, dot));
    x += dot + spacing;
    painter.setPen(isProminent ? palette.color(QPalette::WindowText) : palette.color(QPalette::PlaceholderText));
    // QRect::right() is x + width - 1, hence the + 1: in a chip 68 wide at 0, x is 20 and 67 - 20
    // - 8 + 1 = 40, exactly the measured text.
    painter.drawText(QRect(x, bounds.y(), bounds.right() - x - horizontalInset + 1, bounds.height()),
                     Qt::AlignVCenter | Qt::AlignLeft, text);
    painter.restore();
}

}  // namespace harrowmet
