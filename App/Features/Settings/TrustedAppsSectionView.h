#pragma once

#include <functional>

#include "Features/Settings/TrustedAppsModel.h"
#include "UI/DesignSystem/AlertPresenter.h"
#include "UI/PolicyEditors/EditorFormWidget.h"

class QCheckBox;
class QLabel;
class QToolButton;
class QVBoxLayout;

namespace harrowmet {

/// The trusted applications section: the system programs switch, the trusted applications with a
/// remove button each (and the lock caption where a lock applies), and a menu of the registered
/// applications that may still be trusted. A refused trust shows its alert.
class TrustedAppsSectionView : public FormSectionWidget {
    Q_OBJECT
public:
    TrustedAppsSectionView(TrustedAppsModel& model, AlertPresenter& alerts, QWidget* parent = nullptr);

    void refresh();
    /// The system programs switch's value, and what turning it does.
    void setTrustsApple(bool on);
    std::function<void(bool)> onTrustsAppleChanged;

    QCheckBox* appleSwitch() const { return apple_; }
    QLabel* emptyLabel() const { return empty_; }
    /// The names of the listed applications, in order.
    QStringList listedNames() const;
    /// The lock captions shown, by row.
    QList<bool> lockCaptions() const;
    QToolButton* removeButton(int row) const;
    QToolButton* addButton() const { return add_; }

private:
    TrustedAppsModel& model_;
    AlertPresenter& alerts_;
    QCheckBox* apple_;
    QLabel* empty_;
    QWidget* list_;
    QVBoxLayout* listLayout_;
    QToolButton* add_;
    bool isAlertShown_ = false;
};

}  // namespace harrowmet
