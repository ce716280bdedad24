#pragma once

#include <memory>
#include <vector>

#include "Features/Applications/Lock/ForcedPolicyViewModel.h"
#include "UI/PolicyEditors/EditorPageWidget.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace harrowmet {

class EditorScopeHeaderView;
class FormSectionWidget;
class RuleRowWidget;

/// The lock screen of one application: isolation (confirmed first), blocked hosts, protected folders,
/// no child processes and clearing every lock. Switches show the stored lock until the store has
/// applied a change.
class ForcedPolicyView : public EditorPageWidget {
    Q_OBJECT
public:
    ForcedPolicyView(const PolicyEditorContext& context, AppIdentity identity, QWidget* parent = nullptr);

    ForcedPolicyViewModel& model() const { return *model_; }
    QCheckBox* isolateSwitch() const { return isolate_; }
    QLineEdit* domainField() const { return domain_; }
    QPushButton* addDomainButton() const { return addDomain_; }
    /// The message under the host field; empty while hidden.
    QString domainMessage() const;
    std::vector<RuleRowWidget*> domainRows() const { return domainRows_; }
    QCheckBox* blockChildrenSwitch() const { return blockChildren_; }
    std::vector<RuleRowWidget*> folderRows() const { return folderRows_; }
    QPushButton* protectFolderButton() const { return protectFolder_; }
    QPushButton* clearAllButton() const { return clearAll_; }
    bool isClearSectionShown() const;
    bool isPendingNoticeShown() const;
    QString networkFooter() const;

private:
    void refresh() override;
    void addDomain();

    std::shared_ptr<ForcedPolicyViewModel> model_;
    EditorScopeHeaderView* header_;
    FormSectionWidget* network_;
    QCheckBox* isolate_;
    FormSectionWidget* domains_;
    std::vector<RuleRowWidget*> domainRows_;
    std::vector<std::pair<Uuid, bool>> shownDomains_;
    bool domainsBuilt_ = false;
    QWidget* entryRow_;
    QLineEdit* domain_;
    QPushButton* addDomain_;
    QLabel* domainMessage_;
    FormSectionWidget* files_;
    QWidget* pending_;
    QCheckBox* blockChildren_;
    FormSectionWidget* folders_;
    std::vector<RuleRowWidget*> folderRows_;
    std::vector<Uuid> shownFolders_;
    bool foldersBuilt_ = false;
    QPushButton* protectFolder_;
    FormSectionWidget* clear_;
    QPushButton* clearAll_;
};

}  // namespace harrowmet
