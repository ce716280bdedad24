#pragma once

#include <cstddef>
#include <mutex>
#include <unordered_map>

#include "FirewallCore/File/FilePath.h"
#include "FirewallCore/Support/Hashing.h"
#include "NetworkFilterKit/Flow/AuditTokenInspector.h"
#include "SharedModels/ProcessInspection/CodeSigningIdentity.h"

namespace harrowmet {

/// The identity a program is judged by (its own, or that of the application bundle it is a helper
/// of), by path and own identity, so that the bundle is inspected once. Full: emptied by the next store.
class AttributionCache {
public:
    static constexpr std::size_t defaultLimit = 4096;

    struct Key {
        FilePath path;
        CodeSigningIdentity identity;
        friend bool operator==(const Key&, const Key&) = default;
    };

    explicit AttributionCache(std::size_t limit = defaultLimit) : limit_(limit) {}

    /// Without a path the inspection's own identity, uncached.
    CodeSigningIdentity governingIdentity(const AuditTokenInspector::Inspection& for_, const AuditTokenInspector& inspector);

    std::size_t count() const;

private:
    /// A key to look up without copying its parts.
    struct KeyView {
        const FilePath& path;
        const CodeSigningIdentity& identity;
    };
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(const Key& k) const noexcept { return hashValues(k.path, k.identity); }
        std::size_t operator()(const KeyView& k) const noexcept { return hashValues(k.path, k.identity); }
    };
    struct KeyEqual {
        using is_transparent = void;
        bool operator()(const Key& a, const Key& b) const { return a == b; }
        bool operator()(const KeyView& a, const Key& b) const { return a.path == b.path && a.identity == b.identity; }
        bool operator()(const Key& a, const KeyView& b) const { return b.path == a.path && b.identity == a.identity; }
    };

    const std::size_t limit_;
    mutable std::mutex lock_;
    std::unordered_map<Key, CodeSigningIdentity, KeyHash, KeyEqual> entries_;
};

}  // namespace harrowmet
