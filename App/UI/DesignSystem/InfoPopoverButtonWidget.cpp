/*
 * Shows a localised text in a popup frame below a tool button. A click runs toggle, which closes a
 * visible frame or builds a new one, with popover_ as the link between clicks.
 */
#include "UI/DesignSystem/InfoPopoverButtonWidget.h"

#include <QFrame>
#include <QLabel>
#include <QVBoxLayout>

#include "UI/DesignSystem/QtSymbolIcons.h"
#include "UI/Localization/QtLocalizer.h"
#include "UI/Localization/ShellKeys.h"

namespace harrowmet {

InfoPopoverButtonWidget::InfoPopoverButtonWidget(std::string key, QWidget* parent)
    : QToolButton(parent), key_(std::move(key)) {
    setIcon(QtSymbolIcons::icon("info.circle"));
    setAutoRaise(true);
    setAccessibleName(localized(ShellKeys::moreInfo));
    setToolTip(localized(ShellKeys::moreInfo));
    connect(this, &QToolButton::clicked, this, &InfoPopoverButtonWidget::toggle);
}

bool InfoPopoverButtonWidget::isPresented() const { return popover_ && popover_->isVisible(); }

void InfoPopoverButtonWidget::toggle() {
    if (isPresented()) {
        popover_->close();
        return;
    }
    auto* frame = new QFrame(this, Qt::Popup);
    // Closing deletes the frame, and popover_, being a QPointer, then reads as null, so
    // isPresented needs no cleanup.
    frame->setAttribute(Qt::WA_DeleteOnClose);
    frame->setFrameShape(QFrame::StyledPanel);
    auto* layout = new QVBoxLayout(frame);
    auto* label = new QLabel(localized(key_), frame);
    label->setWordWrap(true);
    label->setMaximumWidth(320);
    layout->addWidget(label);
    frame->adjustSize();
    // Needs the size settled by adjustSize: a button 20 wide and a frame 120 wide give x = 10 - 60
    // = -50, which centres the frame.
    frame->move(mapToGlobal(QPoint(width() / 2 - frame->width() / 2, height())));
    popover_ = frame;
    frame->show();
}

}  // namespace harrowmet
