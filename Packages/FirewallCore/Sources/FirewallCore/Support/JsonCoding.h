#pragma once

// Checked JSON reading and writing shared by every codec.
//
// nlohmann::json is lenient where our formats are strict: it reads booleans as integers, truncates
// fractions, wraps out-of-range values and treats null as a present key. Every codec reads through
// these helpers instead, and a failure throws DecodeError carrying the path of keys and indexes
// down to the offending value. Codecs catch it at their API boundary.

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace harrowmet {

using Json = nlohmann::json;

enum class DecodeErrorKind { keyNotFound, valueNotFound, typeMismatch, dataCorrupted };

std::string_view decodeErrorKindName(DecodeErrorKind kind);

class DecodeError : public std::exception {
public:
    DecodeError(DecodeErrorKind kind, std::string description, std::vector<std::string> codingPath = {});

    DecodeErrorKind kind;
    /// Keys and array indexes ("[3]") from the document root down to the failing value.
    std::vector<std::string> codingPath;
    std::string description;

    /// Adds one level (a key or "[index]") in front of the path; used while unwinding.
    void prependPath(std::string component);
    std::string codingPathText() const;  // "a.b[2].c"
    const char* what() const noexcept override { return message_.c_str(); }

    static DecodeError typeMismatch(std::string description) {
        return {DecodeErrorKind::typeMismatch, std::move(description)};
    }
    static DecodeError dataCorrupted(std::string description) {
        return {DecodeErrorKind::dataCorrupted, std::move(description)};
    }

private:
    void rebuildMessage();
    std::string message_;
};

/// The three places a record's JSON travels; they differ in how dates are written.
enum class JsonChannel {
    database,       // sorted keys; dates are seconds since 1970 (number)
    xpc,            // XPC messages and the snapshot cache; dates are seconds since 2001-01-01 (number)
    rulesDocument,  // the exported rules document: pretty, sorted, ISO-8601 dates without fractions
};

/// Every type with a JSON form specialises JsonCodec:
///   template <> struct JsonCodec<T> { static Json encode(const T&, JsonChannel); static T decode(const Json&, JsonChannel); };
/// Types whose form does not depend on the channel simply ignore it. Callers use encode()/decode<T>().
template <class T>
struct JsonCodec;

template <class T>
Json encode(const T& value, JsonChannel channel) {
    return JsonCodec<T>::encode(value, channel);
}
template <class T>
T decode(const Json& value, JsonChannel channel) {
    return JsonCodec<T>::decode(value, channel);
}

/// Decodes a whole document, turning any failure into a DecodeError (nlohmann's own exceptions
/// included): for API boundaries that report the error as a value.
template <class T>
T decodeDocument(const Json& value, JsonChannel channel) {
    try {
        return JsonCodec<T>::decode(value, channel);
    } catch (const DecodeError&) {
        throw;
    } catch (const std::exception& e) {
        throw DecodeError::dataCorrupted(e.what());
    }
}

namespace json {

std::string_view typeName(const Json& value);

// ---- values --------------------------------------------------------------------------------------

const Json& expectObject(const Json& value);
const Json& expectArray(const Json& value);
std::string readString(const Json& value);
/// The same test as readString, without copying the text (valid while `value` lives).
std::string_view readStringView(const Json& value);
bool readBool(const Json& value);
/// Any JSON number; booleans are refused.
double readDouble(const Json& value);

/// An integer of exactly type Int: booleans, fractions and values outside Int's range are refused.
/// 64-bit values never pass through double.
template <class Int>
Int readInteger(const Json& value);

/// Text that must name one of `names`'s cases (compared case-sensitively).
template <class E, std::size_t N>
E readEnum(const Json& value, const std::pair<E, std::string_view> (&names)[N]) {
    const std::string_view text = readStringView(value);
    for (const auto& [e, name] : names)
        if (name == text) return e;
    throw DecodeError::dataCorrupted("Cannot initialize from invalid String value " + std::string(text));
}

template <class E, std::size_t N>
std::string_view enumName(E e, const std::pair<E, std::string_view> (&names)[N]) {
    for (const auto& [c, name] : names)
        if (c == e) return name;
    return {};
}

// ---- fields --------------------------------------------------------------------------------------

/// "[i]", the coding-path component of an array element. (Out of line: g++ 12 at -O3 warns falsely
/// about `"[" + std::to_string(i)` when it is inlined into every codec.)
std::string indexComponent(std::size_t index);

/// Runs `read` with `component` added to the coding path of any DecodeError it throws. The
/// component becomes text only on failure: records are read field by field in bulk.
template <class F>
auto withPath(std::string_view component, F&& read) -> decltype(read()) {
    try {
        return read();
    } catch (DecodeError& e) {
        e.prependPath(std::string(component));
        throw;
    }
}
/// withPath for the array element at `index` ("[index]").
template <class F>
auto withIndex(std::size_t index, F&& read) -> decltype(read()) {
    try {
        return read();
    } catch (DecodeError& e) {
        e.prependPath(indexComponent(index));
        throw;
    }
}

/// A required key: missing fails with keyNotFound, null with valueNotFound.
const Json& requiredValue(const Json& object, std::string_view key);
/// An optional key: missing and null both read as absent.
const Json* optionalValue(const Json& object, std::string_view key);

template <class F>
auto field(const Json& object, std::string_view key, F&& read) -> decltype(read(object)) {
    const Json& v = requiredValue(object, key);
    return withPath(key, [&] { return read(v); });
}

template <class F>
auto optionalField(const Json& object, std::string_view key, F&& read)
    -> std::optional<std::decay_t<decltype(read(object))>> {
    const Json* v = optionalValue(object, key);
    if (!v) return std::nullopt;
    return withPath(key, [&] { return read(*v); });
}

inline std::string stringField(const Json& o, std::string_view key) { return field(o, key, readString); }
inline bool boolField(const Json& o, std::string_view key) { return field(o, key, readBool); }
inline double doubleField(const Json& o, std::string_view key) { return field(o, key, readDouble); }
template <class Int>
Int integerField(const Json& o, std::string_view key) { return field(o, key, readInteger<Int>); }
inline std::optional<std::string> optionalStringField(const Json& o, std::string_view key) {
    return optionalField(o, key, readString);
}

/// Every element through `read`, with "[i]" on the coding path of a failure.
template <class F>
auto arrayOf(const Json& value, F&& read) -> std::vector<std::decay_t<decltype(read(value))>> {
    const Json& a = expectArray(value);
    std::vector<std::decay_t<decltype(read(value))>> out;
    out.reserve(a.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        out.push_back(withIndex(i, [&] { return read(a[i]); }));
    return out;
}

/// A required key decoded with its JsonCodec.
template <class T>
T codedField(const Json& o, std::string_view key, JsonChannel channel) {
    return field(o, key, [channel](const Json& v) { return JsonCodec<T>::decode(v, channel); });
}
/// An optional key decoded with its JsonCodec (missing or null: absent).
template <class T>
std::optional<T> optionalCodedField(const Json& o, std::string_view key, JsonChannel channel) {
    return optionalField(o, key, [channel](const Json& v) { return JsonCodec<T>::decode(v, channel); });
}
/// An array decoded element by element with the element's JsonCodec.
template <class T>
std::vector<T> codedArray(const Json& value, JsonChannel channel) {
    return arrayOf(value, [channel](const Json& v) { return JsonCodec<T>::decode(v, channel); });
}
template <class T>
Json encodeArray(const std::vector<T>& values, JsonChannel channel) {
    Json a = Json::array();
    for (const auto& v : values) a.push_back(JsonCodec<T>::encode(v, channel));
    return a;
}
/// Writes `key` only when the value is present.
template <class T>
void putOptional(Json& object, std::string_view key, const std::optional<T>& value, JsonChannel channel) {
    if (value) object[std::string(key)] = JsonCodec<T>::encode(*value, channel);
}

// ---- tagged unions -------------------------------------------------------------------------------

/// The case of an enumeration with payloads: {"caseName": {payloads}}. Keys naming no case are
/// ignored; none or several case keys fail with "Invalid number of keys found, expected one.";
/// the case's value must be an object.
struct TaggedCase {
    std::string_view name;  // one of the names passed in
    const Json* payload;    // the case's object
};
TaggedCase readTagged(const Json& value, std::initializer_list<std::string_view> caseNames);

/// {"caseName": payload}; payload defaults to {} for a case without payloads.
Json tagged(std::string_view caseName, Json payload = Json::object());
/// {"caseName": {"_0": value}}: a case with one unlabelled payload.
Json taggedUnlabelled(std::string_view caseName, Json value);

// ---- maps keyed by records -----------------------------------------------------------------------

/// [key, value, key, value, ...]; an odd length is refused. Pairs come back in document order,
/// duplicates included: callers insert in order so that a later duplicate replaces an earlier one.
template <class FK, class FV>
auto alternatingPairs(const Json& value, FK&& readKey, FV&& readValue)
    -> std::vector<std::pair<std::decay_t<decltype(readKey(value))>, std::decay_t<decltype(readValue(value))>>> {
    const Json& a = expectArray(value);
    if (a.size() % 2 != 0)
        throw DecodeError::dataCorrupted("Expected an even number of elements, keys and values alternating");
    std::vector<std::pair<std::decay_t<decltype(readKey(value))>, std::decay_t<decltype(readValue(value))>>> out;
    out.reserve(a.size() / 2);
    for (std::size_t i = 0; i < a.size(); i += 2) {
        auto k = withIndex(i, [&] { return readKey(a[i]); });
        auto v = withIndex(i + 1, [&] { return readValue(a[i + 1]); });
        out.emplace_back(std::move(k), std::move(v));
    }
    return out;
}

// ---- dates ---------------------------------------------------------------------------------------

}  // namespace json
}  // namespace harrowmet

#include "Platform/Time/Date.h"

namespace harrowmet::json {

/// A date in the channel's form. Non-finite dates cannot be written (they would turn into null, and
/// the record would no longer read back): they throw std::invalid_argument.
Json encodeDate(Date date, JsonChannel channel);
/// Reads the channel's form; non-finite or unreadable dates fail with dataCorrupted/typeMismatch.
Date readDate(const Json& value, JsonChannel channel);
inline Date dateField(const Json& o, std::string_view key, JsonChannel channel) {
    return field(o, key, [channel](const Json& v) { return readDate(v, channel); });
}
/// ISO-8601 "2026-12-16T06:46:08Z" (UTC, whole seconds, years 0001-9999); parse accepts a trailing
/// "Z" or "+00:00" style offset. Parse reads only instants the writer can write, so that what it reads
/// is written back unchanged: it returns nullopt for anything else, including second 60, year 0000
/// and an offset that moves the instant outside 0001-01-01T00:00:00Z ... 9999-12-31T23:59:59Z.
std::string iso8601(Date date);
std::optional<Date> parseIso8601(std::string_view text);

/// Text for storage or display of JSON whose strings may hold bytes that are not UTF-8 (file paths):
/// invalid sequences are replaced rather than thrown on.
std::string dumpLenient(const Json& value, int indent = -1);

// ---- integer reader ------------------------------------------------------------------------------

template <class Int>
Int readInteger(const Json& value) {
    static_assert(std::is_integral_v<Int> && !std::is_same_v<Int, bool>);
    if (value.is_null())
        throw DecodeError(DecodeErrorKind::valueNotFound, "Expected an integer but found null instead.");
    if (value.is_boolean() || !value.is_number())
        throw DecodeError::typeMismatch(std::string("Expected to decode an integer but found ") +
                                        std::string(typeName(value)) + " instead.");
    if (value.is_number_unsigned()) {
        const auto u = value.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
            throw DecodeError::dataCorrupted("Number " + std::to_string(u) + " does not fit.");
        return static_cast<Int>(u);
    }
    if (value.is_number_integer()) {
        const auto s = value.get<std::int64_t>();
        if constexpr (std::is_unsigned_v<Int>) {
            if (s < 0) throw DecodeError::dataCorrupted("Number " + std::to_string(s) + " does not fit.");
            if (static_cast<std::uint64_t>(s) > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
                throw DecodeError::dataCorrupted("Number " + std::to_string(s) + " does not fit.");
        } else {
            if (s < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
                s > static_cast<std::int64_t>(std::numeric_limits<Int>::max()))
                throw DecodeError::dataCorrupted("Number " + std::to_string(s) + " does not fit.");
        }
        return static_cast<Int>(s);
    }
    // A float: accepted only when it is a whole number that Int holds exactly (e.g. 3.0 from a
    // writer that used doubles). Beyond 2^53 a double is not trustworthy, so it is refused there.
    const double d = value.get<double>();
    constexpr double exactLimit = 9007199254740992.0;  // 2^53
    if (!(d == d) || d > exactLimit || d < -exactLimit || d != static_cast<double>(static_cast<long long>(d)))
        throw DecodeError::dataCorrupted("Parsed JSON number <" + value.dump() + "> does not fit.");
    const auto s = static_cast<long long>(d);
    if constexpr (std::is_unsigned_v<Int>) {
        if (s < 0 || static_cast<unsigned long long>(s) > std::numeric_limits<Int>::max())
            throw DecodeError::dataCorrupted("Parsed JSON number <" + value.dump() + "> does not fit.");
    } else {
        if (s < std::numeric_limits<Int>::min() || s > std::numeric_limits<Int>::max())
            throw DecodeError::dataCorrupted("Parsed JSON number <" + value.dump() + "> does not fit.");
    }
    return static_cast<Int>(s);
}

}  // namespace harrowmet::json
