#pragma once

#include <compare>
#include <cstddef>
#include <functional>

namespace harrowmet {

/// A point in wall-clock time, as seconds (with fraction) since 1970-01-01T00:00:00Z.
/// The reference date 2001-01-01T00:00:00Z is what the XPC and snapshot channels count from.
struct Date {
    static constexpr double referenceDateOffset = 978307200.0;  // seconds from 1970 to 2001

    double secondsSince1970 = 0;

    static Date now();
    static constexpr Date fromSecondsSince1970(double s) { return Date{s}; }
    static constexpr Date fromSecondsSinceReferenceDate(double s) { return Date{s + referenceDateOffset}; }
    constexpr double timeIntervalSinceReferenceDate() const { return secondsSince1970 - referenceDateOffset; }
    constexpr double timeIntervalSince(Date other) const { return secondsSince1970 - other.secondsSince1970; }
    constexpr Date addingTimeInterval(double seconds) const { return Date{secondsSince1970 + seconds}; }

    friend constexpr bool operator==(const Date&, const Date&) = default;
    friend constexpr auto operator<=>(const Date& a, const Date& b) { return a.secondsSince1970 <=> b.secondsSince1970; }
};

}  // namespace harrowmet

template <>
struct std::hash<harrowmet::Date> {
    std::size_t operator()(const harrowmet::Date& d) const noexcept { return std::hash<double>{}(d.secondsSince1970); }
};
