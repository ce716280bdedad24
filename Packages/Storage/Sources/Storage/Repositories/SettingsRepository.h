#pragma once

#include <optional>
#include <string>
#include <type_traits>

#include "Platform/Concurrency/Task.h"
#include "Storage/Models/JSONCoding.h"
#include "Storage/Models/SettingsKey.h"

namespace harrowmet {

/// Reads and writes the application's settings: one JSON value per key. Every reader and writer of
/// settings goes through the storage stack's one instance.
///
/// The typed operations code the value (JSONCoding, entity "settings." + the key's name) around two
/// untyped requirements that implementations provide.
class SettingsRepository {
public:
    virtual ~SettingsRepository() = default;

    /// The stored value, or none when the key has no row. Throws StorageError::decodingFailed when the
    /// stored text does not decode into the key's value type (the row stays), SQLiteError when the
    /// statement fails.
    template <class Value>
    Task<std::optional<Value>> value(SettingsKey<Value> key) {
        std::optional<std::string> json = co_await storedJSON(key.name);
        if (!json) co_return std::nullopt;
        co_return JSONCoding::decode<Value>(*json, entity(key.name));
    }

    /// Stores the value, or deletes the key's row when the value is absent. Throws
    /// StorageError::encodingFailed before anything is written when the value cannot be encoded.
    template <class Value>
    Task<void> set(std::optional<std::type_identity_t<Value>> value, SettingsKey<Value> key) {
        if (!value) {
            co_await storeJSON(key.name, std::nullopt);
            co_return;
        }
        std::string json = JSONCoding::encode(*value, entity(key.name));
        co_await storeJSON(key.name, std::move(json));
    }

    /// The row's JSON text, or none when there is no row (or it holds no text).
    virtual Task<std::optional<std::string>> storedJSON(std::string name) = 0;
    /// Writes the JSON text under the key, or deletes the row when it is absent.
    virtual Task<void> storeJSON(std::string name, std::optional<std::string> json) = 0;

    static std::string entity(const std::string& name) { return "settings." + name; }
};

}  // namespace harrowmet
