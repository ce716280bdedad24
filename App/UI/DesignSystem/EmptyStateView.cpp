/*
 * Builds two passive widgets from localized text and symbol icons: a centred placeholder for empty
 * screens and a one-line warning. Both are laid out once in their constructors, and their labels
 * are children of the widget, which deletes them.
 */
#include "UI/DesignSystem/EmptyStateView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "UI/DesignSystem/QtColors.h"
#include "UI/DesignSystem/QtSymbolIcons.h"
#include "UI/Localization/QtLocalizer.h"
#include "UI/Localization/ShellKeys.h"

namespace harrowmet {

EmptyStateView::EmptyStateView(const LocalizedText& title, const LocalizedText& message, const std::string& systemImage,
                               QWidget* parent)
    : QWidget(parent), title_(new QLabel(localized(title), this)), message_(new QLabel(localized(message), this)) {
    auto* layout = new QVBoxLayout(this);
    // Equal stretches here and at the end share the spare height, keeping the content vertically
    // centred.
    layout->addStretch(1);
    auto* icon = new QLabel(this);
    icon->setPixmap(QtSymbolIcons::icon(systemImage).pixmap(48, 48));
    icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(icon);
    QFont titleFont = title_->font();
    // Scales from the inherited font, so a 10-point base gives a 13.5-point title.
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.35);
    titleFont.setWeight(QFont::DemiBold);
    title_->setFont(titleFont);
    title_->setAlignment(Qt::AlignCenter);
    title_->setWordWrap(true);
    message_->setAlignment(Qt::AlignCenter);
    message_->setWordWrap(true);
    // Using a palette role instead of a fixed colour lets the muted text follow palette changes.
    message_->setForegroundRole(QPalette::PlaceholderText);
    layout->addSpacing(6);
    layout->addWidget(title_);
    layout->addWidget(message_);
    layout->addStretch(1);
    layout->setContentsMargins(40, 24, 40, 24);
}

QString EmptyStateView::title() const { return title_->text(); }
QString EmptyStateView::message() const { return message_->text(); }

EnforcementPendingNotice::EnforcementPendingNotice(QWidget* parent) : QWidget(parent) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* icon = new QLabel(this);
    icon->setPixmap(QtSymbolIcons::icon("exclamationmark.triangle").pixmap(16, 16));
    auto* text = new QLabel(localized(ShellKeys::enforcementPendingNotice), this);
    QPalette orange = text->palette();
    orange.setColor(QPalette::WindowText, qColor(Palette::orange, orange));
    text->setPalette(orange);
    text->setWordWrap(true);
    layout->addWidget(icon);
    // The stretch factor gives the text all the width the icon leaves.
    layout->addWidget(text, 1);
    // The icon carries no text, so the widget takes the sentence as its accessible name.
    setAccessibleName(text->text());
}

}  // namespace harrowmet
