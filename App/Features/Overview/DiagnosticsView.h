#pragma once

#include <QWidget>

#include <memory>

#include "Features/Overview/DiagnosticsModel.h"

class QLabel;
class QPushButton;
class QProgressBar;

namespace harrowmet {

class EditorFormWidget;
class MiddleElidedLabelWidget;

/// The diagnostics page: the services' statuses and probe answers, the database, the journal command
/// and the report that the copy button puts on the clipboard. Probes once each time it is shown.
class DiagnosticsView : public QWidget {
    Q_OBJECT
public:
    explicit DiagnosticsView(DiagnosticsServices services, QWidget* parent = nullptr);
    ~DiagnosticsView() override;

    DiagnosticsModel& model() { return *model_; }
    /// The value of a row of the first two sections by its label key.
    QString value(std::string_view key) const;
    QPushButton* probeButton() const { return probe_; }
    QPushButton* copyButton() const { return copy_; }
    QLabel* logCommand() const { return command_; }
    QLabel* otherUser() const { return otherUser_; }
    void refreshNow();

protected:
    void showEvent(QShowEvent* event) override;

private:
    QLabel* addRow(QWidget* section, std::string_view key);
    void scheduleRefresh();

    std::unique_ptr<DiagnosticsModel> model_;
    EditorFormWidget* form_;
    std::vector<std::pair<std::string, QLabel*>> values_;
    MiddleElidedLabelWidget* databasePath_;
    QLabel* otherUser_;
    QPushButton* probe_;
    QProgressBar* busy_;
    QLabel* command_;
    QPushButton* copy_;
    bool isRefreshScheduled_ = false;
};

}  // namespace harrowmet
