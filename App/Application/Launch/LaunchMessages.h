#pragma once

#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "Application/Support/UserFacingError.h"

namespace harrowmet::LaunchMessages {

/// The English text of a message key the launch can fail with; the key itself for any other.
std::string english(std::string_view messageKey);

/// What the headless program prints when the launch failed: the message first, then one line for each
/// cause the error carries (the error itself, then what caused it, and so on). Every line is valid
/// UTF-8 without control characters.
std::vector<std::string> failureLines(const UserFacingError& error, const std::exception_ptr& failure);

}  // namespace harrowmet::LaunchMessages
