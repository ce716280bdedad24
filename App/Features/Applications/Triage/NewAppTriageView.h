#pragma once

#include <QDialog>

#include <vector>

#include "Features/Applications/Triage/NewAppTriageViewModel.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/TaskScope.h"

class QComboBox;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace harrowmet {

class ApplicationRegistry;
class StatusChipWidget;

/// The batch triage sheet: one row per new application with a preset picker, suggestions from the
/// assistant, Cancel and Apply All. Closes after Apply All only when every edit was saved.
class NewAppTriageView : public QDialog {
    Q_OBJECT
public:
    NewAppTriageView(std::unique_ptr<NewAppTriageViewModel> model, ApplicationRegistry& registry, Executor& mainExecutor,
                     QWidget* parent = nullptr);
    ~NewAppTriageView() override;

    NewAppTriageViewModel& model() { return *model_; }
    QPushButton* askButton() const { return ask_; }
    QPushButton* applyButton() const { return apply_; }
    QLabel* failure() const { return failure_; }
    QComboBox* picker(std::size_t row) const { return rows_.at(row).picker; }
    QLabel* reason(std::size_t row) const { return rows_.at(row).reason; }

private:
    struct RowWidgets {
        QComboBox* picker;
        QLabel* reason;
        StatusChipWidget* replaces;
    };
    void refresh();
    Task<void> runApply();

    std::unique_ptr<NewAppTriageViewModel> model_;
    Executor& mainExecutor_;
    QPushButton* ask_;
    QLabel* thinking_;
    QLabel* failure_;
    QLabel* applyFailure_;
    QPushButton* apply_;
    std::vector<RowWidgets> rows_;
    std::vector<ProtectionPreset> presets_;
    TaskScope scope_;
};

}  // namespace harrowmet
