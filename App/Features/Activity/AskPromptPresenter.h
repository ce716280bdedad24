#pragma once

#include <functional>
#include <memory>
#include <string>

#include "Features/Activity/AskPanelHost.h"
#include "Features/Activity/AskPromptModel.h"

namespace harrowmet {

/// Keeps the ask prompt in step with the ask centre's queue: the first queued ask creates the panel
/// (once for the life of the process), every change of the queue shows it again, and an empty queue
/// hides it. Main thread only; create one per process.
class AskPromptPresenter {
public:
    /// Makes the panel's window around the prompt's model; called once, on the first ask.
    using PanelFactory = std::function<std::unique_ptr<AskPanelHost>(AskPromptModel&)>;

    /// `registry` may be null. The centre, the registry, the executor and the clock must outlive it.
    AskPromptPresenter(AskCenter& askCenter, ApplicationRegistry* registry, std::string homeDirectory,
                       Executor& mainExecutor, Clock& clock, PanelFactory makePanel);
    AskPromptPresenter(const AskPromptPresenter&) = delete;
    AskPromptPresenter& operator=(const AskPromptPresenter&) = delete;
    ~AskPromptPresenter();

    /// The assistant for suggestions; set before start, none keeps the suggestion area hidden.
    AskAssistant* ai = nullptr;
    /// Where asking programs come from; set before start, empty: the panel does not say.
    ProgramOriginLookup origins{};

    /// Follows the ask centre's queue from now on (the centre's hook holds the presenter weakly) and
    /// shows what is queued already.
    void start();

    /// None until the first ask.
    AskPanelHost* panel() const { return panel_.get(); }
    AskPromptModel* model() const { return model_.get(); }

private:
    struct Lifetime {};
    void sync();
    void showPanel();

    AskCenter& askCenter_;
    ApplicationRegistry* registry_;
    std::string homeDirectory_;
    Executor& mainExecutor_;
    Clock& clock_;
    PanelFactory makePanel_;
    std::unique_ptr<AskPromptModel> model_;
    std::unique_ptr<AskPanelHost> panel_;
    std::shared_ptr<Lifetime> lifetime_ = std::make_shared<Lifetime>();
};

}  // namespace harrowmet
