/*
 * Computes how wide a line edit must be for its placeholder and raises the field's minimum width
 * to that. The result depends on the field's current font, margins, style and placeholder, so
 * these should be set before fitPlaceholder is called.
 */
#include "UI/DesignSystem/QtTextFit.h"

#include <QFontMetricsF>
#include <QLineEdit>
#include <QStyle>
#include <QStyleOptionFrame>

#include <cmath>

namespace harrowmet {

int placeholderWidth(const QLineEdit* field) {
    // As QLineEdit measures its own size hint, with the placeholder in place of its default text.
    constexpr int horizontalMargin = 2;
    const QMargins text = field->textMargins();
    const QMargins contents = field->contentsMargins();
    // Rounds up so that a fraction of a pixel is not cut: with zero margins, a text 120.3 wide
    // gives 121 + 4 + 2 = 127 before the style adds its frame.
    const int width = static_cast<int>(std::ceil(QFontMetricsF(field->font()).horizontalAdvance(field->placeholderText()))) +
                      2 * horizontalMargin + text.left() + text.right() + contents.left() + contents.right() + 2;
    QStyleOptionFrame option;
    option.initFrom(field);
    option.lineWidth = field->hasFrame() ? field->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, field) : 0;
    option.midLineWidth = 0;
    option.state |= QStyle::State_Sunken;
    return field->style()->sizeFromContents(QStyle::CT_LineEdit, &option, QSize(width, field->fontMetrics().height()), field).width();
}

void fitPlaceholder(QLineEdit* field) {
    const int needed = placeholderWidth(field);
    // Raises the minimum but does not lower it, so a larger width set elsewhere survives, and a
    // later, shorter placeholder does not shrink the field.
    if (field->minimumWidth() < needed) field->setMinimumWidth(needed);
}

}  // namespace harrowmet
