#pragma once

#include <cstdint>
#include <string>

namespace harrowmet {

/// How a service answered the application's probe of its snapshot version.
struct ServiceContact {
    enum class Case {
        /// It answered with the version of the snapshot it enforces (0: it holds none yet).
        answered,
        /// No socket, no service of ours behind it, or no answer in time.
        notReachable,
        /// It took the connection and closed it without an answer: it does not take commands from
        /// this application.
        refusedUs,
        /// It refused this application because protection on this machine belongs to another user.
        ownedByAnotherUser,
    };

    Case kind = Case::notReachable;
    std::uint64_t version = 0;

    static ServiceContact answered(std::uint64_t version) { return {Case::answered, version}; }
    static ServiceContact notReachable() { return {Case::notReachable, 0}; }
    static ServiceContact refusedUs() { return {Case::refusedUs, 0}; }
    static ServiceContact ownedByAnotherUser() { return {Case::ownedByAnotherUser, 0}; }

    /// The service will not take this application's commands (the page then says protection belongs to
    /// another user and offers no install).
    bool refusesThisApplication() const { return kind == Case::refusedUs || kind == Case::ownedByAnotherUser; }

    /// What protection the service gives, e.g. "enforcing snapshot v12", "not reachable".
    std::string protectionText() const;

    friend bool operator==(const ServiceContact&, const ServiceContact&) = default;
};

}  // namespace harrowmet
