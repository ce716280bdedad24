#include "UI/DesignSystem/StatusChipWidget.h"

#include <QEvent>
#include <QPainter>
#include <QPainterPath>

#include "UI/DesignSystem/QtColors.h"
#include "UI/DesignSystem/QtSymbolIcons.h"
#include "UI/Localization/QtLocalizer.h"

namespace harrowmet {
namespace {
constexpr int horizontalInset = 8;
constexpr int verticalInset = 3;
constexpr int spacing = 5;
constexpr int dot = 7;
constexpr int symbol = 12;
}  // namespace

StatusChipWidget::StatusChipWidget(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void StatusChipWidget::setChip(const LocalizedText& text, SemanticStatus status, bool isProminent,
                               std::optional<std::string> systemImage) {
    const QString shown = localized(text);
    const bool resized = shown != text_ || systemImage.has_value() != systemImage_.has_value();
    source_ = text;
    text_ = shown;
    status_ = status;
    isProminent_ = isProminent;
    systemImage_ = std::move(systemImage);
    setAccessibleName(text_);
    if (resized) updateGeometry();
    update();
}

QSize StatusChipWidget::sizeHint() const {
    const QFontMetrics metrics(font());
    int width = horizontalInset * 2 + dot + spacing + metrics.horizontalAdvance(text_);
    if (systemImage_) width += symbol + spacing;
    return {width, std::max(metrics.height(), dot) + verticalInset * 2};
}

void StatusChipWidget::changeEvent(QEvent* event) {
    if (event->type() == QEvent::LanguageChange) setChip(source_, status_, isProminent_, systemImage_);
    QWidget::changeEvent(event);
}

void StatusChipWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QColor tint = qColor(color(status_), palette());
    const QRectF bounds = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath capsule;
    capsule.addRoundedRect(bounds, bounds.height() / 2, bounds.height() / 2);
    painter.fillPath(capsule, withAlpha(tint, 0.1));

    int x = horizontalInset;
    const int middle = height() / 2;
    if (systemImage_) {
        QtSymbolIcons::icon(*systemImage_).paint(&painter, QRect(x, middle - symbol / 2, symbol, symbol));
        x += symbol + spacing;
    }
    painter.setPen(Qt::NoPen);
    painter.setBrush(tint);
    painter.drawEllipse(QRectF(x, middle - dot / 2.0, dot, dot));
    x += dot + spacing;
    painter.setPen(isProminent_ ? palette().color(QPalette::WindowText) : palette().color(QPalette::PlaceholderText));
    painter.drawText(QRect(x, 0, width() - x - horizontalInset, height()), Qt::AlignVCenter | Qt::AlignLeft, text_);
}

}  // namespace harrowmet
