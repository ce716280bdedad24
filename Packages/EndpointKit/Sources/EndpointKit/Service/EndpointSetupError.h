#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "EndpointKit/Messages/EndpointEventSource.h"
#include "SharedModels/IPC/ExtensionHealth.h"

namespace harrowmet {

/// Why the kernel event client could not be opened. The service records its health state, logs its
/// description and retries only the retryable cases.
struct EndpointSetupError {
    enum class Kind { missingEntitlement, notPermitted, invalidArgument, tooManyClients, internal, subscribeFailed, unknown };

    Kind kind = Kind::unknown;
    /// The numeric result of an `unknown` failure.
    std::int32_t code = 0;
    /// Replaces the standard text of the case (a source names its own cause, e.g. the failing call).
    std::string detail;

    static EndpointSetupError of(Kind kind, std::string detail = {}) { return {kind, 0, std::move(detail)}; }
    static EndpointSetupError unknownResult(std::int32_t code) { return {Kind::unknown, code, {}}; }

    std::string description() const;
    ExtensionHealth::Client healthState() const;
    bool isRetryable() const;

    friend bool operator==(const EndpointSetupError&, const EndpointSetupError&) = default;
};

/// An opened event source, or why none could be opened.
using EndpointSourceResult = std::variant<std::unique_ptr<EndpointEventSource>, EndpointSetupError>;

/// Opens the kernel event source; called once per start-up attempt, on the service's main executor.
using EndpointSourceFactory = std::function<EndpointSourceResult()>;

/// The factory of a build without a kernel event source: every attempt fails, retryably, so the
/// service keeps serving the application, answers health with the reason and tries again.
EndpointSourceFactory unavailableEndpointSource();

}  // namespace harrowmet
