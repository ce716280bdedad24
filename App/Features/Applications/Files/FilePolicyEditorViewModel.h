#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FirewallCore/File/FileAccessGrant.h"
#include "FirewallCore/File/FilePermission.h"
#include "FirewallCore/File/FileRule.h"
#include "FirewallCore/File/OwnFilePolicy.h"
#include "FirewallCore/Presets/FileAccessTemplate.h"
#include "UI/DesignSystem/SemanticStatus.h"
#include "UI/Localization/LocalizedText.h"
#include "UI/PolicyEditors/StoreFollowingModel.h"
#include "UI/PolicyPresentation/PolicyRows.h"

namespace harrowmet {

/// What the folder permission sheet edits: the default access (through a pseudo-rule for "/") or one
/// folder rule. The sheet hands back the same tag, so a folder rule is never taken for the default
/// whatever its identifier.
struct FolderSheetSubject {
    enum class Purpose { defaultAccess, folderRule };
    Purpose purpose = Purpose::folderRule;
    FileRule rule;
    friend bool operator==(const FolderSheetSubject&, const FolderSheetSubject&) = default;
};

/// One rule row as the file editor draws it.
struct FileRuleRowDisplay {
    std::string path;
    /// The small texts under the path, in order; `forcedNote` marks the orange lock note.
    std::vector<LocalizedText> details;
    bool hasForcedNote = false;
    InheritanceBadge badge = InheritanceBadge::own;
    LocalizedText chipText;
    SemanticStatus chipStatus = SemanticStatus::neutral;
    bool isEditable = false;
    bool canOverride = false;
    friend bool operator==(const FileRuleRowDisplay&, const FileRuleRowDisplay&) = default;
};

/// The model of the file policy editor for one application or the global policy. It keeps no copy of
/// any policy: every value is computed from the store's catalog when read, and every change is an
/// edit of the store that reads what it changes when it runs. Main thread only.
class FilePolicyEditorViewModel final : public StoreFollowingModel {
public:
    struct DefaultChoice {
        FilePermission permission;
        FileAccessGrant grant;
        friend bool operator==(const DefaultChoice&, const DefaultChoice&) = default;
    };

    FilePolicyEditorViewModel(PolicyEditorScope scope, PolicyStore& store, std::function<std::size_t()> registeredAppCount);

    const PolicyEditorScope& scope() const { return scope_; }

    bool isFollowingGlobal() const;
    std::optional<FileAccessTemplate> currentTemplate() const;
    bool includesGlobalRules() const;
    Sourced<FileAccessGrant> defaultGrant() const;
    std::vector<DefaultChoice> defaultChoices() const;
    std::optional<FilePermission> selectedDefaultChoice() const;
    std::optional<std::size_t> followerCount() const;
    std::vector<FileRuleRow> rows() const;

    bool isEditable(const FileRuleRow& row) const;
    bool canOverride(const FileRuleRow& row) const;
    std::optional<std::size_t> impactedAppCount(const FileRuleRow& row) const;

    // ---- what the screen shows and opens -------------------------------------------------------------

    /// The default access can be changed: always globally, for an application with its own policy.
    bool canEditDefault() const;
    /// The template section's footer: an own policy that matches no template.
    bool showsCustomTemplateFooter() const { return !scope_.isGlobal() && !isFollowingGlobal() && !currentTemplate(); }
    /// The sheet a click on a row opens: the rule itself when editable, a copy with a new identifier
    /// and no note to override a global rule, else nothing.
    std::optional<FolderSheetSubject> sheetForRow(const FileRuleRow& row) const;
    /// The sheet of the default access: a pseudo-rule for "/" with the grant in force.
    FolderSheetSubject sheetForDefaultAccess() const;
    /// The sheet of a newly chosen folder: read and write, subfolders included.
    static FolderSheetSubject sheetForNewFolder(const std::string& path);
    FileRuleRowDisplay display(const FileRuleRow& row, const std::string& homeDirectory) const;

    // ---- operations: each returns once the store has run the edits it submitted --------------------

    Task<void> switchToOwn();
    Task<void> restoreFollowGlobal();
    Task<void> setDefaultGrant(std::optional<FileAccessGrant> grant);
    Task<void> setIncludesGlobalRules(bool includes);
    Task<void> applyTemplate(FileAccessTemplate fileTemplate);
    Task<void> upsertRule(FileRule rule);
    Task<void> removeRule(Uuid id);
    /// What the folder sheet saved: a default access or a folder rule, by its tag.
    Task<void> applySheetResult(FolderSheetSubject result);

private:
    std::optional<OwnFilePolicy> own() const;
    EffectiveFilePolicy effective() const;
    std::size_t ownCount() const;
    Task<void> mutateOwn(std::function<void(OwnFilePolicy&)> change);
    Task<void> mutateRules(std::function<void(std::vector<FileRule>&)> change);

    PolicyEditorScope scope_;
    std::function<std::size_t()> registeredAppCount_;
};

}  // namespace harrowmet
