#include "FirewallCore/Snapshot/PolicySnapshot.h"

#include <algorithm>

#include "FirewallCore/File/FilePath.h"
#include "FirewallCore/Identity/ProcessMatcher.h"
#include "FirewallCore/Snapshot/PolicySnapshotReader.h"
#include "FirewallCore/Snapshot/PolicySnapshotWriter.h"
#include "FirewallCore/Support/Hashing.h"

namespace harrowmet {

std::string sortKey(const AppIdentity& identity) {
    const std::string& bundle = identity.bundleIdentifier();
    const std::string team = identity.teamIdentifier().value_or("");
    const std::string signing = identity.signingIdentifier().value_or("");
    std::string key;
    key.reserve(bundle.size() + team.size() + signing.size() + 2);
    key += bundle;
    key += '|';
    key += team;
    key += '|';
    key += signing;
    return key;
}

int specificity(const AppIdentity& identity) {
    return (identity.teamIdentifier() ? 1 : 0) + (identity.signingIdentifier() ? 1 : 0);
}

namespace {

/// A total order on identities: bundle identifier, then team, then signing identifier, an absent
/// identifier before any present one. Texts are NFC, so byte order is the order of their Unicode
/// scalar values.
bool identityBefore(const AppIdentity& a, const AppIdentity& b) {
    if (a.bundleIdentifier() != b.bundleIdentifier()) return a.bundleIdentifier() < b.bundleIdentifier();
    if (a.teamIdentifier() != b.teamIdentifier()) return a.teamIdentifier() < b.teamIdentifier();
    return a.signingIdentifier() < b.signingIdentifier();
}

/// Index lists: the most specific identity first; among equally specific ones the identity order
/// above. The order therefore depends only on which identities the snapshot holds, never on how
/// its map happens to enumerate them, so the application and both enforcers, each holding its own
/// copy of the same snapshot, settle on the same governing application.
bool indexBefore(const PolicySnapshot::StoredEntry* a, const PolicySnapshot::StoredEntry* b) {
    const int sa = specificity(a->first);
    const int sb = specificity(b->first);
    if (sa != sb) return sa > sb;
    return identityBefore(a->first, b->first);
}

/// The key of a path identity in the path index: the components in NFC, case kept, as the process
/// matcher compares them.
std::string exactPathKey(const FilePath& path) {
    if (path.isRoot()) return "/";
    std::string key;
    for (std::size_t i = 0; i < path.depth(); ++i) {
        key += '/';
        key += path.canonicalComponent(i);
    }
    return key;
}

template <class Index>
const typename Index::mapped_type* find(const Index& index, std::string_view key) {
    const auto it = index.find(key);
    return it == index.end() ? nullptr : &it->second;
}

}  // namespace

PolicySnapshot::PolicySnapshot(std::uint64_t version, Date generatedAt, EffectivePolicy defaultPolicy,
                               AppPolicies appPolicies) {
    auto storage = std::make_shared<Storage>(Storage{version, generatedAt, std::move(defaultPolicy),
                                                     std::move(appPolicies), {}, {}, {}});
    for (const StoredEntry& entry : storage->appPolicies) {
        const AppIdentity& identity = entry.first;
        if (identity.isExecutablePathIdentity())
            storage->byPath[exactPathKey(FilePath(identity.bundleIdentifier()))].push_back(&entry);
        else
            storage->byBundle[identity.bundleIdentifier()].push_back(&entry);
        const auto& signing = identity.signingIdentifier();
        if (signing && *signing != identity.bundleIdentifier()) storage->bySigning[*signing].push_back(&entry);
    }
    for (Index* index : {&storage->byBundle, &storage->bySigning, &storage->byPath})
        for (auto& [key, list] : *index) std::sort(list.begin(), list.end(), indexBefore);
    storage_ = std::move(storage);
}

PolicySnapshot PolicySnapshot::empty(EffectivePolicy defaultPolicy, Date generatedAt) {
    return PolicySnapshot(0, generatedAt, std::move(defaultPolicy), {});
}

const EffectivePolicy& PolicySnapshot::policy(const AppIdentity& for_) const {
    const auto it = storage_->appPolicies.find(for_);
    return it == storage_->appPolicies.end() ? storage_->defaultPolicy : it->second;
}

const PolicySnapshot::StoredEntry* PolicySnapshot::governingEntry(const ProcessIdentity& for_) const {
    const ProcessIdentity& process = for_;
    const std::vector<const StoredEntry*>* lists[3] = {nullptr, nullptr, nullptr};
    if (process.bundleIdentifier()) lists[0] = find(storage_->byBundle, *process.bundleIdentifier());
    if (process.signingIdentifier()) lists[1] = find(storage_->bySigning, *process.signingIdentifier());
    if (!process.executablePath().isRoot() && !storage_->byPath.empty())
        lists[2] = find(storage_->byPath, exactPathKey(process.executablePath()));

    // The candidates in the order of a stable sort by specificity over the concatenation bundle,
    // signing, path: each list is already most specific first, so walking the specificities from
    // high to low and the lists in order visits them the same way without collecting them.
    for (int level = 2; level >= 0; --level) {
        for (const auto* list : lists) {
            if (!list) continue;
            for (const StoredEntry* entry : *list) {
                if (specificity(entry->first) != level) continue;
                if (ProcessMatcher::process(process, entry->first)) return entry;
            }
        }
    }
    return nullptr;
}

std::optional<AppIdentity> PolicySnapshot::governingIdentity(const ProcessIdentity& for_) const {
    const StoredEntry* entry = governingEntry(for_);
    if (!entry) return std::nullopt;
    return entry->first;
}

const EffectivePolicy& PolicySnapshot::policy(const ProcessIdentity& for_) const {
    const StoredEntry* entry = governingEntry(for_);
    return entry ? entry->second : storage_->defaultPolicy;
}

std::vector<const PolicySnapshot::StoredEntry*> PolicySnapshot::sortedEntries() const {
    struct Keyed {
        std::string key;
        const StoredEntry* entry;
    };
    std::vector<Keyed> keyed;
    keyed.reserve(appCount());
    for (const auto& entry : appPolicies()) keyed.push_back({sortKey(entry.first), &entry});
    // Byte order of NFC texts is the order of their Unicode scalars.
    std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
        if (a.key != b.key) return a.key < b.key;
        return identityBefore(a.entry->first, b.entry->first);
    });
    std::vector<const StoredEntry*> ordered;
    ordered.reserve(keyed.size());
    for (const Keyed& k : keyed) ordered.push_back(k.entry);
    return ordered;
}

