#pragma once

#include <string>
#include <utility>

namespace harrowmet {

/// An expected failure of the transport (no such service, a folder with wrong ownership): a value for the
/// caller to log and turn into its fallback.
struct XPCError {
    int code = 0;  // errno where the system gave one, else 0
    std::string description;

    bool operator==(const XPCError&) const = default;

    /// "<what>: <strerror(code)>".
    static XPCError fromErrno(const std::string& what, int code);
};

}  // namespace harrowmet
