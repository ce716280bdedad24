#pragma once

#include <QPoint>
#include <QPointer>
#include <QWidget>

#include <optional>

#include "Features/Activity/AskPromptModel.h"
#include "Platform/Concurrency/Subscription.h"

class QButtonGroup;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTimer;
class QVBoxLayout;

namespace harrowmet {

class MiddleElidedLabelWidget;
class StatusChipWidget;

/// The ask prompt: the first queued ask with its details, count-down, remember choices, the optional
/// suggestion and the two answers (Escape blocks, Return allows, once the person has pressed on the
/// ask shown). It reads its model and forwards
/// input; an answer names the ask and the scope drawn at the moment of the click or key. Its
/// background can be dragged to move the window it is in.
class AskPromptView : public QWidget {
    Q_OBJECT
public:
    explicit AskPromptView(AskPromptModel& model, QWidget* parent = nullptr);
    ~AskPromptView() override;

    /// The ask now drawn (for tests).
    std::optional<Uuid> drawnId() const { return drawnId_; }
    QPushButton* allowButton() const { return allow_; }
    QPushButton* blockButton() const { return block_; }
    QButtonGroup* rememberGroup() const { return remember_; }
    QString titleText() const;
    /// Where the asking program comes from, under its name (for tests).
    QLabel* originLabel() const { return origin_; }
    /// Refreshes now instead of on the next turn of the event loop.
    void refreshNow() { refresh(); }

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void scheduleRefresh();
    void refresh();
    void rebuildDetails(const AskPromptContent& content);
    void rebuildRemember(const AskPromptContent& content);
    void refreshSuggestion();
    void updateCountdown();
    void answer(NetworkVerdict verdict);
    void answerByKey(NetworkVerdict verdict);
    /// A press anywhere on the panel: keys may answer the ask drawn now.
    void pressed();
    void watchPresses(QWidget* widget);
    RememberScope drawnScope() const;

    AskPromptModel& model_;
    QLabel* icon_;
    QLabel* title_;
    MiddleElidedLabelWidget* appName_;
    QLabel* origin_;
    QWidget* details_;
    QLabel* countdown_;
    QWidget* suggestionArea_;
    QPushButton* suggestButton_;
    QLabel* suggestionCaption_;
    StatusChipWidget* suggestionChip_;
    QPlainTextEdit* suggestionText_;
    QWidget* suggestionBusy_;
    QPushButton* detailButton_;
    QWidget* rememberBox_;
    QButtonGroup* remember_;
    QLabel* queued_;
    QPushButton* block_;
    QPushButton* allow_;
    QTimer* ticker_;

    std::optional<Uuid> drawnId_;
    std::optional<AskPromptContent> drawnContent_;
    bool isRefreshScheduled_ = false;
    std::optional<QPoint> dragOffset_;
    Subscription changed_;
};

}  // namespace harrowmet
