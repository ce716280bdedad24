#pragma once

#include <cstddef>
#include <memory>

#include "AIKit/Providers/HTTPTransport.h"

namespace harrowmet {

/// HTTPTransport over libcurl: one request per call with the request's timeout, no retries, no redirects
/// (a 3xx reply is returned as it is), http and https only, TLS always verified, and the reply body capped.
/// Transports share one cache of DNS answers, TLS sessions and connections.
class CurlTransport final : public HTTPTransport {
public:
    static constexpr std::size_t defaultMaxReplyBytes = 8 * 1024 * 1024;

    explicit CurlTransport(std::size_t maxReplyBytes = defaultMaxReplyBytes);
    ~CurlTransport() override;
    CurlTransport(const CurlTransport&) = delete;
    CurlTransport& operator=(const CurlTransport&) = delete;

    HTTPResponse send(const HTTPRequest& request) override;

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::size_t maxReplyBytes_;
};

/// The scheme of a URL in lower case ("https"), empty when it has none.
std::string urlScheme(const std::string& url);
/// The host of an http(s) URL, without brackets for IPv6; empty when it has none.
std::string urlHost(const std::string& url);
/// localhost, 127.0.0.0/8 or ::1.
bool isLoopbackHost(const std::string& host);

}  // namespace harrowmet
