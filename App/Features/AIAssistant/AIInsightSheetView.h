#pragma once

#include <QDialog>

#include <functional>
#include <string>

#include "Features/AIAssistant/AIInsightSheetModel.h"
#include "Platform/Concurrency/Subscription.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;
class QToolButton;
class QWidget;

namespace harrowmet {

/// The sheet that explains one situation: what is sent, the answer, a detailed follow-up and the copy
/// of the prompt. It asks by itself when it is shown and a provider can be called. Closing it (the
/// close button, Escape, the window's close) ends a run still under way; its answer is never shown.
/// Open it with open() or show(); it deletes itself when closed.
class AIInsightSheetView : public QDialog {
    Q_OBJECT
public:
    AIInsightSheetView(AIAssistantService& service, AIAssistantStore& store, AIContext context, std::string titleKey,
                       Executor& main, std::function<void()> onConfigure = {}, NavigationRouter* router = nullptr,
                       QWidget* parent = nullptr);
    ~AIInsightSheetView() override;

    const AIInsightSheetModel& model() const { return model_; }
    QPushButton* askButton() const { return ask_; }
    QPushButton* detailButton() const { return detail_; }
    QPushButton* copyButton() const { return copy_; }
    QPushButton* closeButton() const { return close_; }
    QPushButton* configureButton() const { return configure_; }
    QToolButton* promptToggle() const { return promptToggle_; }
    QString answerText() const;
    QString promptText() const;
    QString errorText() const;
    QString waitingText() const;
    bool showsProgress() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();

    AIInsightSheetModel model_;
    Subscription changed_;
    bool hasAppeared_ = false;
    QPushButton* close_;
    QToolButton* promptToggle_;
    QPlainTextEdit* prompt_;
    QPlainTextEdit* answer_;
    QWidget* answerBox_;
    QWidget* smallProgress_;
    QPushButton* detail_;
    QWidget* bigProgress_;
    QWidget* waiting_;
    QLabel* waitingText_;
    QPushButton* configure_;
    QWidget* errorLine_;
    QLabel* error_;
    QPushButton* copy_;
    QPushButton* ask_;
};

/// The sheet that rewrites the base system prompt of the current response language. The rules always
/// appended are shown and cannot be edited. The draft is saved when the sheet closes, however it
/// closes; "restore" returns to the built-in prompt at once. It deletes itself when closed.
class PromptEditorView : public QDialog {
    Q_OBJECT
public:
    PromptEditorView(AIAssistantStore& store, Executor& main, QWidget* parent = nullptr);
    ~PromptEditorView() override;

    const PromptEditorModel& model() const { return model_; }
    QPlainTextEdit* editor() const { return editor_; }
    QPushButton* restoreButton() const { return restore_; }
    QPushButton* closeButton() const { return close_; }
    QToolButton* rulesToggle() const { return rulesToggle_; }
    QString rulesText() const;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();

    PromptEditorModel model_;
    Subscription changed_;
    bool hasAppeared_ = false;
    bool isRefreshing_ = false;
    QPushButton* close_;
    QPlainTextEdit* editor_;
    QToolButton* rulesToggle_;
    QLabel* rules_;
    QPushButton* restore_;
};

}  // namespace harrowmet
