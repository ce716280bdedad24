#pragma once

#include <cstdint>
#include <variant>

#include "EndpointKit/Messages/EndpointAuthRequest.h"
#include "FirewallCore/Identity/ProcessIdentity.h"
#include "Platform/Concurrency/Clock.h"

namespace harrowmet {

/// A process-lifecycle notification; it needs no answer.
struct EndpointNotification {
    /// The process now runs the program the identity describes (same pid).
    struct Exec {
        ProcessIdentity process;
        /// The process was found running after the news of its creation were lost (a resynchronisation):
        /// whoever made it is unknown, and its live parent need not be that one.
        bool creationLost = false;
        friend bool operator==(const Exec&, const Exec&) = default;
    };
    struct Fork {
        std::int32_t parentProcessID;
        std::int32_t childProcessID;
        friend bool operator==(const Fork&, const Fork&) = default;
    };
    struct Exit {
        std::int32_t processID;
        friend bool operator==(const Exit&, const Exit&) = default;
    };

    using Value = std::variant<Exec, Fork, Exit>;
    Value value;

    friend bool operator==(const EndpointNotification&, const EndpointNotification&) = default;
};

/// One item of an event source's stream.
struct EndpointMessage {
    /// Must be answered with `respond` under the same id before `deadline` (continuous clock).
    struct Auth {
        std::uint64_t id;
        EndpointAuthRequest request;
        Instant deadline;
    };
    struct Notify {
        EndpointNotification notification;
    };

    using Value = std::variant<Auth, Notify>;
    Value value;
    /// The source hands on another message right after this one, so a notification need not wake the
    /// enforcer by itself. The last message of such a run says false.
    bool moreFollows = false;
};

}  // namespace harrowmet