std::vector<AppIdentity> PolicySnapshot::listed(const Index& index, std::string_view key) {
    std::vector<AppIdentity> out;
    if (const auto* list = find(index, key))
        for (const StoredEntry* entry : *list) out.push_back(entry->first);
    return out;
}

std::vector<AppIdentity> PolicySnapshot::identitiesByBundle(std::string_view bundleIdentifier) const {
    return listed(storage_->byBundle, bundleIdentifier);
}
std::vector<AppIdentity> PolicySnapshot::identitiesBySigning(std::string_view signingIdentifier) const {
    return listed(storage_->bySigning, signingIdentifier);
}
std::vector<AppIdentity> PolicySnapshot::identitiesByPath(const FilePath& executable) const {
    return listed(storage_->byPath, exactPathKey(executable));
}

bool operator==(const PolicySnapshot& a, const PolicySnapshot& b) {
    if (a.storage_ == b.storage_) return true;
    return a.version() == b.version() && a.generatedAt() == b.generatedAt() && a.defaultPolicy() == b.defaultPolicy() &&
           a.appPolicies() == b.appPolicies();
}

namespace {

Json encodeEntry(const AppIdentity& app, const EffectivePolicy& policy, JsonChannel channel) {
    Json out = Json::object();
    out["app"] = encode(app, channel);
    out["policy"] = encode(policy, channel);
    return out;
}

}  // namespace

Json JsonCodec<PolicySnapshot::Entry>::encode(const PolicySnapshot::Entry& v, JsonChannel channel) {
    return encodeEntry(v.app, v.policy, channel);
}

PolicySnapshot::Entry JsonCodec<PolicySnapshot::Entry>::decode(const Json& j, JsonChannel channel) {
    json::expectObject(j);
    AppIdentity app = json::codedField<AppIdentity>(j, "app", channel);
    EffectivePolicy policy = json::codedField<EffectivePolicy>(j, "policy", channel);
    return PolicySnapshot::Entry{std::move(app), std::move(policy)};
}

Json JsonCodec<PolicySnapshot>::encode(const PolicySnapshot& v, JsonChannel channel) {
    Json entries = Json::array();
    for (const auto* entry : v.sortedEntries())
        entries.push_back(encodeEntry(entry->first, entry->second, channel));
    // nlohmann keeps object keys sorted whatever the insertion order; readers do not rely on it.
    Json out = Json::object();
    out["version"] = v.version();
    out["generatedAt"] = json::encodeDate(v.generatedAt(), channel);
    out["defaultPolicy"] = harrowmet::encode(v.defaultPolicy(), channel);
    out["entries"] = std::move(entries);
    return out;
}

std::string JsonCodec<PolicySnapshot>::encodeText(const PolicySnapshot& v, JsonChannel channel) {
    return PolicySnapshotWriter(channel).write(v);
}

PolicySnapshot JsonCodec<PolicySnapshot>::decode(const Json& j, JsonChannel channel) {
    json::expectObject(j);
    auto entries = json::field(j, "entries", [channel](const Json& v) {
        return json::codedArray<PolicySnapshot::Entry>(v, channel);
    });
    return decodeWithEntries(j, std::move(entries), channel);
}

PolicySnapshot JsonCodec<PolicySnapshot>::decodeText(std::string_view text, JsonChannel channel) {
    PolicySnapshotReader reader(channel);
    Json::sax_parse(text, &reader);
    return reader.finish();
}

PolicySnapshot JsonCodec<PolicySnapshot>::decodeWithEntries(const Json& j, std::vector<PolicySnapshot::Entry> entries,
                                                            JsonChannel channel) {
    PolicySnapshot::AppPolicies appPolicies;
    appPolicies.reserve(entries.size());
    // emplace keeps the first entry of an application; later duplicates are dropped.
    for (auto& entry : entries) appPolicies.emplace(std::move(entry.app), std::move(entry.policy));

    const auto version = json::integerField<std::uint64_t>(j, "version");
    const Date generatedAt = json::dateField(j, "generatedAt", channel);
    EffectivePolicy defaultPolicy = json::codedField<EffectivePolicy>(j, "defaultPolicy", channel);
    return PolicySnapshot(version, generatedAt, std::move(defaultPolicy), std::move(appPolicies));
}

}  // namespace harrowmet

std::size_t std::hash<harrowmet::PolicySnapshot>::operator()(const harrowmet::PolicySnapshot& s) const noexcept {
    std::size_t sum = 0;
    for (const auto& [identity, policy] : s.appPolicies()) sum += harrowmet::hashValues(identity, policy);
    return harrowmet::hashValues(s.version(), s.generatedAt(), s.defaultPolicy(), s.appPolicies().size(), sum);
}
