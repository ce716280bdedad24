/*
 * Implements path matching, equality, the JSON form and hashing for a lock that denies operations
 * at a path. The structure mirrors that of FileRule, with a set of denied operations in place of a
 * grant. Matching only tells whether the lock covers a path; the caller has to apply
 * deniedOperations itself.
 */
#include "FirewallCore/File/ForcedFileRestriction.h"

#include "FirewallCore/File/OptionalText.h"
#include "FirewallCore/Support/Hashing.h"

namespace harrowmet {

bool ForcedFileRestriction::matches(const FilePath& candidate, FilePathMatchingOptions options) const {
    // With the flag set, a restriction on /a also covers /a/b; without it, only /a. The options
    // govern how the paths are compared in both cases.
    return includesSubpaths ? path.contains(candidate, options) : path.isEqual(candidate, options);
}

bool operator==(const ForcedFileRestriction& a, const ForcedFileRestriction& b) {
    return a.id == b.id && a.includesSubpaths == b.includesSubpaths && a.deniedOperations == b.deniedOperations &&
           a.path == b.path && optionalTextEqual(a.note, b.note);
}

Json JsonCodec<ForcedFileRestriction>::encode(const ForcedFileRestriction& v, JsonChannel channel) {
    Json out = Json::object();
    out["id"] = json::encodeUuid(v.id);
    out["path"] = JsonCodec<FilePath>::encode(v.path, channel);
    out["includesSubpaths"] = v.includesSubpaths;
    out["deniedOperations"] = JsonCodec<FileOperationSet>::encode(v.deniedOperations, channel);
    // The key is left out for an absent note but written for an empty one, because equality tells
    // the two apart.
    if (v.note) out["note"] = *v.note;
    return out;
}

ForcedFileRestriction JsonCodec<ForcedFileRestriction>::decode(const Json& j, JsonChannel channel) {
    json::expectObject(j);
    Uuid id = json::field(j, "id", json::readUuid);
    FilePath path = json::codedField<FilePath>(j, "path", channel);
    const bool includesSubpaths = json::boolField(j, "includesSubpaths");
    const auto denied = json::codedField<FileOperationSet>(j, "deniedOperations", channel);
    auto note = json::optionalStringField(j, "note");
    return ForcedFileRestriction(id, std::move(path), includesSubpaths, denied, std::move(note));
}

}  // namespace harrowmet

std::size_t std::hash<harrowmet::ForcedFileRestriction>::operator()(
    const harrowmet::ForcedFileRestriction& r) const noexcept {
    std::size_t seed = harrowmet::hashValues(r.id, r.path, r.includesSubpaths, r.deniedOperations);
    // Must stay in step with optionalTextEqual: notes that compare equal have to add the same
    // value to the hash.
    harrowmet::hashCombine(seed, harrowmet::optionalTextHash(r.note));
    return seed;
}
