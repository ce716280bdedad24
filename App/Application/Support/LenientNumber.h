#pragma once

#include <cstdint>
#include <string_view>

namespace harrowmet {

/// A whole number written as an optional sign and decimal digits only; anything else, or a number
/// beyond 64 bits, reads as 0. For texts from outside whose numbers are best-effort (version pieces,
/// fields of a web service's reply).
std::int64_t signedDecimalOrZero(std::string_view text);

}  // namespace harrowmet
