#include "Features/Activity/MiddleElidedLabelWidget.h"

#include <QResizeEvent>

namespace harrowmet {

MiddleElidedLabelWidget::MiddleElidedLabelWidget(QWidget* parent) : QLabel(parent) {
    setTextFormat(Qt::PlainText);
    setWordWrap(false);
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

void MiddleElidedLabelWidget::setFullText(const QString& text) {
    if (text == full_ && !QLabel::text().isEmpty()) return;
    full_ = text;
    setToolTip(text);
    setAccessibleName(text);
    elide();
}

QSize MiddleElidedLabelWidget::minimumSizeHint() const { return {fontMetrics().horizontalAdvance(QStringLiteral("…")) * 4, QLabel::minimumSizeHint().height()}; }

QSize MiddleElidedLabelWidget::sizeHint() const {
    return {fontMetrics().horizontalAdvance(full_) + 4, QLabel::sizeHint().height()};
}

void MiddleElidedLabelWidget::resizeEvent(QResizeEvent* event) {
    QLabel::resizeEvent(event);
    elide();
}

void MiddleElidedLabelWidget::elide() {
    const QString shown = fontMetrics().elidedText(full_, Qt::ElideMiddle, std::max(0, contentsRect().width()));
    if (shown != QLabel::text()) QLabel::setText(shown);
}

}  // namespace harrowmet
