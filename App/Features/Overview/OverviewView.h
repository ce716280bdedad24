#pragma once

#include <QWidget>

#include <memory>
#include <vector>

#include "Features/Overview/OverviewModel.h"

class QHBoxLayout;
class QLabel;
class QPushButton;

namespace harrowmet {

class EditorFormWidget;
class FormSectionWidget;
class ChoiceRowWidget;
class StatusChipWidget;

/// The overview page: the two protection rows with their situation lines, and the summary of the
/// applications and the global defaults. Everything is drawn from the model; the widgets are made
/// once and updated in place.
class OverviewView : public QWidget {
    Q_OBJECT
public:
    explicit OverviewView(OverviewServices services, QWidget* parent = nullptr);
    ~OverviewView() override;

    OverviewModel& model() { return *model_; }

    // For the tests.
    struct RowParts {
        QWidget* line;
        StatusChipWidget* chip;
        QPushButton* toggle;
        std::vector<QLabel*> details;
        QPushButton* install;
        /// The assistant's compact explain button at the end of the line; none without the assistant.
        QPushButton* explain = nullptr;
        QHBoxLayout* lineLayout = nullptr;
        std::string questionKey;
        std::string note;
    };
    const RowParts& networkRow() const { return network_; }
    const RowParts& endpointRow() const { return endpoint_; }
    QLabel* policyVersion() const { return policyVersionValue_; }
    QWidget* proxyBlock() const { return proxyBlock_; }
    QPushButton* proxyExplainButton() const { return proxyExplain_; }
    QLabel* proxyTitle() const { return proxyTitle_; }
    const std::vector<QLabel*>& proxyLines() const { return proxyLines_; }
    QWidget* askWarning() const { return askWarning_; }
    QPushButton* askWarningButton() const { return askSettings_; }
    QWidget* pendingRow() const { return pendingRow_; }
    QPushButton* reviewButton() const { return review_; }
    /// The summary rows in order (apps, own settings, mode, files, child processes, locked, trusted).
    const std::vector<ChoiceRowWidget*>& summaryRows() const { return summaryRows_; }
    QString summaryValue(std::size_t row) const;
    /// Redraws now (the view otherwise waits for the event loop).
    void refreshNow();

    /// Opens the triage sheet over these records; the window's shell sets it, the default opens the
    /// applications' triage sheet over this page.
    std::function<void(std::vector<AppRecord>)> presentTriage;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void scheduleRefresh();
    RowParts makeRow(FormSectionWidget* section, const LocalizedText& title, const std::string& symbol);
    void fill(RowParts& parts, const ProtectionRowContent& row);
    void openTriage(std::vector<AppRecord> records);

    OverviewServices services_;
    std::unique_ptr<OverviewModel> model_;
    EditorFormWidget* form_;
    RowParts network_{};
    RowParts endpoint_{};
    QWidget* policyVersionRow_;
    QLabel* policyVersionValue_;
    QPushButton* proxyExplain_ = nullptr;
    std::string proxyNote_;
    QWidget* proxyBlock_;
    QLabel* proxyIcon_;
    QLabel* proxyTitle_;
    std::vector<QLabel*> proxyLines_;
    QWidget* askWarning_;
    QPushButton* askSettings_;
    QWidget* pendingRow_;
    QLabel* pendingTitle_;
    QPushButton* review_;
    std::vector<ChoiceRowWidget*> summaryRows_;
    std::vector<QLabel*> summaryCounts_;
    std::vector<StatusChipWidget*> summaryChips_;
    bool isRefreshScheduled_ = false;
};

}  // namespace harrowmet
