#pragma once

#include <QWidget>

#include "UI/DesignSystem/SemanticStatus.h"

namespace harrowmet {

/// Where a value comes from, as a small tinted badge ("Own", "Locked"...).
class SourceBadgeWidget : public QWidget {
    Q_OBJECT
public:
    explicit SourceBadgeWidget(InheritanceBadge badge = InheritanceBadge::fromGlobal, QWidget* parent = nullptr);

    void setBadge(InheritanceBadge badge);
    InheritanceBadge badge() const { return badge_; }
    QString text() const { return text_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    InheritanceBadge badge_;
    QString text_;
};

}  // namespace harrowmet
