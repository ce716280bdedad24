/*
 * Builds and changes a grant held as two operation sets, allowed and asked, and converts it to and
 * from JSON. Answering and decoding end in the two-set constructor, which takes allowed operations
 * out of the asked set, so an overlap resolves to allowed. The permission name is not stored but
 * worked out from the two sets on each call.
 */
#include "FirewallCore/File/FileAccessGrant.h"

namespace harrowmet {

FileAccessGrant::FileAccessGrant(FilePermission permission, bool allowsDelete, bool allowsRename, bool allowsExecute) {
    // The custom and ask permissions have no preset, so they start from none and only the three
    // switches add operations.
    FileOperationSet ops = presetOperations(permission).value_or(FileOperationSet::none);
    if (allowsDelete) ops.insert(FileOperationSet::delete_);
    if (allowsRename) ops.insert(FileOperationSet::rename);
    if (allowsExecute) ops.insert(FileOperationSet::execute);
    operations_ = ops;
    // For ask with allowsExecute, ops is 32 and the asked set becomes 63 - 32 = 31.
    askOperations_ = permission == FilePermission::ask ? FileOperationSet::all - ops : FileOperationSet::none;
}

FilePermission FileAccessGrant::permission() const {
    const FileOperationSet governed = FileOperationSet::presetGoverned;
    // Allowing any of read, create or modify rules out ask: read allowed with modify asked is
    // classified by the allowed set alone, as readOnly.
    if (operations_.isDisjoint(governed) && !askOperations_.isDisjoint(governed)) return FilePermission::ask;
    return filePermissionClassifying(operations_);
}

void FileAccessGrant::setSwitch(FileOperationSet operation, bool on) {
    if (on)
        operations_.insert(operation);
    else
        operations_.remove(operation);
    // Switching off does not clear an ask: an operation that was asked stays asked.
    askOperations_.remove(operations_);
}

FileAccessGrant FileAccessGrant::answering(FileOperationSet answered, bool allow) const {
    const FileOperationSet ops = allow ? operations_ | answered : operations_ - answered;
    // The answered bits leave the asked set either way, so after a denial they are in neither set.
    return FileAccessGrant(ops, askOperations_ - answered);
}

Json JsonCodec<FileAccessGrant>::encode(const FileAccessGrant& v, JsonChannel channel) {
    Json out = Json::object();
    out["operations"] = JsonCodec<FileOperationSet>::encode(v.operations(), channel);
    if (!v.askOperations().isEmpty())
        out["askOperations"] = JsonCodec<FileOperationSet>::encode(v.askOperations(), channel);
    return out;
}

FileAccessGrant JsonCodec<FileAccessGrant>::decode(const Json& j, JsonChannel channel) {
    json::expectObject(j);
    const auto operations = json::codedField<FileOperationSet>(j, "operations", channel);
    const auto ask = json::optionalCodedField<FileOperationSet>(j, "askOperations", channel);
    return FileAccessGrant(operations, ask.value_or(FileOperationSet::none));
}

}  // namespace harrowmet
