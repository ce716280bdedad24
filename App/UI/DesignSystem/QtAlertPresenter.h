#pragma once

#include <QPointer>
#include <QWidget>

#include "UI/DesignSystem/AlertPresenter.h"

namespace harrowmet {

/// Alerts as window-modal message boxes opened with open(): the event loop keeps running, and the
/// answer arrives through the box's finished signal. An alert whose window went away is never answered.
class QtAlertPresenter final : public AlertPresenter {
public:
    /// `parent` may be null (an application-modal box) or go away later.
    explicit QtAlertPresenter(QWidget* parent) : parent_(parent) {}
    void setParent(QWidget* parent) { parent_ = parent; }
    void present(AlertRequest request, std::function<void(std::size_t)> onEnd) override;

private:
    QPointer<QWidget> parent_;
};

}  // namespace harrowmet
