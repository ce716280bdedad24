/*
 * Turns a failed launch into lines of English text. failureLines looks the message key up through
 * english, then walks the exception chain, rethrowing each link to read its text and asking
 * causeOf for the next. The key in parentheses and the exception texts pass through
 * escapedLogText.
 */
#include "Application/Launch/LaunchMessages.h"

#include <array>
#include <utility>

#include "HarrowmetSupport/Logging/Log.h"
#include "Storage/SQLite/StorageError.h"

namespace harrowmet::LaunchMessages {
namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 5> texts{{
    {"storage.error.unavailable", "The database cannot be opened."},
    {"storage.error.migration", "The database could not be brought up to date."},
    {"storage.error.corruptRecord", "A stored record cannot be read."},
    {"storage.error.query", "The database could not carry out a request."},
    {"error.generic", "Something went wrong."},
}};

/// The next cause of an error: a storage error's underlying one, or a nested exception.
std::exception_ptr causeOf(const std::exception& error) {
    // The storage error is asked first, so its underlying cause wins even if it is a nested
    // exception as well.
    if (const auto* storage = dynamic_cast<const StorageError*>(&error)) return storage->underlying();
    if (const auto* nested = dynamic_cast<const std::nested_exception*>(&error)) return nested->nested_ptr();
    return nullptr;
}

}  // namespace

std::string english(std::string_view messageKey) {
    for (const auto& [key, text] : texts)
        if (key == messageKey) return std::string(text);
    return std::string(messageKey);
}

std::vector<std::string> failureLines(const UserFacingError& error, const std::exception_ptr& failure) {
    std::vector<std::string> lines{"could not start: " + english(error.messageKey) + " (" +
                                   escapedLogText(error.messageKey) + ")"};
    std::exception_ptr current = failure;
    // Bounded: an error that names itself as its own cause must not loop.
    for (int depth = 0; current && depth < 8; ++depth) {
        try {
            std::rethrow_exception(current);
        } catch (const std::exception& cause) {
            lines.push_back("  cause: " + escapedLogText(cause.what()));
            current = causeOf(cause);
        } catch (...) {
            lines.push_back("  cause: unknown error");
            // Nothing can be asked of a type outside std::exception, so the walk ends here.
            current = nullptr;
        }
    }
    return lines;
}

}  // namespace harrowmet::LaunchMessages
