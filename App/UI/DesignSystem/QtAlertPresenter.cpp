/*
 * Turns an alert request into a message box and reports the answer as an index into the request's
 * buttons. The box outlives the call that opens it, so the finished handler carries what it needs:
 * the created buttons in request order, the cancel index and the callback.
 */
#include "UI/DesignSystem/QtAlertPresenter.h"

#include <QMessageBox>
#include <QPushButton>

#include <memory>

#include "UI/Localization/QtLocalizer.h"

namespace harrowmet {

void QtAlertPresenter::present(AlertRequest request, std::function<void(std::size_t)> onEnd) {
    auto* box = new QMessageBox(parent_.data());
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setIcon(QMessageBox::NoIcon);
    box->setText(localized(request.title));
    if (!request.message.isEmpty()) box->setInformativeText(localized(request.message));
    auto buttons = std::make_shared<std::vector<QAbstractButton*>>();
    // Stays 0 when no button is marked as cancel; with several, the last one wins.
    std::size_t cancelIndex = 0;
    for (std::size_t i = 0; i < request.buttons.size(); ++i) {
        const AlertRequest::Button& b = request.buttons[i];
        const auto role = b.isCancel ? QMessageBox::RejectRole
                                     : (b.isDestructive ? QMessageBox::DestructiveRole : QMessageBox::AcceptRole);
        QPushButton* button = box->addButton(localized(b.title), role);
        if (i == 0) box->setDefaultButton(button);
        if (b.isCancel) {
            box->setEscapeButton(button);
            cancelIndex = i;
        }
        buttons->push_back(button);
    }
    // The box is also the connection's context, so destroying it drops the handler and the
    // callback with it. If no created button matches the clicked one, the cancel index is
    // reported.
    QObject::connect(box, &QMessageBox::finished, box, [box, buttons, cancelIndex, onEnd = std::move(onEnd)](int) {
        std::size_t chosen = cancelIndex;
        for (std::size_t i = 0; i < buttons->size(); ++i)
            if ((*buttons)[i] == box->clickedButton()) chosen = i;
        if (onEnd) onEnd(chosen);
    });
    box->open();
}

}  // namespace harrowmet
