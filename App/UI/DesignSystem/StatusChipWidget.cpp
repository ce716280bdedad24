/*
 * Holds one status chip and leaves measuring and drawing to the shared chip functions. setChip
 * keeps the unlocalised source beside the shown text, so a language change can run it again with
 * the stored values.
 */
#include "UI/DesignSystem/StatusChipWidget.h"

#include <QEvent>
#include <QPainter>

#include "UI/DesignSystem/QtChipPainter.h"
#include "UI/Localization/QtLocalizer.h"

namespace harrowmet {

StatusChipWidget::StatusChipWidget(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void StatusChipWidget::setChip(const LocalizedText& text, SemanticStatus status, bool isProminent,
                               std::optional<std::string> systemImage) {
    const QString shown = localized(text);
    // Must be computed before the members are overwritten. Only the symbol's presence counts,
    // because its slot has a fixed width: swapping one symbol for another needs a repaint but no
    // new layout.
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

QSize StatusChipWidget::sizeHint() const { return statusChipSize(QFontMetrics(font()), text_, systemImage_.has_value()); }

void StatusChipWidget::changeEvent(QEvent* event) {
    // Here the text argument refers to source_ itself, so setChip assigns it to itself, which is
    // harmless; the symbol is passed as a copy.
    if (event->type() == QEvent::LanguageChange) setChip(source_, status_, isProminent_, systemImage_);
    QWidget::changeEvent(event);
}

void StatusChipWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintStatusChip(painter, rect(), palette(), text_, status_, isProminent_, systemImage_);
}

}  // namespace harrowmet
