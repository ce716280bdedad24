/*
 * Shows a count above a caption on a rounded ground and can act as a button. setTile supplies the
 * content and the selected state, setAction decides whether the tile reacts to input, and the two
 * can be called in either order. The stored action is the switch: the mouse and key handlers test
 * it before they do anything of their own.
 */
#include "UI/DesignSystem/StatTileWidget.h"

#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

#include "UI/DesignSystem/QtColors.h"
#include "UI/Localization/QtLocalizer.h"

namespace harrowmet {

// The labels are children of the tile, which deletes them. The tile starts without an action and
// so stays out of the focus chain until setAction is given one.
StatTileWidget::StatTileWidget(QWidget* parent) : QWidget(parent), count_(new QLabel(this)), caption_(new QLabel(this)) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(10, 10, 10, 10);
    layout->setSpacing(2);
    QFont countFont = count_->font();
    countFont.setPointSizeF(countFont.pointSizeF() * 1.45);
    countFont.setWeight(QFont::DemiBold);
    countFont.setStyleHint(QFont::Monospace);
    count_->setFont(countFont);
    QFont captionFont = caption_->font();
    captionFont.setPointSizeF(captionFont.pointSizeF() * 0.85);
    caption_->setFont(captionFont);
    caption_->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(count_);
    layout->addWidget(caption_);
    setFocusPolicy(Qt::NoFocus);
}

void StatTileWidget::setTile(std::int64_t count, const LocalizedText& caption, std::optional<SemanticStatus> status,
                             bool isSelected) {
    count_->setText(QString::number(count));
    caption_->setText(localized(caption));
    // tileLook takes a pointer, with null for no status. It points into the parameter and the
    // result is a value, so nothing refers to it after the call.
    const TileLook look = tileLook(status ? &*status : nullptr);
    QPalette countPalette = count_->palette();
    // The primary colour comes from the tile's palette, not the label's: the label's may still
    // hold the tint of an earlier status.
    countPalette.setColor(QPalette::WindowText,
                          look.usesPrimaryText ? palette().color(QPalette::WindowText) : qColor(look.count, palette()));
    count_->setPalette(countPalette);
    isSelected_ = isSelected;
    setAccessibleName(count_->text() + QLatin1Char(' ') + caption_->text());
    update();
}

// An empty function turns the tile back into a plain display, without focus or the pointing hand.
void StatTileWidget::setAction(std::function<void()> action) {
    action_ = std::move(action);
    setFocusPolicy(action_ ? Qt::StrongFocus : Qt::NoFocus);
    setCursor(action_ ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

void StatTileWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // Half a pixel inwards puts the 1 pixel border on pixel centres, so it is drawn crisply and
    // inside the widget.
    const QRectF bounds = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(bounds, 8, 8);
    const QColor accent = palette().color(QPalette::Highlight);
    painter.fillPath(shape, isSelected_ ? withAlpha(accent, 0.14) : withAlpha(palette().color(QPalette::WindowText), 0.04));
    if (isSelected_) {
        painter.setPen(QPen(withAlpha(accent, 0.5), 1));
        painter.drawPath(shape);
    }
}

void StatTileWidget::mouseReleaseEvent(QMouseEvent* event) {
    // Testing the release position lets the user cancel a press by dragging off the tile before
    // letting go.
    if (action_ && event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) action_();
    QWidget::mouseReleaseEvent(event);
}

void StatTileWidget::keyPressEvent(QKeyEvent* event) {
    if (action_ && (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter)) {
        action_();
        // Returning here keeps the handled key from the base class, which would ignore the event
        // and let it travel on to the parent.
        return;
    }
    QWidget::keyPressEvent(event);
}

}  // namespace harrowmet
