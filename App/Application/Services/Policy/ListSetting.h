#pragma once

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "HarrowmetSupport/Logging/Log.h"
#include "Platform/Concurrency/Task.h"
#include "Storage/Models/SettingsKey.h"
#include "Storage/Repositories/SettingsRepository.h"
#include "Storage/SQLite/StorageError.h"

namespace harrowmet {

/// What reading a list setting found.
template <class Element>
struct ListSettingRead {
    enum class Outcome {
        /// Read (an absent row reads as the empty list): a write may replace it.
        read,
        /// The stored text did not decode; it is kept under the key's ".corrupt" companion, so a
        /// write may replace it.
        setAside,
        /// Not known (the query failed, or a corrupt value could not be kept aside): writing now could
        /// destroy a list nobody has seen.
        unknown,
    };
    Outcome outcome = Outcome::unknown;
    std::vector<Element> list;

    bool mayBeReplaced() const { return outcome != Outcome::unknown; }
};

/// Companion keys tried for undecodable values before a list is left alone for good.
inline constexpr int maximumCorruptCopies = 8;

/// The key under which an undecodable value of `name` is kept.
inline std::string corruptSettingName(const std::string& name) { return name + ".corrupt"; }

/// Reads a list setting. A value that fails to decode is logged on `log` and copied aside under
/// "<key>.corrupt" (copies kept earlier stay; a different one goes to "<key>.corrupt.1" and so on), so that the next write
/// of the list cannot destroy it. Never throws.
template <class Element>
Task<ListSettingRead<Element>> readListSetting(SettingsRepository& settings, SettingsKey<std::vector<Element>> key,
                                              const Log& log) {
    ListSettingRead<Element> result;
    bool undecodable = false;
    try {
        auto stored = co_await settings.value(key);
        result.outcome = ListSettingRead<Element>::Outcome::read;
        if (stored) result.list = std::move(*stored);
        co_return result;
    } catch (const StorageError& error) {
        undecodable = error.kind() == StorageError::Case::decodingFailed;
    } catch (...) {
    }
    if (!undecodable) co_return result;

    log.warning("Stored " + key.name + " could not be read; kept under " + corruptSettingName(key.name));
    try {
        const auto raw = co_await settings.storedJSON(key.name);
        // Earlier losses stay where they are: a new one takes the next free companion key.
        for (int attempt = 0; raw && attempt < maximumCorruptCopies; ++attempt) {
            std::string name = corruptSettingName(key.name);
            if (attempt > 0) name += "." + std::to_string(attempt);
            const auto earlier = co_await settings.storedJSON(name);
            if (earlier && *earlier != *raw) continue;
            if (!earlier) co_await settings.storeJSON(name, *raw);
            result.outcome = ListSettingRead<Element>::Outcome::setAside;
            break;
        }
        if (!raw) result.outcome = ListSettingRead<Element>::Outcome::read;
    } catch (...) {
    }
    if (result.outcome == ListSettingRead<Element>::Outcome::unknown)
        log.error("Keeping the unreadable " + key.name + " aside failed; it is left untouched");
    co_return result;
}

}  // namespace harrowmet
