#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "FirewallCore/Support/Uuid.h"
#include "HarrowmetSupport/Logging/Log.h"

namespace harrowmet {

/// A failure to show the user: a localisation key and an identity of its own, so that the same
/// message raised twice is two alerts.
struct UserFacingError {
    Uuid id;
    std::string messageKey;

    UserFacingError(Uuid id, std::string messageKey) : id(id), messageKey(std::move(messageKey)) {}

    /// Logs `context` with the error on `log` and returns an error with a fresh identity whose key is
    /// the storage error's own message key, or "error.generic" for anything else.
    static UserFacingError from(const std::exception& error, std::string_view context, const Log& log);
    /// The same for a caught failure (what a coroutine keeps to handle after its catch block, where it
    /// may not await); a failure that is no std::exception is logged as an unknown error.
    static UserFacingError from(const std::exception_ptr& failure, std::string_view context, const Log& log);

    /// The message key for an error: a storage error's own key ("storage.error.query" for a failed
    /// statement of the database connection), "error.generic" for anything else.
    static std::string messageKeyFor(const std::exception& error);

    friend bool operator==(const UserFacingError& a, const UserFacingError& b) { return a.id == b.id; }
};

}  // namespace harrowmet
