/*
 * Builds and sends the report that a protect link has been applied. endpointFor checks a
 * configured host and forms the address, makeReport and makeRequest turn the source and action
 * into a JSON POST, and reportInbound posts a background job that sends it. Failures end inside
 * that job, so the caller never learns of them.
 */
#include "Application/DeepLinks/InterAppInvocation.h"

#include <exception>

#include "FirewallCore/Support/JsonCoding.h"
#include "HarrowmetSupport/Logging/Log.h"

#ifndef HARROWMET_WEB_SERVICE_HOST
#define HARROWMET_WEB_SERVICE_HOST ""
#endif

namespace harrowmet::InterAppInvocation {

namespace {

bool isHostCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

}  // namespace

std::optional<std::string> endpointFor(std::string_view host) {
    const std::size_t colon = host.find(':');
    const std::string_view name = host.substr(0, colon);
    // The length limit applies to the name alone, without the port.
    if (name.empty() || name.size() > 253 || name.front() == '.' || name.front() == '-' || name.back() == '.' ||
        name.back() == '-')
        return std::nullopt;
    for (char c : name)
        if (!isHostCharacter(c)) return std::nullopt;
    if (colon != std::string_view::npos) {
        const std::string_view port = host.substr(colon + 1);
        // Five digits at most keep the value at or below 99999, so the sum below cannot overflow;
        // the range test then refuses 0 and anything above 65535. A second ":" fails as a
        // non-digit.
        if (port.empty() || port.size() > 5) return std::nullopt;
        unsigned value = 0;
        for (char c : port) {
            if (c < '0' || c > '9') return std::nullopt;
            value = value * 10 + static_cast<unsigned>(c - '0');
        }
        if (value == 0 || value > 65535) return std::nullopt;
    }
    return "https://" + std::string(host) + std::string(endpointPath);
}

const std::optional<std::string>& endpoint() {
    // A function-local static is formed on the first call, and the language makes that
    // initialisation thread-safe.
    static const std::optional<std::string> formed = endpointFor(HARROWMET_WEB_SERVICE_HOST);
    return formed;
}

Report makeReport(std::string source, ProtectAction action) {
    Report report;
    report.source = std::move(source);
    report.action = "protect:" + std::string(rawValue(action));
    return report;
}

std::optional<HTTPRequest> makeRequest(const Report& report, const std::string& endpoint) {
    Json body = Json::object();
    body["source"] = report.source;
    body["target"] = report.target;
    body["action"] = report.action;
    // Without a device the key is left out rather than sent as null.
    if (report.device) body["device"] = *report.device;
    HTTPRequest request;
    try {
        // Encoding is where a source that is not UTF-8 shows up, as an exception; it becomes an
        // empty result here.
        request.body = body.dump();
    } catch (const std::exception&) {
        return std::nullopt;  // not UTF-8
    }
    request.url = endpoint;
    request.method = "POST";
    request.headers = {{"Content-Type", "application/json"}};
    request.timeout = requestTimeout;
    return request;
}

bool reportInbound(std::string source, ProtectAction action, std::shared_ptr<HTTPTransport> session,
                   Executor& background, const std::optional<std::string>& endpoint) {
    if (source.empty() || !endpoint || !session) return false;
    // The job owns all it needs: the address is copied because the caller's reference may be gone
    // when the job runs.
    background.post([report = makeReport(std::move(source), action), session = std::move(session), url = *endpoint] {
        const std::optional<HTTPRequest> request = makeRequest(report, url);
        if (!request) return;
        try {
            // The status and the body carry nothing for us.
            session->send(*request);
        } catch (const std::exception& error) {
            Log::app().debug("Inter-app invocation report not delivered: " + Redacted::errorDetails(error));
        }
    });
    // True means that the job was posted, not that the report arrived.
    return true;
}

}  // namespace harrowmet::InterAppInvocation
