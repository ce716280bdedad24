/*
 * Gives codecs strict reads of a parsed JSON tree and turns dates to text and back. Each reader
 * tests the JSON type before it converts, and a failed test throws a DecodeError. The error starts
 * at the failing value and gains one path component per level as withPath and withIndex catch and
 * rethrow it, so its message is rebuilt each time. For dates, the channel picks a number or
 * ISO-8601 text, and writing and reading must pick alike. The text form rests on two day-count
 * functions that are inverses of each other.
 */
#include "FirewallCore/Support/JsonCoding.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <stdexcept>

namespace harrowmet {

std::string_view decodeErrorKindName(DecodeErrorKind kind) {
    switch (kind) {
        case DecodeErrorKind::keyNotFound: return "keyNotFound";
        case DecodeErrorKind::valueNotFound: return "valueNotFound";
        case DecodeErrorKind::typeMismatch: return "typeMismatch";
        case DecodeErrorKind::dataCorrupted: return "dataCorrupted";
    }
    // Reached only when kind holds a value outside the enumerators; the switch has no default.
    return "dataCorrupted";
}

// Inside the body the three names still mean the parameters, two of them already moved from;
// rebuildMessage is a member and so reads the filled fields.
DecodeError::DecodeError(DecodeErrorKind kind, std::string description, std::vector<std::string> codingPath)
    : kind(kind), codingPath(std::move(codingPath)), description(std::move(description)) {
    rebuildMessage();
}

// Unwinding meets the innermost level first, so each outer component goes in front: "port", then
// "[3]", then "rules" ends as rules[3].port. what() returns message_, which would keep the old
// path without the rebuild.
void DecodeError::prependPath(std::string component) {
    codingPath.insert(codingPath.begin(), std::move(component));
    rebuildMessage();
}

std::string DecodeError::codingPathText() const {
    std::string out;
    for (const auto& c : codingPath) {
        // An index attaches to its key without a dot. The empty test comes first because front()
        // on an empty string is undefined; an empty key still gets its dot.
        if (!out.empty() && (c.empty() || c.front() != '[')) out += '.';
        out += c;
    }
    return out;
}

void DecodeError::rebuildMessage() {
    message_ = std::string(decodeErrorKindName(kind));
    if (!codingPath.empty()) message_ += " at " + codingPathText();
    message_ += ": " + description;
}

namespace json {

std::string indexComponent(std::size_t index) {
    std::string out = "[";
    out += std::to_string(index);
    out += ']';
    return out;
}

std::string_view typeName(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return "a boolean";
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
        case Json::value_t::number_float: return "a number";
        case Json::value_t::string: return "a string";
        case Json::value_t::array: return "an array";
        case Json::value_t::object: return "a dictionary";
        default: return "an unsupported value";
    }
}

namespace {
// Null is reported as valueNotFound and any other wrong type as typeMismatch. It never returns, so
// the readers below can use the value right after their test.
[[noreturn]] void mismatch(std::string_view expected, const Json& value) {
    if (value.is_null())
        throw DecodeError(DecodeErrorKind::valueNotFound,
                          "Expected " + std::string(expected) + " but found null instead.");
    throw DecodeError::typeMismatch("Expected to decode " + std::string(expected) + " but found " +
                                    std::string(typeName(value)) + " instead.");
}
}  // namespace

const Json& expectObject(const Json& value) {
    if (!value.is_object()) mismatch("a dictionary", value);
    return value;
}

const Json& expectArray(const Json& value) {
    if (!value.is_array()) mismatch("an array", value);
    return value;
}

std::string readString(const Json& value) { return std::string(readStringView(value)); }

// The view points into the string held by the JSON value, so changing or destroying that value
// invalidates it.
std::string_view readStringView(const Json& value) {
    if (!value.is_string()) mismatch("a string", value);
    return value.get_ref<const std::string&>();
}

bool readBool(const Json& value) {
    if (!value.is_boolean()) mismatch("a boolean", value);
    return value.get<bool>();
}

double readDouble(const Json& value) {
    if (value.is_boolean() || !value.is_number()) mismatch("a number", value);
    return value.get<double>();
}

// The two failures carry different paths: a missing key is named only in the description, while a
// null adds the key to the path here, because field() calls this before it enters withPath.
const Json& requiredValue(const Json& object, std::string_view key) {
    const Json& o = expectObject(object);
    auto it = o.find(key);
    if (it == o.end())
        throw DecodeError(DecodeErrorKind::keyNotFound, "No value associated with key \"" + std::string(key) + "\".");
    if (it->is_null())
        throw DecodeError(DecodeErrorKind::valueNotFound, "Expected a value for key \"" + std::string(key) +
                                                              "\" but found null instead.",
                          {std::string(key)});
    return *it;
}

const Json* optionalValue(const Json& object, std::string_view key) {
    const Json& o = expectObject(object);
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return nullptr;
    return &*it;
}

TaggedCase readTagged(const Json& value, std::initializer_list<std::string_view> caseNames) {
    if (!value.is_object()) mismatch("a dictionary", value);
    const Json* payload = nullptr;
    std::string_view found;
    int count = 0;
    for (std::string_view name : caseNames) {
        auto it = value.find(name);
        if (it == value.end()) continue;
        ++count;
        found = name;
        payload = &*it;
    }
    // With exactly one match payload is set, so the dereference below is safe from null. A case
    // key whose value is null still counts as found and then fails as valueNotFound under that
    // key.
    if (count != 1) throw DecodeError::typeMismatch("Invalid number of keys found, expected one.");
    if (!payload->is_object())
        withPath(found, [&]() -> int { mismatch("a dictionary", *payload); });
    // The name views the caller's text and the payload points into value, so both must outlive the
    // result.
    return TaggedCase{found, payload};
}

Json tagged(std::string_view caseName, Json payload) {
    Json out = Json::object();
    out[std::string(caseName)] = std::move(payload);
    return out;
}

Json taggedUnlabelled(std::string_view caseName, Json value) {
    Json payload = Json::object();
    payload["_0"] = std::move(value);
    return tagged(caseName, std::move(payload));
}

// ---- dates ---------------------------------------------------------------------------------------

namespace {

// Days from 1970-01-01 to the given civil date (proleptic Gregorian), after Howard Hinnant.
long long daysFromCivil(long long y, unsigned m, unsigned d) {
    // Years are counted from March, which puts the leap day last; January and February belong to
    // the year before.
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the March-based year, from 0. For 1970-01-01, y is 1969 and m + 9 is 10, so doy is
    // 306; with era 4 and yoe 369, doe is 135080, and 584388 + 135080 - 719468 gives 0.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

void civilFromDays(long long z, long long& y, unsigned& m, unsigned& d) {
    z += 719468;
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days before dividing by 365. The last term matters on the final day of an
    // era: 146096 - 100 + 4 - 1 is 145999, giving 399, where 146000 would give 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<long long>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Months count from March as 0. Day 0 leads to doy 306, so mp is 10, d is 1 and m is 1, and
    // the year then moves on from 1969 to 1970.
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

constexpr double kMaxIsoSeconds = 253402300799.0;  // 9999-12-31T23:59:59Z
constexpr double kMinIsoSeconds = -62135596800.0;  // 0001-01-01T00:00:00Z

}  // namespace

std::string iso8601(Date date) {
    // Floor rather than truncation, so that -0.5 becomes -1 and falls in the second that contains
    // it.
    double s = std::floor(date.secondsSince1970);
    if (!std::isfinite(s)) s = 0;
    // Keeps the year within four digits and the cast to an integer in range; infinities were
    // already set to 0 above and so do not reach the limits.
    s = std::clamp(s, kMinIsoSeconds, kMaxIsoSeconds);
    const auto total = static_cast<long long>(s);
    long long days = total / 86400;
    long long rem = total % 86400;
    // Division truncates toward zero, so instants before 1970 leave a negative remainder. For -1,
    // days 0 and rem -1 become -1 and 86399, which is 1969-12-31T23:59:59Z.
    if (rem < 0) {
        rem += 86400;
        --days;
    }
    long long y;
    unsigned m, d;
    civilFromDays(days, y, m, d);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", y, m, d, rem / 3600, (rem / 60) % 60,
                  rem % 60);
    return buf;
}

std::optional<Date> parseIso8601(std::string_view t) {
    // Takes ASCII digits only, so signs and spaces fail, and checks the length itself before
    // indexing.
    auto digits = [&](std::size_t pos, std::size_t n, int& out) {
        if (pos + n > t.size()) return false;
        out = 0;
        for (std::size_t i = pos; i < pos + n; ++i) {
            if (t[i] < '0' || t[i] > '9') return false;
            out = out * 10 + (t[i] - '0');
        }
        return true;
    };
    int y, mo, d, h, mi, s;
    // The length test must stay first: it covers the fixed positions indexed here and the
    // substr(19) below.
    if (t.size() < 20 || !digits(0, 4, y) || t[4] != '-' || !digits(5, 2, mo) || t[7] != '-' || !digits(8, 2, d) ||
        (t[10] != 'T' && t[10] != 't') || !digits(11, 2, h) || t[13] != ':' || !digits(14, 2, mi) || t[16] != ':' ||
        !digits(17, 2, s))
        return std::nullopt;
    // A leap second (60) has no instant of its own and year 0000 is outside what the writer covers.
    if (y < 1 || mo < 1 || mo > 12 || d < 1 || h > 23 || mi > 59 || s > 59) return std::nullopt;
    static constexpr int monthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    // The table gives February 29 days, so the leap test is separate: 2000-02-29 passes and
    // 1900-02-29 fails.
    if (d > monthDays[mo - 1] || (mo == 2 && d == 29 && !leap)) return std::nullopt;
    // Whatever follows the seconds must be the zone alone, so a fraction such as ".5Z" is refused.
    std::string_view rest = t.substr(19);
    long long offset = 0;
    if (rest == "Z" || rest == "z") {
        offset = 0;
    } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
        int oh, om;
        if (!digits(20, 2, oh) || !digits(23, 2, om) || oh > 23 || om > 59) return std::nullopt;
        // Local time minus offset gives UTC: 10:00:00+02:00 has offset 7200 and reads as
        // 08:00:00Z.
        offset = (oh * 3600LL + om * 60LL) * (rest[0] == '-' ? -1 : 1);
    } else {
        return std::nullopt;
    }
    const long long days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
    const long long secs = days * 86400 + h * 3600LL + mi * 60LL + s - offset;
    // An offset can carry the instant past either end of the years the writer can write; reading it
    // would change it on the next export.
    if (secs < kMinIsoSeconds || secs > kMaxIsoSeconds) return std::nullopt;
    return Date::fromSecondsSince1970(static_cast<double>(secs));
}

Json encodeDate(Date date, JsonChannel channel) {
    if (!std::isfinite(date.secondsSince1970)) throw std::invalid_argument("Unable to encode a non-finite date.");
    switch (channel) {
        case JsonChannel::database: return date.secondsSince1970;
        case JsonChannel::xpc: return date.timeIntervalSinceReferenceDate();
        // Drops the fraction of a second, so 10.75 reads back as 10; the numeric channels keep it.
        case JsonChannel::rulesDocument: return iso8601(date);
    }
    return date.secondsSince1970;
}

Date readDate(const Json& value, JsonChannel channel) {
    if (channel == JsonChannel::rulesDocument) {
        auto d = parseIso8601(readStringView(value));
        if (!d) throw DecodeError::dataCorrupted("Expected date string to be ISO8601-formatted.");
        return *d;
    }
    const double s = readDouble(value);
    if (!std::isfinite(s)) throw DecodeError::dataCorrupted("Date is not a finite number.");
    return channel == JsonChannel::database ? Date::fromSecondsSince1970(s) : Date::fromSecondsSinceReferenceDate(s);
}

// The false leaves non-ASCII characters unescaped. With the default strict handler, dump would
// throw on invalid UTF-8.
std::string dumpLenient(const Json& value, int indent) {
    return value.dump(indent, ' ', false, Json::error_handler_t::replace);
}

}  // namespace json
}  // namespace harrowmet
