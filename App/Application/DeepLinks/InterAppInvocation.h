#pragma once

// Tells the product's web service that another application asked, through a protect link naming its
// source, for a protection that has now been applied: one JSON POST, sent in the background, never
// retried, its answer ignored. The web service's host is a build setting (HARROWMET_WEB_SERVICE_HOST),
// empty by default: without one no report is ever sent. No device identifier is sent: this build has
// none to offer, so the report goes without the "device" key.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "AIKit/Providers/HTTPTransport.h"
#include "Application/DeepLinks/DeepLink.h"
#include "Platform/Concurrency/Executor.h"

namespace harrowmet::InterAppInvocation {

inline constexpr std::string_view endpointPath = "/api/invoke.php";
inline constexpr std::string_view target = "harrowmet";
inline constexpr std::chrono::milliseconds requestTimeout{8000};

/// The body: {"source", "target", "action"} and "device" when there is one.
struct Report {
    std::string source;
    std::string target = std::string(InterAppInvocation::target);
    /// "protect:" followed by the action's raw value.
    std::string action;
    std::optional<std::string> device;

    friend bool operator==(const Report&, const Report&) = default;
};

/// "https://<host>/api/invoke.php" for a host name or address with an optional port; none for an empty
/// or malformed host (anything but letters, digits, '.', '-' and one ":port").
std::optional<std::string> endpointFor(std::string_view host);
/// The endpoint of this build's web service, formed once; none when the build names no host.
const std::optional<std::string>& endpoint();

Report makeReport(std::string source, ProtectAction action);
/// The POST of `report` to `endpoint`: JSON body, "Content-Type" "application/json", 8 s; none when
/// the report cannot be encoded (a source that is not UTF-8).
std::optional<HTTPRequest> makeRequest(const Report& report, const std::string& endpoint);

/// Sends the report of an applied protect link from `source`, once, as a job of `background` (which
/// may block on the network); returns at once. Nothing is sent for an empty source or without an
/// endpoint; false then. A failed send is logged at debug level and otherwise ignored.
bool reportInbound(std::string source, ProtectAction action, std::shared_ptr<HTTPTransport> session,
                   Executor& background, const std::optional<std::string>& endpoint = InterAppInvocation::endpoint());

}  // namespace harrowmet::InterAppInvocation
