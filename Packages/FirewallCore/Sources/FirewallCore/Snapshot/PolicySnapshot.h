#pragma once

// The compiled, versioned policy that the application hands to both enforcers.
//
// How to use it (enforcers, process attribution):
//   - Hold the current snapshot as std::shared_ptr<const PolicySnapshot> and pass it on by that
//     pointer or by const&; copying a PolicySnapshot is cheap as well (its contents are shared and
//     immutable), but nothing needs a copy per lookup.
//   - governingIdentity(process): the application identity that governs a process, found through
//     three indexes built once at construction (at most three hash look-ups, independent of the
//     number of applications); absent when no configured application claims the process.
//   - policy(process): that application's effective policy, else defaultPolicy().
//   - policy(appIdentity): the entry stored under exactly that identity, else defaultPolicy().
//   - governingEntry(process): the stored identity and policy together, without copying either.
// References returned by the lookups live as long as the snapshot's contents (any copy of it).
// All lookups are const and safe to call from any number of threads at once.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "FirewallCore/Identity/AppIdentity.h"
#include "FirewallCore/Identity/ProcessIdentity.h"
#include "FirewallCore/Policy/EffectivePolicy.h"
#include "FirewallCore/Support/JsonCoding.h"
#include "Platform/Time/Date.h"

namespace harrowmet {

/// bundleIdentifier "|" teamIdentifier "|" signingIdentifier, an absent identifier as "": the
/// order of the snapshot's JSON entries.
std::string sortKey(const AppIdentity& identity);
/// How many of the two optional identifiers (team, signing) are present (0 to 2); an empty text counts.
int specificity(const AppIdentity& identity);

class PolicySnapshot {
public:
    using AppPolicies = std::unordered_map<AppIdentity, EffectivePolicy>;
    /// One stored application: its identity and its effective policy.
    using StoredEntry = AppPolicies::value_type;

    /// The JSON form of one application's entry.
    struct Entry {
        AppIdentity app;
        EffectivePolicy policy;
        friend bool operator==(const Entry&, const Entry&) = default;
    };

    /// The only way a snapshot comes into being: stores the values and builds the indexes.
    PolicySnapshot(std::uint64_t version, Date generatedAt, EffectivePolicy defaultPolicy, AppPolicies appPolicies);
    /// Version 0, no applications.
    static PolicySnapshot empty(EffectivePolicy defaultPolicy, Date generatedAt);

    std::uint64_t version() const { return storage_->version; }
    /// Network rules that had expired at this time are in no policy of the snapshot.
    Date generatedAt() const { return storage_->generatedAt; }
    /// The policy of every application without an entry.
    const EffectivePolicy& defaultPolicy() const { return storage_->defaultPolicy; }
    const AppPolicies& appPolicies() const { return storage_->appPolicies; }
    std::size_t appCount() const { return storage_->appPolicies.size(); }
    /// The entries in the order the JSON lists them: ascending sortKey, identities that share one
    /// in a fixed identity order (so the text never depends on the map's order).
    std::vector<const StoredEntry*> sortedEntries() const;

    /// The entry under exactly this identity (all three fields), else the default policy.
    const EffectivePolicy& policy(const AppIdentity& for_) const;
    /// The configured application that governs the process, if any: the first candidate the
    /// process belongs to (ProcessMatcher). Candidates come from the bundle, signing and path
    /// indexes, most specific first; among equally specific ones the bundle index's come first, then
    /// the signing index's, then the path index's, and within one index they are ordered by bundle
    /// identifier, then team, then signing identifier (absent before present, texts by byte order
    /// of their NFC form). The choice depends only on the identities the snapshot holds, so every
    /// program holding the same snapshot picks the same application.
    std::optional<AppIdentity> governingIdentity(const ProcessIdentity& for_) const;
    /// The governing application's policy, else the default policy.
    const EffectivePolicy& policy(const ProcessIdentity& for_) const;
    /// The governing application's stored entry; null when none governs.
    const StoredEntry* governingEntry(const ProcessIdentity& for_) const;

    /// The index lists, in the order candidates are tried (for inspection and tests).
    std::vector<AppIdentity> identitiesByBundle(std::string_view bundleIdentifier) const;
    std::vector<AppIdentity> identitiesBySigning(std::string_view signingIdentifier) const;
    /// The path identities of exactly this executable (case counts).
    std::vector<AppIdentity> identitiesByPath(const FilePath& executable) const;

    /// Version, date, default policy and the entries as a map; the indexes play no part.
    friend bool operator==(const PolicySnapshot& a, const PolicySnapshot& b);

private:
    struct StringHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    using Index = std::unordered_map<std::string, std::vector<const StoredEntry*>, StringHash, std::equal_to<>>;

    struct Storage {
        std::uint64_t version;
        Date generatedAt;
        EffectivePolicy defaultPolicy;
        AppPolicies appPolicies;
        // Point into appPolicies, which never changes after construction.
        Index byBundle;
        Index bySigning;
        Index byPath;
    };

    static std::vector<AppIdentity> listed(const Index& index, std::string_view key);

    std::shared_ptr<const Storage> storage_;
};

/// {"app", "policy"}, both required.
template <>
struct JsonCodec<PolicySnapshot::Entry> {
    static Json encode(const PolicySnapshot::Entry& v, JsonChannel channel);
    static PolicySnapshot::Entry decode(const Json& j, JsonChannel channel);
};

class PolicySnapshotReader;

/// {"version", "generatedAt", "defaultPolicy", "entries"}, all required. Entries are written in
/// ascending sortKey order; on reading their order does not matter and the first of two entries
/// for the same application wins. The version is an exact unsigned 64-bit integer; the date takes
/// the channel's form.
///
/// The snapshot travels as text, and a tree of the whole document costs several times what its
/// entries cost to code: encodeText and decodeText build no such tree (PolicySnapshotWriter,
/// PolicySnapshotReader).
template <>
struct JsonCodec<PolicySnapshot> {
    static Json encode(const PolicySnapshot& v, JsonChannel channel);
    static PolicySnapshot decode(const Json& j, JsonChannel channel);

    /// The compact text of encode(v, channel).dump(), byte for byte (keys sorted as the tree has
    /// them). Throws what dump() throws (text that is not UTF-8).
    static std::string encodeText(const PolicySnapshot& v, JsonChannel channel);
    /// The outcome of decode(Json::parse(text), channel): the same snapshot, the parser's exception
    /// (Json::parse_error) for text that is not JSON, else the same DecodeError.
    static PolicySnapshot decodeText(std::string_view text, JsonChannel channel);

private:
    friend class PolicySnapshotReader;
    /// The rest of decode once the entries are read: "version", "generatedAt" and "defaultPolicy"
    /// of the object `j`, in this order; `j`'s own "entries" is not looked at.
    static PolicySnapshot decodeWithEntries(const Json& j, std::vector<PolicySnapshot::Entry> entries,
                                            JsonChannel channel);
};

}  // namespace harrowmet

/// Covers what equality covers; independent of the map's enumeration order.
template <>
struct std::hash<harrowmet::PolicySnapshot> {
    std::size_t operator()(const harrowmet::PolicySnapshot& s) const noexcept;
};
