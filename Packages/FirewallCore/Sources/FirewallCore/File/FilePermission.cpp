/*
 * Maps permission names to operation sets and back, looking only at read, create and modify on the
 * way back.
 */
#include "FirewallCore/File/FilePermission.h"

namespace harrowmet {

std::optional<FileOperationSet> presetOperations(FilePermission permission) {
    switch (permission) {
        case FilePermission::noAccess: return FileOperationSet::none;
        case FilePermission::readOnly: return FileOperationSet::read;
        case FilePermission::writeOnly: return FileOperationSet::create | FileOperationSet::modify;
        case FilePermission::readWrite: return FileOperationSet::presetGoverned;
        case FilePermission::custom:
        case FilePermission::ask: return std::nullopt;
    }
    return std::nullopt;
}

FilePermission filePermissionClassifying(FileOperationSet operations) {
    // Delete, rename and execute do not affect the name: 33, read with execute, is reduced to 1
    // and gives readOnly.
    const FileOperationSet governed = operations & FileOperationSet::presetGoverned;
    for (FilePermission p : filePermissionAllCases) {
        const auto preset = presetOperations(p);
        // The preset values 0, 1, 6 and 7 are distinct, so at most one matches; create alone, 2,
        // ends as custom.
        if (preset && *preset == governed) return p;
    }
    return FilePermission::custom;
}

}  // namespace harrowmet
