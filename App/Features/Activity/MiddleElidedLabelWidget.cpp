#include "Features/Activity/MiddleElidedLabelWidget.h"

#include <QFontMetricsF>
#include <QResizeEvent>

#include <algorithm>
#include <cmath>

namespace harrowmet {

MiddleElidedLabelWidget::MiddleElidedLabelWidget(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    // Asks for the whole text's width and gives it up down to the minimum when the layout has less.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

void MiddleElidedLabelWidget::setFullText(const QString& text) {
    if (text == full_ && !QLabel::text().isEmpty()) return;
    full_ = text;
    setToolTip(text);
    setAccessibleName(text);
    updateGeometry();
    elide();
}

QSize MiddleElidedLabelWidget::minimumSizeHint() const { return {fontMetrics().horizontalAdvance(QStringLiteral("…")) * 4, QLabel::minimumSizeHint().height()}; }

QSize MiddleElidedLabelWidget::sizeHint() const {
    const QMargins margins = contentsMargins();
    const int text = static_cast<int>(std::ceil(QFontMetricsF(font()).horizontalAdvance(full_)));
    return {text + margins.left() + margins.right() + 2 * margin() + 1, QLabel::sizeHint().height()};
}

void MiddleElidedLabelWidget::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

void MiddleElidedLabelWidget::elide() {
    // Measured in fractions of a pixel: a rounded width can take a letter from a text that fits.
    const QFontMetricsF metrics(font());
    const qreal room = std::max(0, contentsRect().width() - 2 * margin());
    const QString shown = metrics.horizontalAdvance(full_) <= room ? full_ : metrics.elidedText(full_, Qt::ElideMiddle, room);
    if (shown != QLabel::text()) QLabel::setText(shown);
}

}  // namespace harrowmet
