#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

struct stat;
struct statx;

namespace harrowmet {

/// Names one version of one file: a replaced, rewritten or resized file gets another key, so caches
/// keyed by it never hand out what was learnt about an earlier file at the same place. The status
/// change time is left out on purpose: removing a file changes it, and a process whose file an
/// upgrade removed should keep the identity its file had while in place.
struct FileKey {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t modificationSeconds = 0;
    std::int64_t modificationNanoseconds = 0;
    std::int64_t size = 0;

    static FileKey of(const struct stat& status);
    /// The same key from a statx that was asked for at least STATX_INO, STATX_MTIME and STATX_SIZE.
    static FileKey of(const struct statx& status);

    friend bool operator==(const FileKey&, const FileKey&) = default;
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::FileKey> {
    std::size_t operator()(const harrowmet::FileKey& k) const noexcept {
        std::size_t h = std::hash<std::uint64_t>{}(k.inode);
        auto mix = [&h](std::uint64_t v) { h ^= std::hash<std::uint64_t>{}(v) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2); };
        mix(k.device);
        mix(static_cast<std::uint64_t>(k.modificationSeconds));
        mix(static_cast<std::uint64_t>(k.modificationNanoseconds));
        mix(static_cast<std::uint64_t>(k.size));
        return h;
    }
};
