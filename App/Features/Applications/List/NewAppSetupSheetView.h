#pragma once

#include <QDialog>

#include <map>

#include "Features/Applications/ApplicationsServices.h"
#include "Features/Applications/List/NewAppSetupModel.h"
#include "Platform/Concurrency/TaskScope.h"

class QLabel;
class QPushButton;

namespace harrowmet {

/// The setup sheet of a newly added application: the presets, Ask AI (only with a callable
/// assistant), Skip and Apply. Apply closes the sheet only once the preset was saved.
class NewAppSetupSheetView : public QDialog {
    Q_OBJECT
public:
    NewAppSetupSheetView(AppRecord record, const ApplicationsServices& services, QWidget* parent = nullptr);
    ~NewAppSetupSheetView() override;

    NewAppSetupModel& model() { return model_; }
    QPushButton* presetButton(ProtectionPreset preset) const { return presets_.at(preset); }
    QPushButton* applyButton() const { return apply_; }
    QPushButton* skipButton() const { return skip_; }
    QPushButton* askButton() const { return ask_; }
    QLabel* failure() const { return failure_; }

protected:
    void reject() override;

private:
    void refresh();

    Executor& mainExecutor_;
    NewAppSetupModel model_;
    std::map<ProtectionPreset, QPushButton*> presets_;
    QLabel* warning_;
    QLabel* reason_;
    QLabel* failure_;
    QPushButton* ask_;
    QPushButton* skip_;
    QPushButton* apply_;
    TaskScope scope_;
};

}  // namespace harrowmet
