/*
 * Performs one blocking HTTP exchange through libcurl and returns the status, headers and body.
 * send() checks the scheme, builds the header list, sets the options and runs the transfer, while
 * the callbacks above it fill a Reply or stop the exchange. The flags left in that Reply and the
 * CURLcode then decide which AIError is thrown. DNS answers, TLS sessions and connections outlive
 * a single request in the share handle. The URL helpers at the end work on the text alone and
 * resolve no names.
 */
#include "AIKit/Providers/CurlTransport.h"

#include <atomic>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>
#include <mutex>

#include <string.h>

#include "AIKit/Providers/AIError.h"
#include "FirewallCore/Network/IPAddress.h"
#include "HarrowmetSupport/Secrets/SecretsStore.h"

namespace harrowmet {

namespace {

// curl_global_init must run before other libcurl use and is not thread-safe in every build, so
// call_once lets the first transport do it while others wait.
void initialiseCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Collects what the callbacks receive during one transfer. `limit` has no default and must be set
// before the transfer starts.
struct Reply {
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::size_t limit;
    bool tooLarge = false;
};

// Called by libcurl at least once a second (more often while data flows); non-zero ends the transfer.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // Returning 1 makes curl_easy_perform end with CURLE_ABORTED_BY_CALLBACK, which send() reports
    // as "cancelled".
    return static_cast<const std::atomic<bool>*>(user)->load(std::memory_order_acquire) ? 1 : 0;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* reply = static_cast<Reply*>(user);
    const std::size_t n = size * count;
    // Checked before appending, so the body never grows past the limit. A body of exactly the
    // limit passes: with a limit of 10 and 6 bytes held, 4 more are accepted and 5 more end the
    // transfer.
    if (reply->body.size() + n > reply->limit) {
        reply->tooLarge = true;
        return 0;  // makes libcurl stop with a write error
    }
    reply->body.append(data, n);
    return n;
}

std::string trimmed(std::string_view text) {
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return std::string(text);
}

// libcurl passes one complete header line per call, line ending included and without a terminating
// NUL, hence the explicit length. "Content-Type: text/html\r\n" is stored as "Content-Type" and
// "text/html". The split is at the first colon, so later colons stay in the value, and the blank
// line that ends the headers adds nothing.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* reply = static_cast<Reply*>(user);
    const std::string_view line(data, size * count);
    // A new status line (after a 100 Continue) starts the header list again.
    if (line.rfind("HTTP/", 0) == 0) reply->headers.clear();
    if (const auto colon = line.find(':'); colon != std::string_view::npos)
        reply->headers.emplace_back(trimmed(line.substr(0, colon)), trimmed(line.substr(colon + 1)));
    return size * count;
}

// Header lines carry the key: their copies are wiped before libcurl frees them.
void freeWipingHeaders(curl_slist* list) {
    // explicit_bzero is used because the compiler may drop a plain memset on memory that is about
    // to be freed.
    for (curl_slist* item = list; item; item = item->next)
        if (item->data) explicit_bzero(item->data, std::strlen(item->data));
    curl_slist_free_all(list);
}

}  // namespace

// One share handle for all requests: DNS answers, TLS sessions and connections. libcurl asks for a lock
// per data kind; each gets its own mutex.
struct CurlTransport::Shared {
    CURLSH* share = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

    // The lock callbacks are in place before any data kind is shared. libcurl keeps `this` as
    // their argument, so the object must stay at one address for the life of the share handle.
    Shared() {
        share = curl_share_init();
        curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
        curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
        curl_share_setopt(share, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    }
    ~Shared() { curl_share_cleanup(share); }

    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
        static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* user) {
        static_cast<Shared*>(user)->locks[static_cast<std::size_t>(data)].unlock();
    }
};

CurlTransport::CurlTransport(std::size_t maxReplyBytes) : maxReplyBytes_(maxReplyBytes) {
    initialiseCurlOnce();
    shared_ = std::make_shared<Shared>();
}

CurlTransport::~CurlTransport() = default;

