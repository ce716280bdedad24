#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "FirewallCore/Support/JsonCoding.h"
#include "Platform/Time/Date.h"

namespace harrowmet {

/// How a value is written into the database's JSON: plain values (booleans, numbers, texts, dates,
/// lists and text-keyed maps of them) directly, records through their JsonCodec on the database
/// channel (sorted keys, dates as seconds since 1970).
template <class T>
struct StoredJson {
    static Json encode(const T& value) { return JsonCodec<T>::encode(value, JsonChannel::database); }
    static T decode(const Json& json) { return JsonCodec<T>::decode(json, JsonChannel::database); }
};

template <>
struct StoredJson<bool> {
    static Json encode(bool value) { return value; }
    static bool decode(const Json& json) { return json::readBool(json); }
};

template <class I>
    requires(std::integral<I> && !std::same_as<I, bool>)
struct StoredJson<I> {
    static Json encode(I value) { return value; }
    static I decode(const Json& json) { return json::readInteger<I>(json); }
};

template <>
struct StoredJson<double> {
    static Json encode(double value) { return value; }  // non-finite values are refused by JSONCoding
    static double decode(const Json& json) { return json::readDouble(json); }
};

template <>
struct StoredJson<std::string> {
    static Json encode(const std::string& value) { return value; }
    static std::string decode(const Json& json) { return json::readString(json); }
};

template <>
struct StoredJson<Date> {
    static Json encode(Date value) { return json::encodeDate(value, JsonChannel::database); }
    static Date decode(const Json& json) { return json::readDate(json, JsonChannel::database); }
};

template <class T>
struct StoredJson<std::vector<T>> {
    static Json encode(const std::vector<T>& values) {
        Json out = Json::array();
        for (const auto& v : values) out.push_back(StoredJson<T>::encode(v));
        return out;
    }
    static std::vector<T> decode(const Json& json) {
        return json::arrayOf(json, [](const Json& v) { return StoredJson<T>::decode(v); });
    }
};

template <class T>
struct StoredJson<std::map<std::string, T>> {
    static Json encode(const std::map<std::string, T>& values) {
        Json out = Json::object();
        for (const auto& [k, v] : values) out[k] = StoredJson<T>::encode(v);
        return out;
    }
    static std::map<std::string, T> decode(const Json& json) {
        std::map<std::string, T> out;
        for (const auto& [k, v] : json::expectObject(json).items())
            out.emplace(k, json::withPath(k, [&] { return StoredJson<T>::decode(v); }));
        return out;
    }
};

/// The one JSON form of every text the storage package writes into the database: compact, keys of
/// every object in ascending order, dates as seconds since 1970, "/" escaped, non-finite numbers and
/// invalid UTF-8 refused. Failures become StorageError (encodingFailed / decodingFailed) naming
/// `entity`; a StorageError raised by a value's own encoding passes unchanged.
namespace JSONCoding {

/// Dumps `json` in the stored form; throws StorageError::encodingFailed.
std::string encodeJson(const Json& json, std::string_view entity);
/// Parses a stored text; throws StorageError::decodingFailed.
Json parseJson(std::string_view text, std::string_view entity);
/// From inside a catch block: the caught error as StorageError::decodingFailed naming `entity`.
[[noreturn]] void rethrowAsDecodingFailed(std::string_view entity);
/// From inside a catch block: a StorageError unchanged, anything else as encodingFailed.
[[noreturn]] void rethrowAsEncodingFailed(std::string_view entity);

template <class T>
std::string encode(const T& value, std::string_view entity) {
    Json json;
    try {
        json = StoredJson<T>::encode(value);
    } catch (...) {
        rethrowAsEncodingFailed(entity);
    }
    return encodeJson(json, entity);
}

template <class T>
T decode(std::string_view text, std::string_view entity) {
    const Json json = parseJson(text, entity);
    try {
        return StoredJson<T>::decode(json);
    } catch (...) {
        rethrowAsDecodingFailed(entity);
    }
}

}  // namespace JSONCoding

}  // namespace harrowmet
