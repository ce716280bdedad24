#pragma once

#include <QPointer>

#include <map>
#include <memory>
#include <vector>

#include "Features/Applications/Files/FilePolicyEditorViewModel.h"
#include "Features/Applications/Files/FolderPermissionSheetView.h"
#include "UI/PolicyEditors/EditorPageWidget.h"

class QCheckBox;
class QLabel;
class QMenu;
class QPushButton;

namespace harrowmet {

class ChoiceRowWidget;
class EditorScopeHeaderView;
class FormSectionWidget;
class RuleListWidget;
class SourceBadgeWidget;
class StatusChipWidget;

/// The file policy editor of one application or of the global policy: follow-or-own, templates,
/// default access, folder rules, and for the global policy how many applications follow it. It reads
/// its model and starts the model's operations; folder rules and a custom default open the folder
/// permission sheet.
class FilePolicyEditorView : public EditorPageWidget {
    Q_OBJECT
public:
    FilePolicyEditorView(const PolicyEditorContext& context, PolicyEditorScope scope, QWidget* parent = nullptr);

    FilePolicyEditorViewModel& model() const { return *model_; }
    QPushButton* sourceButton(bool followGlobal) const { return followGlobal ? follow_ : own_; }
    ChoiceRowWidget* templateRow(FileAccessTemplate t) const;
    ChoiceRowWidget* defaultRow(FilePermission p) const;
    ChoiceRowWidget* customDefaultRow() const { return customDefault_; }
    QCheckBox* includeGlobalRulesSwitch() const { return includeGlobal_; }
    RuleListWidget* ruleList() const { return ruleList_; }
    QPushButton* addFolderButton() const { return addFolder_; }
    QLabel* emptyRulesLabel() const { return emptyRules_; }
    QString impactText() const;
    bool isPendingNoticeShown() const;
    FormSectionWidget* section(const char* name) const;
    /// The folder permission sheet while it is open.
    FolderPermissionSheetView* sheet() const { return sheet_.data(); }

private:
    void refresh() override;
    void refreshRules();
    void openSheet(FolderSheetSubject subject);
    void openRule(int index);
    void fillRuleMenu(int index, QMenu& menu);
    void confirmTemplate(FileAccessTemplate t);
    void chooseFolder();

    std::shared_ptr<FilePolicyEditorViewModel> model_;
    EditorScopeHeaderView* header_;
    FormSectionWidget* pending_;
    FormSectionWidget* sourceSection_ = nullptr;
    QPushButton* follow_ = nullptr;
    QPushButton* own_ = nullptr;
    FormSectionWidget* templateSection_ = nullptr;
    std::map<FileAccessTemplate, ChoiceRowWidget*> templateRows_;
    FormSectionWidget* defaultSection_;
    std::map<FilePermission, ChoiceRowWidget*> defaultRows_;
    ChoiceRowWidget* customDefault_;
    SourceBadgeWidget* customBadge_;
    StatusChipWidget* customChip_;
    QCheckBox* includeGlobal_ = nullptr;
    FormSectionWidget* rulesSection_;
    RuleListWidget* ruleList_;
    std::vector<FileRuleRow> ruleSource_;
    std::vector<FileRuleRowDisplay> shownRules_;
    bool rulesBuilt_ = false;
    QLabel* emptyRules_ = nullptr;
    QPushButton* addFolder_;
    FormSectionWidget* impactSection_ = nullptr;
    QLabel* impact_ = nullptr;
    QPointer<FolderPermissionSheetView> sheet_;
};

}  // namespace harrowmet
