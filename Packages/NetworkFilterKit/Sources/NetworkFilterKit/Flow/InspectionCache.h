#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "NetworkFilterKit/Flow/AuditTokenInspector.h"

namespace harrowmet {

/// Inspections of audit tokens by pid and pid version, so that repeated flows of one process cost a
/// look-up. A store that finds the cache full empties it first: a burst of misses instead of any
/// eviction bookkeeping. Shared by the flow threads; the lock covers only look-up and store.
class InspectionCache {
public:
    static constexpr std::size_t defaultLimit = 4096;

    struct Key {
        std::int32_t pid;
        std::uint32_t version;
        friend bool operator==(const Key&, const Key&) = default;
    };

    explicit InspectionCache(std::size_t limit = defaultLimit) : limit_(limit) {}

    /// The cached inspection of the token's process, or a fresh one. A token shorter than 32 bytes has
    /// no key and is inspected every time; an inspection with neither signing identifier nor path is
    /// never stored.
    AuditTokenInspector::Inspection inspection(std::string_view auditToken, const AuditTokenInspector& inspector);

    std::size_t count() const;

private:
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept {
            return std::hash<std::uint64_t>{}((static_cast<std::uint64_t>(k.version) << 32) ^
                                              static_cast<std::uint32_t>(k.pid));
        }
    };
    static std::optional<Key> key(std::string_view auditToken);

    const std::size_t limit_;
    mutable std::mutex lock_;
    std::unordered_map<Key, AuditTokenInspector::Inspection, KeyHash> entries_;
};

}  // namespace harrowmet
