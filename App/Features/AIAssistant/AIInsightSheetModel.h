#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "AIKit/Context/AIContext.h"
#include "AIKit/Context/AIPromptBuilder.h"
#include "Platform/Concurrency/Executor.h"
#include "Platform/Concurrency/Signal.h"
#include "Platform/Concurrency/TaskScope.h"

namespace harrowmet {

class AIAssistantService;
class AIAssistantStore;
class NavigationRouter;

/// Every rule of the insight sheet: the automatic first run, the concise and detailed runs, the error
/// line, the prompt shown and copied, and the configure action. A run still under way when the sheet
/// closes ends with it; its outcome is never shown. Main thread.
class AIInsightSheetModel {
public:
    enum class AnswerState { waiting, running, answered, answeredRunning };

    /// Puts text on the clipboard (the window's clipboard; a fake in tests).
    using Clipboard = std::function<void(const std::string& text)>;

    AIInsightSheetModel(AIAssistantService& service, AIAssistantStore& store, AIContext context, std::string titleKey,
                        Executor& main, std::function<void()> onConfigure = {}, NavigationRouter* router = nullptr);
    ~AIInsightSheetModel();

    Signal<> changed;
    /// Called when the sheet closes itself (the configure action without its own callback).
    std::function<void()> dismiss;

    const std::string& titleKey() const { return titleKey_; }
    const std::optional<std::string>& response() const { return response_; }
    const std::optional<std::string>& errorKey() const { return errorKey_; }
    bool isRunning() const { return isRunning_; }
    bool isDetailed() const { return isDetailed_; }
    bool showsPrompt() const { return showsPrompt_; }
    bool copied() const { return copied_; }
    AnswerState answerState() const;
    bool canCallProvider() const;
    /// The waiting text: "ai.insight.hint", or "ai.insight.noProviderHint" with the configure link.
    std::string waitingTextKey() const;
    bool showsConfigure() const { return !canCallProvider(); }
    bool showsAsk() const { return canCallProvider(); }
    bool isAskEnabled() const { return !isRunning_; }
    bool showsDetailButton() const { return response_ && !isRunning_ && !isDetailed_; }
    std::string copyLabelKey() const { return copied_ ? "ai.insight.copied" : "ai.insight.copyPrompt"; }
    bool isCopyProminent() const { return !canCallProvider(); }
    /// The text the model is sent: the system prompt and the user prompt of the sanitised context.
    std::string promptText() const;

    void appear();
    void run(AIPromptBuilder::ResponseDepth depth);
    void toggleShowsPrompt();
    void copyPrompt(const Clipboard& clipboard);
    void configure();

    static std::vector<std::string> localizationKeys();

private:
    Task<void> runTask(AIPromptBuilder::ResponseDepth depth);

    AIAssistantService& service_;
    AIAssistantStore& store_;
    AIContext context_;
    std::string titleKey_;
    Executor& main_;
    std::function<void()> onConfigure_;
    NavigationRouter* router_;
    std::optional<std::string> response_;
    std::optional<std::string> errorKey_;
    bool isRunning_ = false;
    bool showsPrompt_ = false;
    bool copied_ = false;
    bool isDetailed_ = false;
    TaskScope tasks_;  // last: a run ends with the sheet
};

/// Every rule of the prompt editor: the draft of the current language's base prompt, restore, the
/// save on close, and the rules always appended (shown, never edited). Main thread.
class PromptEditorModel {
public:
    PromptEditorModel(AIAssistantStore& store, Executor& main);

    Signal<> changed;
    std::string draft;

    void appear();
    void restore();
    /// Saves the draft unless it is blank or equals the prompt in force. The save outlives the editor.
    void close();
    /// The enforced rules for the current response language.
    std::string alwaysAppliedRules() const;

    static std::vector<std::string> localizationKeys();

private:
    static Task<void> save(AIAssistantStore* store, std::string text);
    Task<void> restoreTask();

    AIAssistantStore& store_;
    Executor& main_;
    TaskScope tasks_;
};

}  // namespace harrowmet
