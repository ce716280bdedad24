/*
 * Carries one request at a time to the proxy core's controller over libcurl and turns the outcome
 * into a ControllerReply. A send builds the header list, sets the options on a fresh handle,
 * performs the transfer, then maps the result to a status with a body or to a failure name. Two
 * callbacks work on structs that live on send's stack: onBody gathers the reply up to the limit,
 * and checkListener can stop a request with a secret before it goes out.
 */
#include "Application/Services/ProxyBridge/ProxyControllerClient.h"

#include "Application/Services/ProxyBridge/ListenerOwner.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cstring>

#include <memory>
#include <mutex>

namespace harrowmet {

namespace {

// curl_global_init has to come before the first handle, and call_once keeps clients constructed on
// several threads from running it twice.
void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Body {
    std::string text;
    std::size_t limit;
};

// libcurl may call this many times for one reply. A return other than n fails the transfer with
// CURLE_WRITE_ERROR, which send reports as "reply too large". A body of exactly `limit` bytes
// still passes.
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* body = static_cast<Body*>(user);
    const std::size_t n = size * count;
    if (body->text.size() + n > body->limit) return 0;  // stops the transfer
    body->text.append(data, n);
    return n;
}

struct OwnerCheck {
    uid_t uid;
    bool refused = false;
};

// Called once the connection stands and before anything is sent: the secret goes only to a listener
// of this user (another user may have taken the port while the core is down).
int checkListener(void* user, char* peerAddress, char*, int peerPort, int) {
    auto* check = static_cast<OwnerCheck*>(user);
    if (peerPort <= 0 || peerPort > 65535 ||
        !ListenerOwner::isOwnedBy(peerAddress, static_cast<std::uint16_t>(peerPort), check->uid)) {
        // The abort reaches send only as a general callback error; this flag lets it name the
        // refusal.
        check->refused = true;
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

}  // namespace

// Works byte by byte, so a character of several UTF-8 bytes becomes several escapes. The unsigned
// type keeps c >> 4 within 0 to 15 for bytes above 0x7F. "/" is 0x2F: the high half gives 2 and
// the low half F, hence "%2F". "%" is escaped too, so text must not be passed through twice.
std::string percentEncodedPathSegment(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_' || c == '~' || c == '!' || c == '$' || c == '&' || c == '\'' ||
                          c == '(' || c == ')' || c == '*' || c == '+' || c == ',' || c == ';' || c == '=' ||
                          c == ':' || c == '@';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 0xF];
        }
    }
    return out;
}

CurlProxyControllerClient::CurlProxyControllerClient(std::size_t maxReplyBytes) : maxReplyBytes_(maxReplyBytes) {
    initialiseCurlOnce();
}

ControllerReply CurlProxyControllerClient::send(const ControllerEndpoint& endpoint, const ControllerRequest& request) {
    ControllerReply reply;
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
    if (!handle) {
        reply.failure = "no HTTP client";
        return reply;
    }
    CURL* curl = handle.get();
    const std::string url = endpoint.baseURL() + request.path;
    curl_slist* list = nullptr;
    std::string authorization;
    if (request.secret) {
        authorization = "Authorization: Bearer " + *request.secret;
        list = curl_slist_append(list, authorization.c_str());
    }
    // A header name with nothing after the colon makes libcurl leave out the header it would
    // otherwise add itself.
    list = curl_slist_append(list, "Expect:");
    list = curl_slist_append(list, "Content-Type:");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, &curl_slist_free_all);

    Body body{{}, maxReplyBytes_};
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // Without these two, libcurl takes a proxy from the environment variables, which could lead
    // the request back through the core.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    // Keeps libcurl from using signals for timeouts, which does not suit calls made off the main
    // thread.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http");
    // libcurl reads 0 here as no limit, so a zero timeout would remove the bound on this blocking
    // call.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout.count()));
    // Replaces only the verb; the branch below decides whether a body is announced.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (request.method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else {
        // An empty body said as such (Content-Length: 0): a server may otherwise wait for one.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L);
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    OwnerCheck owner{::geteuid()};
    if (request.secret) {
        curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &checkListener);
        curl_easy_setopt(curl, CURLOPT_PREREQDATA, &owner);
    }
    const CURLcode result = curl_easy_perform(curl);
    // Done before the returns below, so success and failure alike overwrite the header text.
    // curl_slist_append made its own copy, hence the second pass over the list.
    if (!authorization.empty()) std::fill(authorization.begin(), authorization.end(), '\0');
    for (curl_slist* item = headers.get(); item; item = item->next)
        if (item->data) std::memset(item->data, 0, std::strlen(item->data));
    // Comes before the check of `result`, which would otherwise report the refusal as "transport
    // failure".
    if (owner.refused) {
        reply.failure = std::string(listenerOfAnotherUser);
        return reply;
    }
    if (result != CURLE_OK) {
        reply.failure = result == CURLE_OPERATION_TIMEDOUT ? "timed out"
                        : result == CURLE_COULDNT_CONNECT  ? "connection refused"
                        : result == CURLE_WRITE_ERROR      ? "reply too large"
                                                           : "transport failure";
        return reply;
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status <= 0) {
        reply.failure = "not an HTTP response";
        return reply;
    }
    reply.status = static_cast<int>(status);
    reply.body = std::move(body.text);
    return reply;
}

}  // namespace harrowmet
