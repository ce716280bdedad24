#pragma once

#include <exception>
#include <functional>
#include <string_view>

namespace harrowmet {

/// Where the store writes its few diagnostics (the storage category of the application's log). The
/// application binds it to its logging front end; the default writes one line per entry to stderr.
struct StorageLog {
    std::function<void(std::string_view message)> info;
    std::function<void(std::string_view message)> notice;
    /// A message and the error it reports.
    std::function<void(std::string_view message, std::exception_ptr error)> error;

    static StorageLog standardError();
    static StorageLog discarding();
};

}  // namespace harrowmet
