/*
 * Draws an inheritance badge as small text on a rounded, tinted ground. setBadge stores the badge
 * and its localised text, which sizeHint measures and paintEvent draws, while the colours are
 * resolved against the palette at each paint.
 */
#include "UI/DesignSystem/SourceBadgeWidget.h"

#include <QPainter>
#include <QPainterPath>

#include "UI/DesignSystem/QtColors.h"
#include "UI/Localization/QtLocalizer.h"

namespace harrowmet {

SourceBadgeWidget::SourceBadgeWidget(InheritanceBadge badge, QWidget* parent) : QWidget(parent), badge_(badge) {
    // Set before the first setBadge, since sizeHint measures with this font; 10 points become 8.5.
    QFont small = font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    setFont(small);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    setBadge(badge);
}

void SourceBadgeWidget::setBadge(InheritanceBadge badge) {
    badge_ = badge;
    text_ = localized(title(badge));
    setAccessibleName(text_);
    // The size policy is fixed, so the layout must ask for the new sizeHint when the text changes.
    updateGeometry();
    update();
}

QSize SourceBadgeWidget::sizeHint() const {
    const QFontMetrics metrics(font());
    // The centred text gets 6 pixels at each side and 2 above and below: 50 by 14 becomes 62 by
    // 18.
    return {metrics.horizontalAdvance(text_) + 12, metrics.height() + 4};
}

void SourceBadgeWidget::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const BadgeLook look = badgeLook(badge_);
    QPainterPath ground;
    ground.addRoundedRect(QRectF(rect()), 4, 4);
    painter.fillPath(ground, withAlpha(qColor(look.ground, palette()), look.groundOpacity));
    painter.setPen(qColor(look.text, palette()));
    painter.drawText(rect(), Qt::AlignCenter, text_);
}

}  // namespace harrowmet
