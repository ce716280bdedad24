/*
 * Declares the Qt page over ChildProcessPolicyModel, which it holds by value. The model keeps
 * references to the view model, registry and executor given to the constructor, so those have to
 * outlive the view. The accessors hand out widgets that stay owned by the view through Qt's parent
 * chain.
 */
#pragma once

#include <QWidget>

#include <functional>
#include <map>

#include "Features/Applications/ChildProcess/ChildProcessPolicyModel.h"
#include "Platform/Concurrency/Subscription.h"

class QGroupBox;
class QLabel;
class QPushButton;

namespace harrowmet {

class EnforcementPendingNotice;
class SourceBadgeWidget;
class StatusChipWidget;

/// How one application's child processes are treated: follow global or an own value, and the value
/// in force with its source. Redraws from the store whenever the catalog changes.
class ChildProcessPolicyView : public QWidget {
    Q_OBJECT
public:
    ChildProcessPolicyView(AppDetailViewModel& viewModel, ApplicationRegistry& registry, Executor& mainExecutor,
                           bool isEnforcementPending, QWidget* parent = nullptr);
    ~ChildProcessPolicyView() override;

    // Called when the back button is clicked; may be left empty.
    std::function<void()> onBack;
    ChildProcessPolicyModel& model() { return model_; }
    QPushButton* followGlobalButton() const { return followGlobal_; }
    QPushButton* ownButton() const { return own_; }
    QGroupBox* options() const { return options_; }
    // Throws std::out_of_range for a policy that has no button.
    QPushButton* option(ChildProcessPolicy policy) const { return optionButtons_.at(policy); }
    QLabel* sourceFooter() const { return sourceFooter_; }
    QLabel* lockFooter() const { return lockFooter_; }
    StatusChipWidget* effectiveChip() const { return effectiveChip_; }
    // Draws at once instead of waiting for the next turn of the event loop.
    void refreshNow() { refresh(); }

private:
    void scheduleRefresh();
    void refresh();

    ChildProcessPolicyModel model_;
    QLabel* subtitle_;
    EnforcementPendingNotice* pending_;
    QPushButton* followGlobal_;
    QPushButton* own_;
    QLabel* sourceFooter_;
    QGroupBox* options_;
    std::map<ChildProcessPolicy, QPushButton*> optionButtons_;
    QLabel* lockFooter_;
    SourceBadgeWidget* effectiveBadge_;
    StatusChipWidget* effectiveChip_;
    // True from the first change in a burst until refresh() runs.
    bool isRefreshScheduled_ = false;
    Subscription changed_;
};

}  // namespace harrowmet
