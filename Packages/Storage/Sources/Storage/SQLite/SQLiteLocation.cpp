/*
 * Hashes a location consistently with equality, mixing in a case tag first and then, for a file,
 * its path.
 */
#include "Storage/SQLite/SQLiteLocation.h"

#include "FirewallCore/Support/Hashing.h"

namespace harrowmet {

std::size_t SQLiteLocation::hash() const {
    std::size_t seed = 0;
    if (const auto* path = filePath()) {
        hashCombine(seed, std::size_t{1});
        hashCombine(seed, std::filesystem::hash_value(*path));
    } else {
        hashCombine(seed, std::size_t{0});
    }
    return seed;
}

}  // namespace harrowmet
