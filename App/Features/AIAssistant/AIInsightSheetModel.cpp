/*
 * Drives two sheets without touching any widget: one asks the assistant service about a fixed
 * context, the other edits the system prompt kept in the store. Each public action changes plain
 * state and emits changed, and the view then reads that state back. Provider calls and restores
 * are coroutines spawned on the main executor in the model's own task scope. Saving the prompt is
 * spawned outside that scope. In the prompt editor appear() has to come first, since it loads the
 * draft that close() later compares with the store.
 */
#include "Features/AIAssistant/AIInsightSheetModel.h"

#include "Application/Services/Assistant/AIAssistantService.h"
#include "Application/Services/Assistant/AIAssistantStore.h"
#include "Platform/Concurrency/Task.h"
#include "UI/Navigation/NavigationRouter.h"

namespace harrowmet {

// The context and title are moved in and stay fixed for the sheet's life. The service, store and
// executor are held by reference and must outlive the model.
AIInsightSheetModel::AIInsightSheetModel(AIAssistantService& service, AIAssistantStore& store, AIContext context,
                                         std::string titleKey, Executor& main, std::function<void()> onConfigure,
                                         NavigationRouter* router)
    : service_(service),
      store_(store),
      context_(std::move(context)),
      titleKey_(std::move(titleKey)),
      main_(main),
      onConfigure_(std::move(onConfigure)),
      router_(router) {}

AIInsightSheetModel::~AIInsightSheetModel() = default;

// Asked of the store on each call and never cached, so a provider set up while the sheet is open
// counts at the next refresh.
bool AIInsightSheetModel::canCallProvider() const { return store_.canCallProvider(); }

// An answer already received outranks a run in progress. Asking for detail after a concise answer
// gives answeredRunning, so the old text stays readable, while a first run gives running.
AIInsightSheetModel::AnswerState AIInsightSheetModel::answerState() const {
    if (response_) return isRunning_ ? AnswerState::answeredRunning : AnswerState::answered;
    return isRunning_ ? AnswerState::running : AnswerState::waiting;
}

std::string AIInsightSheetModel::waitingTextKey() const {
    return canCallProvider() ? "ai.insight.hint" : "ai.insight.noProviderHint";
}

std::string AIInsightSheetModel::promptText() const { return service_.prompt(context_); }

// Does nothing once there is an answer or a run in progress. After a failed first run neither
// holds, so another call would ask again.
void AIInsightSheetModel::appear() {
    if (canCallProvider() && !response_ && !isRunning_) run(AIPromptBuilder::ResponseDepth::concise);
}

void AIInsightSheetModel::run(AIPromptBuilder::ResponseDepth depth) {
    if (isRunning_) return;  // one run at a time per sheet
    isRunning_ = true;
    // Only the error is cleared. The previous response stays until a new one replaces it, and
    // changed goes out before the task starts so that progress shows at once.
    errorKey_.reset();
    changed.emit();
    tasks_.spawn(main_, runTask(depth));
}

Task<void> AIInsightSheetModel::runTask(AIPromptBuilder::ResponseDepth depth) {
    try {
        Task<AIAssistantService::Insight> running = service_.run(context_, depth);
        const AIAssistantService::Insight insight = co_await std::move(running);
        response_ = insight.response;
        // Set only after a successful run. If a detailed run fails after a concise answer,
        // response_ and isDetailed_ keep their values, the error appears, and the detail button is
        // offered again.
        isDetailed_ = depth == AIPromptBuilder::ResponseDepth::detailed;
    } catch (const TaskCancelled&) {
        // Leaves without reaching the closing lines, so a cancelled run emits nothing to a sheet
        // that is going away. Handlers are tried in order, so this one stands ahead of the general
        // one.
        throw;
    } catch (const AIError& error) {
        errorKey_ = std::string(error.userMessageKey());
    } catch (const std::exception&) {
        errorKey_ = "ai.error.network";
    }
    isRunning_ = false;
    changed.emit();
}

void AIInsightSheetModel::toggleShowsPrompt() {
    showsPrompt_ = !showsPrompt_;
    changed.emit();
}

void AIInsightSheetModel::copyPrompt(const Clipboard& clipboard) {
    if (clipboard) clipboard(promptText());
    copied_ = true;
    changed.emit();
}

// A callback given at construction replaces the whole action, and the sheet is then not dismissed
// from here. Otherwise the router moves first and dismiss comes last, since it closes the view
// that owns this model.
void AIInsightSheetModel::configure() {
    if (onConfigure_) {
        onConfigure_();
        return;
    }
    if (router_) router_->show(FeatureDestination::aiAssistant);
    if (dismiss) dismiss();
}

std::vector<std::string> AIInsightSheetModel::localizationKeys() {
    return {"action.close",      "ai.insight.whatIsSent", "ai.insight.thinking",         "ai.insight.detail",
            "ai.insight.hint",   "ai.insight.noProviderHint", "ai.insight.configure",   "ai.insight.ask",
            "ai.insight.copied", "ai.insight.copyPrompt", "ai.explain.default"};
}

// ---- prompt editor -----------------------------------------------------------------------------------------

PromptEditorModel::PromptEditorModel(AIAssistantStore& store, Executor& main) : store_(store), main_(main) {}

// Overwrites whatever the draft held. Until this runs the draft is empty, which close() treats as
// blank and does not save.
void PromptEditorModel::appear() {
    draft = store_.effectiveSystemPrompt();
    changed.emit();
}

void PromptEditorModel::restore() { tasks_.spawn(main_, restoreTask()); }

Task<void> PromptEditorModel::restoreTask() {
    // The reset must finish before the prompt is read back. The draft then equals the prompt in
    // force, so closing without further edits saves nothing.
    co_await store_.resetSystemPrompt();
    draft = store_.effectiveSystemPrompt();
    changed.emit();
}

// Static, with the text taken by value: the coroutine holds no pointer to the editor and can
// finish after it is gone. The store must still outlive it.
Task<void> PromptEditorModel::save(AIAssistantStore* store, std::string text) {
    Task<void> saving = store->setSystemPrompt(std::move(text));
    co_await std::move(saving);
}

void PromptEditorModel::close() {
    const std::string effective = store_.effectiveSystemPrompt();
    // A draft such as two spaces and a line break has no other character, so the search returns
    // npos and the prompt in force is kept.
    const bool blank = draft.find_first_not_of(" \t\r\n\v\f") == std::string::npos;
    if (blank || draft == effective) return;
    // Not one of the editor's tasks: the save outlives the sheet.
    spawn(main_, save(&store_, draft));
}

std::string PromptEditorModel::alwaysAppliedRules() const {
    // Only the response language is read from the store, so neither the draft nor the saved prompt
    // enters this text. A lone bullet is passed to the builder and cut out again below.
    const AIPromptBuilder builder(store_.responseLanguage(), AIPromptBuilder::ResponseDepth::concise, "\u2022");
    std::string text = builder.systemPrompt();
    const std::string marker = "\u2022\n\n";
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) text.erase(at, marker.size());
    return text;
}

std::vector<std::string> PromptEditorModel::localizationKeys() {
    return {"ai.prompt.editor.title", "ai.prompt.editor.subtitle", "ai.prompt.editor.alwaysApplied",
            "ai.prompt.editor.restore", "ai.prompt.editor.autosaves", "action.close"};
}

}  // namespace harrowmet
