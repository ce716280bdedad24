#pragma once

#include <QDialog>

#include <functional>
#include <memory>

#include "Features/Applications/Network/NetworkRuleSheetModel.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Subscription.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace harrowmet {

/// The sheet that adds a rule to a list or edits one: host (address, keyword or the local network),
/// port, and folded away a note, protocol and direction; with an assistant, a sentence can propose the
/// host and port. Save hands the rule to `onSave` and closes; Cancel or Escape closes without it.
class NetworkRuleSheetView : public QDialog {
    Q_OBJECT
public:
    NetworkRuleSheetView(std::shared_ptr<NetworkRuleSheetModel> model, Executor& main,
                         std::function<void(NetworkRule)> onSave, QWidget* parent = nullptr);

    NetworkRuleSheetModel& model() const { return *model_; }
    QComboBox* matchKindPicker() const { return matchKind_; }
    QLineEdit* addressField() const { return address_; }
    QLineEdit* portField() const { return port_; }
    QLineEdit* noteField() const { return note_; }
    QLineEdit* describeField() const { return describe_; }
    QPushButton* composeButton() const { return compose_; }
    QPushButton* saveButton() const { return save_; }
    QPushButton* cancelButton() const { return cancel_; }
    QString hostFooterText() const;
    bool isComposeShown() const;

private:
    void refresh();
    void save();
    void startCompose();

    std::shared_ptr<NetworkRuleSheetModel> model_;
    Executor& main_;
    std::function<void(NetworkRule)> onSave_;
    QWidget* composeBox_;
    QLineEdit* describe_;
    QPushButton* compose_;
    QLabel* composeError_;
    QComboBox* matchKind_;
    QLabel* addressLabel_;
    QLineEdit* address_;
    QLabel* localHint_;
    QLineEdit* port_;
    QLabel* hostFooter_;
    QToolButton* advancedToggle_;
    QWidget* advanced_;
    QLineEdit* note_;
    QComboBox* transport_;
    QComboBox* direction_;
    QPushButton* cancel_;
    QPushButton* save_;
    Subscription changed_;
    bool isRefreshing_ = false;
};

}  // namespace harrowmet
