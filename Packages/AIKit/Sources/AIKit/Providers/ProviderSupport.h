#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "AIKit/Providers/AIError.h"
#include "AIKit/Providers/AIProviderConfiguration.h"
#include "AIKit/Providers/HTTPTransport.h"
#include "FirewallCore/Support/JsonCoding.h"

namespace harrowmet::ProviderSupport {

/// A POST of `body` as JSON to `url` with a 60 s timeout, "Content-Type: application/json" and `headers`.
/// Refuses (invalidResponse) to send a credential header over plain http to a host that is not this machine.
/// The AIRequest's timeout and cancellation flag travel with it.
HTTPRequest request(const std::string& url, std::vector<std::pair<std::string, std::string>> headers,
                    const Json& body, bool headersCarryCredential);
HTTPRequest request(const std::string& url, std::vector<std::pair<std::string, std::string>> headers,
                    const Json& body, bool headersCarryCredential, const AIRequest& carrying);

/// Success for 2xx; unauthorized for 401 and 403; rateLimited for 429; else providerMessage with the first
/// 200 bytes of the body decoded as UTF-8 (invalid or cut sequences replaced).
void check(const HTTPResponse& response);

/// The reply body as JSON, invalid UTF-8 replaced first; invalidResponse "<recordName>: DecodeError" when
/// it is not JSON.
Json parseReply(std::string_view recordName, const std::string& body);

/// Reads the reply record with `read`; a DecodeError becomes invalidResponse "<recordName>: DecodeError".
template <class F>
auto decode(std::string_view recordName, const std::string& body, F&& read) -> decltype(read(Json())) {
    const Json reply = parseReply(recordName, body);
    try {
        return read(reply);
    } catch (const DecodeError&) {
        throw AIError::invalidResponse(std::string(recordName) + ": DecodeError");
    }
}

/// `base` and `path` joined with exactly one slash.
std::string appendingPath(const std::string& base, std::string_view path);

/// Valid UTF-8: every invalid or cut sequence becomes U+FFFD.
std::string decodingUTF8(std::string_view bytes);

}  // namespace harrowmet::ProviderSupport
