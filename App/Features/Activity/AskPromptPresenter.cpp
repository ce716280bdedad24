#include "Features/Activity/AskPromptPresenter.h"

namespace harrowmet {

AskPromptPresenter::AskPromptPresenter(AskCenter& askCenter, ApplicationRegistry* registry, std::string homeDirectory,
                                       Executor& mainExecutor, Clock& clock, PanelFactory makePanel)
    : askCenter_(askCenter),
      registry_(registry),
      homeDirectory_(std::move(homeDirectory)),
      mainExecutor_(mainExecutor),
      clock_(clock),
      makePanel_(std::move(makePanel)) {}

AskPromptPresenter::~AskPromptPresenter() {
    // The panel goes before the model it shows.
    panel_.reset();
    model_.reset();
}

void AskPromptPresenter::start() {
    std::weak_ptr<Lifetime> alive = lifetime_;
    askCenter_.queueDidChange = [alive, this] {
        if (alive.lock()) sync();
    };
    sync();
}

void AskPromptPresenter::sync() {
    if (askCenter_.queue().empty()) {
        if (model_) model_->queueChanged();
        if (panel_ && panel_->isShown()) panel_->hide();
        return;
    }
    showPanel();
}

void AskPromptPresenter::showPanel() {
    if (!model_) {
        model_ = std::make_unique<AskPromptModel>(askCenter_, registry_, homeDirectory_, mainExecutor_, clock_, ai, origins);
        if (makePanel_) panel_ = makePanel_(*model_);
    }
    // The model takes the new first ask (and resets) before the panel can take any input.
    model_->queueChanged();
    if (!panel_) return;  // no window: asks wait for their time-out
    const bool appears = !panel_->isShown();
    panel_->show();
    if (appears) model_->panelShown();
}

}  // namespace harrowmet
