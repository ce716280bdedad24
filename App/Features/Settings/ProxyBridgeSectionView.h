#pragma once

#include "Features/Settings/ProxyBridgeSectionModel.h"
#include "UI/PolicyEditors/EditorFormWidget.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace harrowmet {

class StatusChipWidget;

/// The proxy bridge section: the switch, and while it is on the controller address, the secret with
/// its save button, the enforcement switch, the status chip and the warnings. Refreshed in place.
class ProxyBridgeSectionView : public FormSectionWidget {
    Q_OBJECT
public:
    explicit ProxyBridgeSectionView(ProxyBridgeSectionModel& model, QWidget* parent = nullptr);

    void refresh();

    QCheckBox* enableSwitch() const { return enable_; }
    QWidget* details() const { return details_; }
    QLineEdit* endpointField() const { return endpoint_; }
    QLineEdit* secretField() const { return secret_; }
    QPushButton* saveSecretButton() const { return saveSecret_; }
    QCheckBox* enforceSwitch() const { return enforce_; }
    StatusChipWidget* chip() const { return chip_; }
    QLabel* unsupportedCaption() const { return unsupported_; }
    QLabel* warningCaption() const { return warning_; }
    QLabel* errorCaption() const { return error_; }

private:
    ProxyBridgeSectionModel& model_;
    QCheckBox* enable_;
    QWidget* details_;
    QLineEdit* endpoint_;
    QLineEdit* secret_;
    QPushButton* saveSecret_;
    QCheckBox* enforce_;
    StatusChipWidget* chip_;
    QLabel* unsupported_;
    QLabel* warning_;
    QLabel* error_;
};

/// A row of a settings form: a title at the leading end and a control at the trailing end.
QWidget* settingsRow(const QString& title, QWidget* control, QWidget* parent = nullptr);
/// A caption in orange that wraps.
QLabel* warningLabel(QWidget* parent = nullptr);
/// Shows `text` in the caption, or hides it.
void showCaption(QLabel* label, const std::optional<LocalizedText>& text);

}  // namespace harrowmet
