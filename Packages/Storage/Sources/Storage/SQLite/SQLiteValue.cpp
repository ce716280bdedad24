/*
 * Reads a stored value back as a C++ type and hashes it. The accessors ask the variant for a
 * matching alternative and answer nullopt on a mismatch, so a wrong type shows as absence and not
 * as an exception.
 */
#include "Storage/SQLite/SQLiteValue.h"

#include <limits>

#include "FirewallCore/Support/Hashing.h"

namespace harrowmet {

std::optional<int> SQLiteValue::intValue() const {
    const auto* v = std::get_if<std::int64_t>(&storage_);
    // The range is checked in 64 bits before the cast: with a 32-bit int, 2147483648 gives nullopt
    // and not a wrapped negative number.
    if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(*v);
}

std::optional<std::int64_t> SQLiteValue::int64() const {
    if (const auto* v = std::get_if<std::int64_t>(&storage_)) return *v;
    return std::nullopt;
}

std::optional<double> SQLiteValue::doubleValue() const {
    if (const auto* v = std::get_if<double>(&storage_)) return *v;
    // Beyond 2^53 a double cannot hold every integer: 9007199254740993 comes back as
    // 9007199254740992.
    if (const auto* v = std::get_if<std::int64_t>(&storage_)) return static_cast<double>(*v);
    return std::nullopt;
}

std::optional<std::string> SQLiteValue::string() const {
    if (const auto* v = std::get_if<std::string>(&storage_)) return *v;
    return std::nullopt;
}

std::optional<SQLiteValue::Blob> SQLiteValue::data() const {
    if (const auto* v = std::get_if<Blob>(&storage_)) return *v;
    return std::nullopt;
}

std::size_t SQLiteValue::hash() const {
    std::size_t seed = 0;
    // Mixing in the index separates integer 1 from real 1.0, which equality also treats as
    // different.
    hashCombine(seed, storage_.index());
    switch (kind()) {
        case Case::null: break;
        case Case::integer: hashCombine(seed, std::get<std::int64_t>(storage_)); break;
        case Case::real: hashCombine(seed, std::get<double>(storage_)); break;
        case Case::text: hashCombine(seed, std::get<std::string>(storage_)); break;
        case Case::blob:
            // The view takes its length from the blob, so a zero byte does not end it.
            hashCombine(seed, std::string_view(reinterpret_cast<const char*>(std::get<Blob>(storage_).data()),
                                               std::get<Blob>(storage_).size()));
            break;
    }
    return seed;
}

}  // namespace harrowmet