HTTPResponse CurlTransport::send(const HTTPRequest& request) {
    // Refused before any handle is made or any header copied. An address without a scheme, such as
    // "localhost:11434", yields "localhost" here and is refused too.
    const std::string scheme = urlScheme(request.url);
    if (scheme != "http" && scheme != "https") throw AIError::invalidResponse("non-HTTP response");

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> handle(curl_easy_init(), &curl_easy_cleanup);
    if (!handle) throw AIError::network("curl handle unavailable");
    CURL* curl = handle.get();

    curl_slist* headerList = nullptr;
    for (const auto& [name, value] : request.headers) {
        std::string line;
        line.reserve(name.size() + 2 + value.size());
        line.append(name).append(": ").append(value);
        // curl_slist_append copies the text, so the local line can be wiped at once. The reserve
        // above covers the name, ": " and the value, which keeps the string from reallocating and
        // leaving an unwiped copy behind.
        headerList = curl_slist_append(headerList, line.c_str());
        wipeSecret(line);
    }
    std::unique_ptr<curl_slist, decltype(&freeWipingHeaders)> headers(headerList, &freeWipingHeaders);

    Reply reply;
    reply.limit = maxReplyBytes_;
    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_SHARE, shared_->share);
    // Without this, libcurl may use signals for timeouts, which does not suit a process with
    // several threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // A redirect is handed back to the caller, so the request headers are not sent on to another
    // address.
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    // A provider on this machine (ollama, LM Studio) is reached directly, whatever proxy is configured.
    if (isLoopbackHost(urlHost(request.url))) curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // A POST with an empty body also needs this, to state a length of zero. libcurl does not copy
    // the bytes: request.body must stay unchanged until the transfer ends.
    if (request.method == "POST" || !request.body.empty()) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }
    // An empty Expect header keeps libcurl from waiting for "100 Continue" on larger bodies.
    headers.reset(curl_slist_append(headers.release(), "Expect:"));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &onBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &onHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
    // Progress callbacks are off by default. libcurl gets a raw pointer to the flag; the
    // shared_ptr in `request` keeps it alive during the call.
    if (request.cancelled) {
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &onProgress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, request.cancelled.get());
    }

    const CURLcode result = curl_easy_perform(curl);
    // Tested before the result code, because stopping in onBody also makes libcurl report a write
    // error, which would otherwise surface as a bare network error.
    if (reply.tooLarge)
        throw AIError::invalidResponse("reply larger than " + std::to_string(maxReplyBytes_) + " bytes");
    if (result == CURLE_ABORTED_BY_CALLBACK) throw AIError::network("cancelled");
    if (result == CURLE_UNSUPPORTED_PROTOCOL) throw AIError::invalidResponse("non-HTTP response");
    // The code only: libcurl's messages can carry the address, which may hold credentials.
    if (result != CURLE_OK) throw AIError::network("CURLcode " + std::to_string(static_cast<int>(result)));

    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 100) throw AIError::invalidResponse("non-HTTP response");
    return HTTPResponse{static_cast<int>(status), std::move(reply.headers), std::move(reply.body)};
}

std::string urlScheme(const std::string& url) {
    const auto colon = url.find(':');
    if (colon == std::string::npos || colon == 0) return {};
    std::string scheme = url.substr(0, colon);
    for (char c : scheme)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return {};
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return scheme;
}

std::string urlHost(const std::string& url) {
    const auto start = url.find("://");
    if (start == std::string::npos) return {};
    std::string_view rest = std::string_view(url).substr(start + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
    if (!rest.empty() && rest.front() == '[') {
        const auto close = rest.find(']');
        return close == std::string_view::npos ? std::string() : std::string(rest.substr(1, close - 1));
    }
    rest = rest.substr(0, rest.find(':'));
    std::string host(rest);
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return host;
}

bool isLoopbackHost(const std::string& host) {
    if (host == "localhost" || host == "::1") return true;
    const std::optional<IPAddress> address = IPAddress::parse(host);
    if (!address) return false;
    if (address->isIPv4()) return (address->v4().rawValue >> 24) == 127;
    return address->v6() == IPv6Address{0, 1};
}

}  // namespace harrowmet
