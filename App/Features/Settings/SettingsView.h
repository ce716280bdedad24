#pragma once

#include <QPointer>
#include <QWidget>

#include <memory>

#include "Features/Settings/ImportConfirmSheetView.h"
#include "Features/Settings/SettingsFormModel.h"
#include "Platform/Concurrency/Subscription.h"
#include "UI/DesignSystem/AlertPresenter.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QPushButton;

namespace harrowmet {

class EditorFormWidget;
class FormSectionWidget;
class ProxyBridgeSectionView;
class TrustedAppsSectionView;

/// The settings page: a scrolling form of its sections, the error alert and the import confirmation.
/// Every change is acted on at once by the model; the widgets only show it and pass input on.
class SettingsView : public QWidget {
    Q_OBJECT
public:
    SettingsView(SettingsServices services, AlertPresenter& alerts, QWidget* parent = nullptr);
    ~SettingsView() override;

    SettingsFormModel& model() const { return *model_; }
    /// Runs the pending refresh now (tests).
    void refreshNow();

    EditorFormWidget* form() const { return form_; }
    QCheckBox* launchAtLoginSwitch() const { return launchAtLogin_; }
    QLabel* launchAtLoginError() const { return launchAtLoginError_; }
    QComboBox* newAppPicker() const { return newApp_; }
    QComboBox* fallbackPicker() const { return fallback_; }
    QComboBox* timeoutPicker() const { return timeout_; }
    QCheckBox* notifySwitch() const { return notify_; }
    QPushButton* exportButton() const { return export_; }
    QPushButton* importButton() const { return import_; }
    ProxyBridgeSectionView* proxySection() const { return proxy_; }
    TrustedAppsSectionView* trustedSection() const { return trusted_; }
    ImportConfirmSheetView* importSheet() const { return sheet_.data(); }
    /// The trusted section is at the top of the visible area (after an anchor request).
    int scrolledTo() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void scheduleRefresh();
    void refresh();
    void scrollToTrusted();

    std::unique_ptr<SettingsFormModel> model_;
    AlertPresenter& alerts_;
    EditorFormWidget* form_;
    QCheckBox* launchAtLogin_;
    QLabel* launchAtLoginError_;
    QComboBox* newApp_;
    QComboBox* fallback_;
    QComboBox* timeout_;
    QCheckBox* notify_ = nullptr;
    QLabel* notifyDenied_ = nullptr;
    ProxyBridgeSectionView* proxy_ = nullptr;
    TrustedAppsSectionView* trusted_ = nullptr;
    QPushButton* export_ = nullptr;
    QPushButton* import_ = nullptr;
    QPointer<ImportConfirmSheetView> sheet_;
    bool isErrorShown_ = false;
    bool isRefreshScheduled_ = false;
    bool hasAppeared_ = false;
    std::vector<Subscription> subscriptions_;
};

}  // namespace harrowmet
