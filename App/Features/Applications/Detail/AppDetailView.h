/*
 * Declares the page widget of one application and the blocked-activity section it shows twice. The
 * page holds its model by value and keeps raw pointers to widgets owned by Qt's parent tree. Model
 * changes pass through the changed_ subscription to scheduleRefresh() and on to refresh(), which
 * updates those widgets. Accessors hand out the live widgets, so callers must not keep them longer
 * than the page.
 */
#pragma once

#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "Features/Applications/Detail/AppDetailPageModel.h"
#include "Platform/Concurrency/Subscription.h"

class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace harrowmet {

class ChildProcessPolicyView;
class SourceBadgeWidget;
class StatusChipWidget;

/// One section of blocked activity: title, a search field from ten items on, at most twenty rows,
/// the more-items line, the empty text and the footer.
class BlockedActivitySectionWidget : public QWidget {
    Q_OBJECT
public:
    BlockedActivitySectionWidget(std::string title, std::string systemImage, QWidget* parent = nullptr);
    void setItems(std::vector<BlockedActivitySummary::Item> items, std::string emptyKey, bool hasFooter);
    QLineEdit* search() const { return search_; }
    /// The display texts of the rows shown.
    QStringList shownTexts() const;
    QLabel* moreLine() const { return more_; }

private:
    void rebuild();

    std::string systemImage_;
    // The full list as given to setItems(), before search and row limit.
    std::vector<BlockedActivitySummary::Item> items_;
    std::string emptyKey_;
    QLineEdit* search_;
    QVBoxLayout* rows_;
    QLabel* empty_;
    QLabel* more_;
    QLabel* footer_;
    // The rows now drawn; rebuild() compares against them to avoid redrawing.
    std::vector<BlockedActivitySummary::Item> shown_;
};

/// The page of one application. Reads the page model once per refresh and updates its widgets in
/// place; the child-process page opens inside it on the same model.
class AppDetailView : public QWidget {
    Q_OBJECT
public:
    AppDetailView(AppRecord record, const ApplicationsServices& services, AlertPresenter& alerts, bool isHiddenApple,
                  QWidget* parent = nullptr);
    ~AppDetailView() override;

    AppDetailPageModel& model() { return model_; }
    // Read at each click of the back button, so it can be set after construction; while empty, the
    // button does nothing.
    std::function<void()> onBack;

    QLabel* titleLabel() const { return name_; }
    QLabel* origin() const { return origin_; }
    StatusChipWidget* headerChip() const { return chip_; }
    QGroupBox* notice() const { return notice_; }
    // at() throws std::out_of_range for a preset that got no button in the constructor;
    // sectionButton() does the same for sections.
    QPushButton* presetButton(ProtectionPreset preset) const { return presets_.at(preset); }
    QLabel* presetFooter() const { return presetFooter_; }
    QPushButton* sectionButton(AppSection section) const { return sections_.at(section).button; }
    BlockedActivitySectionWidget* connections() const { return connections_; }
    BlockedActivitySectionWidget* files() const { return files_; }
    QGroupBox* launched() const { return launched_; }
    QPushButton* explainButton() const { return explain_; }
    // Null until the child-process page has been opened once.
    ChildProcessPolicyView* childProcesses() const { return child_; }
    // Updates at once, for callers that read the widgets before the event loop runs again.
    void refreshNow() { refresh(); }

private:
    // One policy row: the button stays as built, while refresh() changes the badge and the chip.
    struct SectionWidgets {
        QPushButton* button;
        SourceBadgeWidget* badge;
        StatusChipWidget* chip;
    };

    void scheduleRefresh();
    void refresh();
    void showChildProcesses();

    AppDetailPageModel model_;
    QStackedWidget* stack_;
    QLabel* icon_;
    QLabel* name_;
    QLabel* identifier_;
    QLabel* origin_;
    StatusChipWidget* chip_;
    QGroupBox* notice_;
    QLabel* noticeTitle_;
    QLabel* noticeDetail_;
    QPushButton* untrust_;
    QGroupBox* proxy_;
    QLabel* proxyDetail_;
    std::map<ProtectionPreset, QPushButton*> presets_;
    QLabel* presetFooter_;
    std::map<AppSection, SectionWidgets> sections_;
    QWidget* blocked_;
    BlockedActivitySectionWidget* connections_;
    BlockedActivitySectionWidget* files_;
    QGroupBox* launched_;
    QVBoxLayout* launchedRows_;
    // What launchedRows_ was last built from.
    std::vector<LaunchedProgram> shownLaunched_;
    QPushButton* explain_;
    ChildProcessPolicyView* child_ = nullptr;
    // True while a queued timer is due to call refresh().
    bool isRefreshScheduled_ = false;
    // Declared after model_, so it is destroyed before the model whose signal it listens to.
    Subscription changed_;
};

}  // namespace harrowmet
