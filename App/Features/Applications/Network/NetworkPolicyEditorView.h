#pragma once

#include <QPointer>

#include <map>
#include <memory>
#include <vector>

#include "Features/Applications/Network/NetworkPolicyEditorViewModel.h"
#include "Features/Applications/Network/NetworkRuleSheetView.h"
#include "UI/PolicyEditors/EditorPageWidget.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QTimer;

namespace harrowmet {

class ChoiceRowWidget;
class EditorScopeHeaderView;
class FormSectionWidget;
class RuleListWidget;
class SourceBadgeWidget;
class StatusChipWidget;

/// The network policy editor of one application or of the global defaults: follow-or-own, a lock's
/// isolation, the mode, the allow and block lists with their sheets, the effective result and, for
/// the global defaults, whom it reaches. While a shown rule has an expiry the time left is redrawn
/// each minute.
class NetworkPolicyEditorView : public EditorPageWidget {
    Q_OBJECT
public:
    NetworkPolicyEditorView(const PolicyEditorContext& context, PolicyEditorScope scope, QWidget* parent = nullptr);

    NetworkPolicyEditorViewModel& model() const { return *model_; }
    QPushButton* sourceButton(bool followGlobal) const { return followGlobal ? follow_ : own_; }
    ChoiceRowWidget* modeRow(NetworkMode mode) const { return modeRows_.at(mode); }
    RuleListWidget* ruleList(NetworkListKind list) const;
    QPushButton* addButton(NetworkListKind list) const;
    QCheckBox* includeSwitch(NetworkListKind list) const;
    FormSectionWidget* listSection(NetworkListKind list) const;
    bool isForcedIsolationShown() const;
    QString resultFooter() const;
    QString resultChipText() const;
    InheritanceBadge resultBadge() const;
    QString impactText() const;
    /// The rule sheet while it is open.
    NetworkRuleSheetView* sheet() const { return sheet_.data(); }
    bool isMinuteTimerActive() const;
    /// What the minute timer does (tests).
    void minutePassed();

private:
    struct ListWidgets {
        FormSectionWidget* section = nullptr;
        RuleListWidget* list = nullptr;
        std::vector<NetworkRuleRow> source;
        std::vector<NetworkRuleRowDisplay> shown;
        bool built = false;
        QLabel* empty = nullptr;
        QPushButton* add = nullptr;
        QCheckBox* include = nullptr;
    };

    void refresh() override;
    void refreshList(NetworkListKind list, ListWidgets& widgets);
    void openSheet(NetworkListKind list, std::optional<NetworkRule> existing);
    /// The rule behind a row of a list, when the editor may change it.
    std::optional<NetworkRule> editableRule(NetworkListKind list, int index) const;

    std::shared_ptr<NetworkPolicyEditorViewModel> model_;
    EditorScopeHeaderView* header_;
    FormSectionWidget* sourceSection_ = nullptr;
    QPushButton* follow_ = nullptr;
    QPushButton* own_ = nullptr;
    FormSectionWidget* isolationSection_;
    FormSectionWidget* modeSection_;
    std::map<NetworkMode, ChoiceRowWidget*> modeRows_;
    ListWidgets lists_[2];
    FormSectionWidget* resultSection_;
    SourceBadgeWidget* resultBadge_;
    StatusChipWidget* resultChip_;
    FormSectionWidget* impactSection_ = nullptr;
    QLabel* impact_ = nullptr;
    QTimer* minuteTimer_;
    QPointer<NetworkRuleSheetView> sheet_;
};

}  // namespace harrowmet
