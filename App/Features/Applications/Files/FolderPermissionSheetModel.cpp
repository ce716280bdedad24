/*
 * Splits one folder rule's grant into the operations allowed and a flag for asking about the rest,
 * and joins them again on save. Picker choices and single switches both edit these two values. The
 * permission shown is worked out from them at each call and stored nowhere, so the picker cannot
 * drift from the switches.
 */
#include "Features/Applications/Files/FolderPermissionSheetModel.h"

namespace harrowmet {

// The later initialisers read subject_, since the parameter has been moved from; this needs
// subject_ to stay the first member declared.
FolderPermissionSheetModel::FolderPermissionSheetModel(FolderSheetSubject subject)
    : subject_(std::move(subject)),
      operations_(subject_.rule.grant.operations()),
      asksForTheRest_(subject_.rule.grant.asksBeforeAccess()) {}

FilePermission FolderPermissionSheetModel::currentPermission() const {
    if (asksForTheRest_ && operations_.isDisjoint(FileOperationSet::presetGoverned)) return FilePermission::ask;
    return filePermissionClassifying(operations_);
}

std::vector<FilePermission> FolderPermissionSheetModel::pickerEntries() const {
    std::vector<FilePermission> entries = {FilePermission::ask, FilePermission::noAccess, FilePermission::readOnly,
                                           FilePermission::writeOnly, FilePermission::readWrite};
    if (currentPermission() == FilePermission::custom) entries.push_back(FilePermission::custom);
    return entries;
}

void FolderPermissionSheetModel::choose(FilePermission permission) {
    // Independent operations outlive a picker choice: with read and execute on, ask clears read
    // and keeps execute.
    if (permission == FilePermission::ask) {
        asksForTheRest_ = true;
        operations_ = operations_ & FileOperationSet::independent;
        return;
    }
    const std::optional<FileOperationSet> preset = presetOperations(permission);
    if (!preset) return;  // custom changes nothing
    asksForTheRest_ = false;
    operations_ = (operations_ & FileOperationSet::independent) | *preset;
}

void FolderPermissionSheetModel::setOperation(FileOperation operation, bool on) {
    if (on) operations_.insert(bit(operation));
    else operations_.remove(bit(operation));
}

FolderSheetSubject FolderPermissionSheetModel::result() const {
    // Taking the allowed operations out of the full set keeps any operation from being both
    // allowed and asked about.
    const FileOperationSet asked = asksForTheRest_ ? FileOperationSet::all - operations_ : FileOperationSet::none;
    FolderSheetSubject out = subject_;
    out.rule.grant = FileAccessGrant(operations_, asked);
    return out;
}

}  // namespace harrowmet
