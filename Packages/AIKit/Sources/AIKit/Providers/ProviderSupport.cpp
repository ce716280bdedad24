/*
 * Holds the steps shared by the providers: building a JSON POST, turning an HTTP status into an
 * error and reading the reply. Reply text passes through decodingUTF8 before it is parsed or
 * quoted in an error, so bad bytes do not travel further. Failures leave as AIError.
 */
#include "AIKit/Providers/ProviderSupport.h"

#include "AIKit/Providers/CurlTransport.h"

namespace harrowmet::ProviderSupport {

namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 when the bytes there are not one.
std::size_t validSequenceLength(std::string_view s, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned char b0 = byte(i);
    if (b0 < 0x80) return 1;
    std::size_t n = 0;
    // Only the second byte has a narrower range for some lead bytes. After E0 it starts at A0 and
    // after F0 at 90, which excludes overlong forms; after ED it ends at 9F, which excludes
    // surrogates; after F4 it ends at 8F, which keeps the value within U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) n = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else
        return 0;
    if (i + n > s.size()) return 0;
    if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
    for (std::size_t k = 2; k < n; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    return n;
}

}  // namespace

std::string decodingUTF8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        if (const std::size_t n = validSequenceLength(bytes, i)) {
            out.append(bytes.substr(i, n));
            i += n;
            continue;
        }
        // One replacement for the longest start of a valid sequence (or for one stray byte).
        out += "\xEF\xBF\xBD";
        const unsigned char b0 = static_cast<unsigned char>(bytes[i]);
        // Stays 0 for a byte that cannot begin a sequence, so only that byte is skipped. For E2 82
        // 41, the lead expects 3 bytes, 82 fits and 41 does not: two bytes become one U+FFFD and
        // the loop resumes at 'A'.
        std::size_t expected = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (b0 >= 0xC2 && b0 <= 0xDF) expected = 2;
        else if (b0 >= 0xE0 && b0 <= 0xEF) {
            expected = 3;
            if (b0 == 0xE0) lo = 0xA0;
            if (b0 == 0xED) hi = 0x9F;
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            expected = 4;
            if (b0 == 0xF0) lo = 0x90;
            if (b0 == 0xF4) hi = 0x8F;
        }
        std::size_t k = i + 1;
        const auto at = [&](std::size_t j) { return static_cast<unsigned char>(bytes[j]); };
        if (expected && k < bytes.size() && at(k) >= lo && at(k) <= hi) {
            ++k;
            while (k < i + expected && k < bytes.size() && at(k) >= 0x80 && at(k) <= 0xBF) ++k;
        }
        i = k;
    }
    return out;
}

std::string appendingPath(const std::string& base, std::string_view path) {
    std::string url = base;
    while (!url.empty() && url.back() == '/') url.pop_back();
    url += '/';
    url += path;
    return url;
}

HTTPRequest request(const std::string& url, std::vector<std::pair<std::string, std::string>> headers,
                    const Json& body, bool headersCarryCredential) {
    // Plain http stays possible for loopback hosts, where the credential does not leave the
    // machine.
    if (headersCarryCredential && urlScheme(url) == "http" && !isLoopbackHost(urlHost(url)))
        throw AIError::invalidResponse("API key not sent over plain http to a remote host");
    HTTPRequest r;
    r.url = url;
    r.method = "POST";
    r.timeout = std::chrono::seconds(60);
    r.headers.emplace_back("Content-Type", "application/json");
    for (auto& header : headers) r.headers.push_back(std::move(header));
    try {
        r.body = body.dump();
    } catch (const std::exception&) {
        throw AIError::invalidResponse("encoding request failed");
    }
    return r;
}

HTTPRequest request(const std::string& url, std::vector<std::pair<std::string, std::string>> headers,
                    const Json& body, bool headersCarryCredential, const AIRequest& carrying) {
    // The basic overload sets 60 seconds; the caller's own timeout then replaces it.
    HTTPRequest r = request(url, std::move(headers), body, headersCarryCredential);
    r.timeout = carrying.timeout;
    r.cancelled = carrying.cancelled;
    return r;
}

void check(const HTTPResponse& response) {
    const int status = response.status;
    if (status >= 200 && status <= 299) return;
    if (status == 401 || status == 403) throw AIError::unauthorized();
    if (status == 429) throw AIError::rateLimited();
    const std::string_view body = response.body;
    // The cut counts bytes and may split a character; the decoder then ends the text with U+FFFD.
    throw AIError::providerMessage(status, decodingUTF8(body.substr(0, std::min<std::size_t>(body.size(), 200))));
}

Json parseReply(std::string_view recordName, const std::string& body) {
    try {
        return Json::parse(decodingUTF8(body));
    } catch (const Json::exception&) {
        throw AIError::invalidResponse(std::string(recordName) + ": DecodeError");
    }
}

}  // namespace harrowmet::ProviderSupport
