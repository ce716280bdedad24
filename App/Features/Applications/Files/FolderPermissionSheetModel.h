#pragma once

#include <vector>

#include "Features/Applications/Files/FilePolicyEditorViewModel.h"
#include "FirewallCore/File/FileOperation.h"
#include "FirewallCore/File/FileOperationSet.h"
#include "FirewallCore/File/FilePermission.h"

namespace harrowmet {

/// The state of the folder permission sheet: the operations allowed and whether the rest is asked.
/// It is made afresh from the rule each time the sheet opens, changes only itself, and builds the
/// edited rule on save with the subject's tag, path, subpath flag and note unchanged.
class FolderPermissionSheetModel {
public:
    explicit FolderPermissionSheetModel(FolderSheetSubject subject);

    const FolderSheetSubject& subject() const { return subject_; }
    FileOperationSet operations() const { return operations_; }
    bool asksForTheRest() const { return asksForTheRest_; }

    /// ask while the rest is asked and none of read, create and modify is allowed; else the preset
    /// that read, create and modify correspond to, or custom.
    FilePermission currentPermission() const;
    /// The picker's entries: ask, noAccess, readOnly, writeOnly, readWrite, and custom while that is
    /// the current permission.
    std::vector<FilePermission> pickerEntries() const;
    bool showsAskFooter() const { return asksForTheRest_; }

    /// A picker entry was chosen.
    void choose(FilePermission permission);
    /// One operation's switch.
    bool isOn(FileOperation operation) const { return operations_.contains(operation); }
    void setOperation(FileOperation operation, bool on);

    /// The subject with the grant built from the switches: the rest asked or denied.
    FolderSheetSubject result() const;

private:
    FolderSheetSubject subject_;
    FileOperationSet operations_;
    bool asksForTheRest_;
};

}  // namespace harrowmet
