/*
 * Implements path matching, equality, the JSON form and hashing for a rule that ties a grant to a
 * path. Equality and the full hash take in the identifier and note, while the Configuration hash
 * leaves both out. Sets of configurations can therefore treat two rules with different identifiers
 * as the same rule.
 */
#include "FirewallCore/File/FileRule.h"

#include "FirewallCore/Support/Hashing.h"
#include "FirewallCore/File/OptionalText.h"

namespace harrowmet {

bool FileRule::matches(const FilePath& candidate, FilePathMatchingOptions options) const {
    return includesSubpaths ? path.contains(candidate, options) : path.isEqual(candidate, options);
}

bool operator==(const FileRule& a, const FileRule& b) {
    return a.id == b.id && a.includesSubpaths == b.includesSubpaths && a.grant == b.grant && a.path == b.path &&
           optionalTextEqual(a.note, b.note);
}

Json JsonCodec<FileRule>::encode(const FileRule& v, JsonChannel channel) {
    Json out = Json::object();
    out["id"] = json::encodeUuid(v.id);
    out["path"] = JsonCodec<FilePath>::encode(v.path, channel);
    out["includesSubpaths"] = v.includesSubpaths;
    out["grant"] = JsonCodec<FileAccessGrant>::encode(v.grant, channel);
    // An absent note writes no key, while an empty note writes an empty string, so the two stay
    // distinct in the JSON.
    if (v.note) out["note"] = *v.note;
    return out;
}

FileRule JsonCodec<FileRule>::decode(const Json& j, JsonChannel channel) {
    json::expectObject(j);
    Uuid id = json::field(j, "id", json::readUuid);
    FilePath path = json::codedField<FilePath>(j, "path", channel);
    const bool includesSubpaths = json::boolField(j, "includesSubpaths");
    const auto grant = json::codedField<FileAccessGrant>(j, "grant", channel);
    auto note = json::optionalStringField(j, "note");
    return FileRule(id, std::move(path), includesSubpaths, grant, std::move(note));
}

}  // namespace harrowmet

std::size_t std::hash<harrowmet::FileRule>::operator()(const harrowmet::FileRule& r) const noexcept {
    std::size_t seed = harrowmet::hashValues(r.id, r.path, r.includesSubpaths, r.grant);
    // The note is hashed by its canonical form because equality accepts canonically equivalent
    // notes; hashing its raw bytes could give equal rules different hashes.
    harrowmet::hashCombine(seed, harrowmet::optionalTextHash(r.note));
    return seed;
}

std::size_t std::hash<harrowmet::FileRule::Configuration>::operator()(
    const harrowmet::FileRule::Configuration& c) const noexcept {
    return harrowmet::hashValues(c.path, c.includesSubpaths, c.grant);
}
