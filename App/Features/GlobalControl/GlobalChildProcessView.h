/*
 * Declares a page that keeps its model, one row per policy and the few widgets that are read or
 * updated after construction.
 */
#pragma once

#include <map>
#include <memory>

#include "Features/GlobalControl/GlobalControlModel.h"
#include "UI/PolicyEditors/EditorPageWidget.h"

class QLabel;

namespace harrowmet {

class ChoiceRowWidget;
class EditorScopeHeaderView;
class FormSectionWidget;

/// The editor of the global child-process policy: four choices, the one in force checked.
class GlobalChildProcessView : public EditorPageWidget {
    Q_OBJECT
public:
    GlobalChildProcessView(const PolicyEditorContext& context, std::size_t followers, QWidget* parent = nullptr);
    GlobalChildProcessModel& model() const { return *model_; }
    // Throws std::out_of_range for a policy that got no row in the constructor.
    ChoiceRowWidget* row(ChildProcessPolicy policy) const { return rows_.at(policy); }
    QString impactText() const;
    bool isPendingNoticeShown() const;

private:
    void refresh() override;

    std::shared_ptr<GlobalChildProcessModel> model_;
    EditorScopeHeaderView* header_;
    // The section around the pending notice, hidden and shown as a whole by refresh().
    FormSectionWidget* pending_;
    std::map<ChildProcessPolicy, ChoiceRowWidget*> rows_;
    QLabel* impact_;
};

}  // namespace harrowmet
