#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "FirewallCore/Support/Hashing.h"
#include "NetworkFilterKit/Flow/AuditTokenInspector.h"

namespace harrowmet {

/// Inspections of audit tokens by pid, pid version and exec generation, so that repeated flows of one
/// program cost a look-up. An exec keeps pid and pid version: a token without the exec generation has
/// its cached inspection used only while the process still executes the file it did when inspected
/// (one check of its executable per flow), and is inspected afresh otherwise. A store that finds the
/// cache full empties it first: a burst of misses instead of any eviction bookkeeping. Shared by the
/// flow threads; the lock covers only look-up and store.
class InspectionCache {
public:
    static constexpr std::size_t defaultLimit = 4096;

    struct Key {
        std::int32_t pid;
        std::uint32_t version;
        std::optional<std::uint32_t> execGeneration;
        friend bool operator==(const Key&, const Key&) = default;
    };

    explicit InspectionCache(std::size_t limit = defaultLimit) : limit_(limit) {}

    /// The cached inspection of the token's process, or a fresh one. A token shorter than 32 bytes has
    /// no key and is inspected every time; an inspection with neither signing identifier nor path is
    /// never stored, nor one of a token without exec generation whose executable could not be read.
    AuditTokenInspector::Inspection inspection(std::string_view auditToken, const AuditTokenInspector& inspector);

    std::size_t count() const;

private:
    struct KeyHash {
        std::size_t operator()(const Key& k) const noexcept { return hashValues(k.pid, k.version, k.execGeneration); }
    };
    struct Entry {
        AuditTokenInspector::Inspection inspection;
        /// What the process executed before it was inspected; none when the key holds the exec generation.
        std::optional<AuditTokenInspector::ExecutableFile> executable;
    };
    static std::optional<Key> key(std::string_view auditToken);

    const std::size_t limit_;
    mutable std::mutex lock_;
    std::unordered_map<Key, Entry, KeyHash> entries_;
};

}  // namespace harrowmet
