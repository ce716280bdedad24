/*
 * Builds the page once in the constructor and afterwards only updates it. A click on a choice
 * starts the model's edit; the row is not checked there. The model's change signal schedules
 * refresh(), which reads the policy back from the store and moves the check mark, so the page
 * shows what the store holds rather than what was clicked.
 */
#include "Features/GlobalControl/GlobalChildProcessView.h"

#include <QLabel>

#include "UI/DesignSystem/EmptyStateView.h"
#include "UI/Localization/QtLocalizer.h"
#include "UI/PolicyEditors/EditorScopeHeaderView.h"
#include "UI/PolicyPresentation/PolicyTexts.h"

namespace harrowmet {

GlobalChildProcessView::GlobalChildProcessView(const PolicyEditorContext& context, std::size_t followers, QWidget* parent)
    : EditorPageWidget(context, parent), model_(std::make_shared<GlobalChildProcessModel>(*context.store, followers)) {
    EditorFormWidget* f = form();
    f->setTitle(localized("globalControl.childProcesses"), QString());
    addAssistantButton(AssistantTopic{AssistantTopic::Kind::explainSection, std::nullopt, "launched programs",
                                      "ai.scene.explainSection", "ai.explain.section"});
    header_ = new EditorScopeHeaderView(context_, PolicyEditorScope::global());
    f->addWidget(header_);
    auto* intro = f->addSection();
    intro->addRow(captionLabel(localized("childProcess.intro.global"), nullptr));
    pending_ = f->addSection();
    pending_->addRow(new EnforcementPendingNotice);
    auto* choices = f->addSection();
    choices->setHeader(localized("childProcess.mode"));
    choices->setFooter(localized("globalControl.childProcesses.footer"));
    for (ChildProcessPolicy policy : childProcessPolicyAllCases) {
        auto* row = new ChoiceRowWidget;
        row->setTexts(localized(title(policy)), localized(hint(policy)));
        // The policy is captured by value because the loop variable is gone by the time the row is
        // clicked.
        row->onActivated = [this, policy] { start(model_, model_->choose(policy)); };
        rows_[policy] = row;
        choices->addRow(row);
    }
    auto* impact = f->addSection();
    // Set once and left out of refresh(), since the model's follower count never changes after
    // construction.
    impact_ = captionLabel(localized(model_->impactText()), nullptr);
    impact->addRow(impact_);
    modelChanged_ = model_->changed.connect([this] { scheduleRefresh(); });
    // Runs after all widgets exist, because refresh() uses the notice section and the rows.
    refreshNow();
}

QString GlobalChildProcessView::impactText() const { return impact_->text(); }
// Asks for visibility relative to this page, so the answer is right even while the page itself is
// not on screen.
bool GlobalChildProcessView::isPendingNoticeShown() const { return pending_->isVisibleTo(this); }

void GlobalChildProcessView::refresh() {
    form()->setError(model_->errorKey());
    // An unset callback counts as not pending and hides the notice.
    pending_->setVisible(context_.isEnforcementPending && context_.isEnforcementPending());
    const ChildProcessPolicy current = model_->current();
    for (auto& [policy, row] : rows_) row->setChecked(policy == current);
}

}  // namespace harrowmet
