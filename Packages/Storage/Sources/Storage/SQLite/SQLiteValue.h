#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "Platform/Time/Date.h"

namespace harrowmet {

/// The value of one statement parameter or one result column.
///
/// Text is a byte string: it is bound with its length and read back with the column's byte count,
/// so a NUL byte is kept like any other byte and "a\0b" stays distinct from "a". SQL comparisons
/// (=, <, IS) and the BINARY collation compare every byte; only SQL functions that treat text as
/// C strings (LIKE, GLOB, instr, printf) stop at a NUL, and the repositories use none of them on
/// stored texts.
class SQLiteValue {
public:
    /// The cases in declaration order; the order is also the hash discriminator.
    enum class Case { null, integer, real, text, blob };
    using Blob = std::vector<std::uint8_t>;

    SQLiteValue() = default;  // null
    SQLiteValue(std::nullptr_t) {}
    template <std::integral I>
        requires(!std::same_as<I, bool> && !std::same_as<I, char>)
    SQLiteValue(I value) : storage_(static_cast<std::int64_t>(value)) {}
    SQLiteValue(double value) : storage_(value) {}
    SQLiteValue(bool value) : storage_(std::int64_t{value ? 1 : 0}) {}
    SQLiteValue(const char* text) : storage_(std::string(text)) {}
    SQLiteValue(std::string text) : storage_(std::move(text)) {}
    SQLiteValue(std::string_view text) : storage_(std::string(text)) {}
    /// Text when present, null when absent.
    SQLiteValue(const std::optional<std::string>& text) {
        if (text) storage_ = *text;
    }
    SQLiteValue(Blob bytes) : storage_(std::move(bytes)) {}
    /// Seconds since 1970, fraction included.
    SQLiteValue(Date date) : storage_(date.secondsSince1970) {}

    static SQLiteValue null() { return {}; }
    static SQLiteValue integer(std::int64_t v) { return SQLiteValue(v); }
    static SQLiteValue real(double v) { return SQLiteValue(v); }
    static SQLiteValue text(std::string v) { return SQLiteValue(std::move(v)); }
    static SQLiteValue blob(Blob v) { return SQLiteValue(std::move(v)); }

    Case kind() const { return static_cast<Case>(storage_.index()); }

    /// Each accessor yields a value only for its own case; text never turns into a number or back.
    std::optional<int> intValue() const;  // integer only, when it fits a platform int
    std::optional<std::int64_t> int64() const;
    std::optional<double> doubleValue() const;  // real, and integer widened
    std::optional<std::string> string() const;
    std::optional<Blob> data() const;
    bool isNull() const { return kind() == Case::null; }

    /// Access without copying, for readers of large rows.
    const std::string* textPointer() const { return std::get_if<std::string>(&storage_); }
    const Blob* blobPointer() const { return std::get_if<Blob>(&storage_); }

    friend bool operator==(const SQLiteValue&, const SQLiteValue&) = default;

    std::size_t hash() const;

private:
    std::variant<std::monostate, std::int64_t, double, std::string, Blob> storage_;
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::SQLiteValue> {
    std::size_t operator()(const harrowmet::SQLiteValue& v) const noexcept { return v.hash(); }
};
