/*
 * Serves a small part of a controller's HTTP and WebSocket interface on a loopback port, so that a
 * client can be tested over a real socket. One thread accepts connections and starts a further
 * thread for each; that thread answers plain requests in turn, or becomes a snapshot feed once a
 * request upgrades. A single mutex guards the settings that tests change, the record of what was
 * seen and the sets of open descriptors. The destructor ends blocking calls by shutting
 * descriptors down, then joins the threads.
 */
#include "Services/ProxyBridge/FakeMihomoController.h"

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <yaml-cpp/yaml.h>

#include <set>

namespace harrowmet::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Reads the two digits after a percent sign in base 16, so %2F becomes a slash. A percent sign
// with fewer than two characters after it is copied unchanged.
std::string percentDecoded(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// Compares component by component, because a text prefix would also accept /a/homework as lying in
// /a/home. Canonical paths resolve dot-dot parts and links first, and the folder itself does not
// count as inside.
bool isInside(const std::filesystem::path& path, const std::filesystem::path& folder) {
    const auto p = std::filesystem::weakly_canonical(path);
    const auto f = std::filesystem::weakly_canonical(folder);
    auto pi = p.begin();
    for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
        if (fi->empty()) continue;
        if (pi == p.end() || *pi != *fi) return false;
    }
    return pi != p.end();
}

}  // namespace

struct FakeMihomoController::Impl {
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    std::thread acceptThread;
    // Not recursive: authorized and waitOrStop lock it themselves, so their callers must have
    // released it first.
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    bool stopping = false;
    std::vector<std::thread> connections;
    std::set<int> openFds;
    std::set<int> feedFds;

    std::optional<std::string> secret;
    std::string version = "v1.18.10";
    std::string snapshot = R"({"downloadTotal":0,"uploadTotal":0,"connections":[],"memory":0})";
    std::chrono::milliseconds interval{50};
    FeedMode feedMode = FeedMode::normal;
    std::size_t oversizedBytes = 0;
    std::map<std::string, std::filesystem::path> providers;
    Seen seen;

    // Records the header before judging it, so refused attempts can be seen too. With no secret or
    // an empty one every request passes; otherwise the header has to equal the word Bearer, a
    // space and the secret exactly.
    bool authorized(const http::request<http::string_body>& request) {
        const auto header = request[http::field::authorization];
        std::lock_guard lock(mutex);
        if (!header.empty()) seen.authorizations.emplace_back(header);
        if (!secret || secret->empty()) return true;
        return header == "Bearer " + *secret;
    }

    http::response<http::string_body> answer(const http::request<http::string_body>& request) {
        http::response<http::string_body> response;
        response.version(request.version());
        response.keep_alive(request.keep_alive());
        response.set(http::field::content_type, "application/json");
        auto reply = [&](http::status status, std::string body) {
            response.result(status);
            response.body() = std::move(body);
            response.prepare_payload();
            return response;
        };
        const std::string target(request.target());
        {
            // Noted before the authorization check, so refused targets are recorded as well. The
            // inner scope releases the mutex, which authorized takes again.
            std::lock_guard lock(mutex);
            seen.targets.push_back(target);
        }
        if (!authorized(request)) return reply(http::status::unauthorized, R"({"message":"Unauthorized"})");
        if (request.method() == http::verb::get && target == "/version") {
            std::lock_guard lock(mutex);
            ++seen.versionRequests;
            return reply(http::status::ok, R"({"meta":true,"version":")" + version + "\"}");
        }
        const std::string providerPrefix = "/providers/rules/";
        if (request.method() == http::verb::put && target.starts_with(providerPrefix)) {
            const std::string name = percentDecoded(target.substr(providerPrefix.size()));
            std::filesystem::path file;
            {
                std::lock_guard lock(mutex);
                ++seen.refreshRequests;
                const auto it = providers.find(name);
                if (it == providers.end()) return reply(http::status::not_found, R"({"message":"Resource not found"})");
                file = it->second;
            }
            std::vector<std::string> rules;
            // The file is read without holding the mutex. A missing file, a payload that is no
            // sequence or an entry that is no scalar all arrive as YAML exceptions and give 503,
            // leaving the rules of the last successful load in place.
            try {
                const YAML::Node root = YAML::LoadFile(file.string());
                const YAML::Node payload = root["payload"];
                if (!payload || !payload.IsSequence()) throw YAML::Exception(YAML::Mark::null_mark(), "no payload");
                for (const auto& entry : payload) rules.push_back(entry.as<std::string>());
            } catch (const YAML::Exception&) {
                return reply(http::status::service_unavailable, R"({"message":"provider file does not parse"})");
            }
            std::lock_guard lock(mutex);
            seen.refreshedProviders.push_back(name);
            seen.loadedRules = std::move(rules);
            response.result(http::status::no_content);
            response.prepare_payload();
            return response;
        }
        const std::string connectionsPrefix = "/connections/";
        if (request.method() == http::verb::delete_ && target.starts_with(connectionsPrefix)) {
            std::lock_guard lock(mutex);
            seen.deletedIds.push_back(percentDecoded(target.substr(connectionsPrefix.size())));
            response.result(http::status::no_content);
            response.prepare_payload();
            return response;
        }
        return reply(http::status::not_found, R"({"message":"Resource not found"})");
    }

    bool waitOrStop(int fd, std::chrono::milliseconds limit) {
        // True when the peer sent something (a close) or the fake stops.
        pollfd p{fd, POLLIN, 0};
        // Doubles as the pause between frames: an interval of 50 gives false after 50 ms of
        // silence, and true sooner if there is something to read. Shutting the descriptor down
        // wakes poll as well.
        const int n = ::poll(&p, 1, static_cast<int>(limit.count()));
        std::lock_guard lock(mutex);
        return stopping || n > 0;
    }

    void feed(tcp::socket socket, http::request<http::string_body> request) {
        const int fd = socket.native_handle();
        websocket::stream<tcp::socket> ws(std::move(socket));
        boost::system::error_code ec;
        ws.accept(request, ec);
        if (ec) return;
        FeedMode mode;
        std::size_t bigBytes;
        {
            // The mode is fixed when the feed opens, while snapshot and interval are read anew in
            // each round. A later setSnapshot therefore reaches running feeds, and a later
            // setFeedMode does not.
            std::lock_guard lock(mutex);
            ++seen.feedsOpened;
            feedFds.insert(fd);
            mode = feedMode;
            bigBytes = oversizedBytes;
        }
        changed.notify_all();
        bool first = true;
        while (true) {
            std::string frame;
            std::chrono::milliseconds wait;
            {
                std::lock_guard lock(mutex);
                if (stopping) break;
                frame = snapshot;
                wait = interval;
            }
            // Leading spaces are valid JSON whitespace, so the frame stays parseable and is merely
            // large: 1000 bytes asked for give 1000 plus the snapshot's length.
            if (first && mode == FeedMode::oversized) frame = std::string(bigBytes, ' ') + frame;
            if (first && mode == FeedMode::binaryFirst) {
                ws.binary(true);
                ws.write(asio::buffer(std::string("\x01\x02")), ec);
                ws.binary(false);
            }
            ws.text(true);
            // Holds once the first frame is out and the mode is stall. The wait below still runs
            // each round, so a stalled feed notices a close or the end of the fake.
            if (!(first || mode != FeedMode::stall)) {
                // Stalled: nothing more is sent until the peer goes.
            } else {
                ws.write(asio::buffer(frame), ec);
                if (ec) break;
            }
            if (first && mode == FeedMode::closeAfterFirst) {
                ws.close(websocket::close_code::normal, ec);
                break;
            }
            first = false;
            if (waitOrStop(fd, wait)) {
                beast::flat_buffer buffer;
                ws.read(buffer, ec);  // answers the peer's close
                if (ec) break;
            }
        }
        std::lock_guard lock(mutex);
        // Erased under the mutex before the stream closes the descriptor, so closeFeeds cannot
        // shut down a number that the system has since given to something else.
        feedFds.erase(fd);
    }

    void serve(tcp::socket socket) {
        const int fd = socket.native_handle();
        beast::flat_buffer buffer;
        boost::system::error_code ec;
        while (true) {
            http::request<http::string_body> request;
            http::read(socket, buffer, request, ec);
            if (ec) break;
            if (websocket::is_upgrade(request)) {
                // Upgrades bypass answer, so they do not appear in seen.targets. A wrong target is
                // refused with 401 too, and then authorized is not called and the header goes
                // unrecorded.
                if (request.target() != "/connections" || !authorized(request)) {
                    http::response<http::string_body> refused{http::status::unauthorized, request.version()};
                    refused.body() = R"({"message":"Unauthorized"})";
                    refused.prepare_payload();
                    http::write(socket, refused, ec);
                    break;
                }
                feed(std::move(socket), std::move(request));
                break;
            }
            auto response = answer(request);
            http::write(socket, response, ec);
            if (ec || !response.keep_alive()) break;
        }
        std::lock_guard lock(mutex);
        openFds.erase(fd);
    }

    void acceptLoop() {
        while (true) {
            boost::system::error_code ec;
            tcp::socket socket(ioc);
            acceptor.accept(socket, ec);
            // Checking the flag and adding the thread under one lock means that no connection
            // starts after the destructor has set stopping.
            std::lock_guard lock(mutex);
            if (stopping || ec) {
                if (stopping) break;
                continue;
            }
            openFds.insert(socket.native_handle());
            connections.emplace_back([this, s = std::move(socket)]() mutable { serve(std::move(s)); });
        }
    }
};

// Port 0 lets the system pick a free port, which is read back after binding. Listening starts
// before the thread does, so a client can connect as soon as the constructor returns.
FakeMihomoController::FakeMihomoController(std::filesystem::path home) : home_(std::move(home)), impl_(std::make_unique<Impl>()) {
    const tcp::endpoint any(asio::ip::make_address("127.0.0.1"), 0);
    impl_->acceptor.open(any.protocol());
    impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl_->acceptor.bind(any);
    impl_->acceptor.listen();
    port_ = impl_->acceptor.local_endpoint().port();
    impl_->acceptThread = std::thread([this] { impl_->acceptLoop(); });
}

// The flag is set before the shutdowns, so that a woken loop sees it and ends. The accept thread
// is joined first because it adds connections, and the connection threads are joined without the
// mutex because they need it to finish.
FakeMihomoController::~FakeMihomoController() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(impl_->mutex);
        impl_->stopping = true;
        ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
        for (int fd : impl_->openFds) ::shutdown(fd, SHUT_RDWR);
    }
    impl_->acceptThread.join();
    {
        std::lock_guard lock(impl_->mutex);
        threads = std::move(impl_->connections);
    }
    for (auto& t : threads) t.join();
}

void FakeMihomoController::setSecret(std::optional<std::string> secret) {
    std::lock_guard lock(impl_->mutex);
    impl_->secret = std::move(secret);
}
void FakeMihomoController::setVersion(std::string version) {
    std::lock_guard lock(impl_->mutex);
    impl_->version = std::move(version);
}
void FakeMihomoController::setSnapshot(std::string json) {
    std::lock_guard lock(impl_->mutex);
    impl_->snapshot = std::move(json);
}
void FakeMihomoController::setInterval(std::chrono::milliseconds interval) {
    std::lock_guard lock(impl_->mutex);
    impl_->interval = interval;
}
void FakeMihomoController::setFeedMode(FeedMode mode, std::size_t oversizedBytes) {
    std::lock_guard lock(impl_->mutex);
    impl_->feedMode = mode;
    impl_->oversizedBytes = oversizedBytes;
}

void FakeMihomoController::declareProvider(std::string name, std::filesystem::path file) {
    std::lock_guard lock(impl_->mutex);
    impl_->providers[std::move(name)] = std::move(file);
}

// Replaces the declared providers, but not before the configuration has been read in full: YAML
// that does not parse or a root that is no map returns false and keeps the old set. Without a
// rule-providers map the set becomes empty, entries from declareProvider included.
bool FakeMihomoController::restart(const std::filesystem::path& configuration) {
    std::map<std::string, std::filesystem::path> declared;
    try {
        const YAML::Node root = YAML::LoadFile(configuration.string());
        if (!root.IsMap()) return false;
        const YAML::Node providers = root["rule-providers"];
        if (providers && providers.IsMap()) {
            for (const auto& entry : providers) {
                const YAML::Node p = entry.second;
                if (!p.IsMap() || !p["type"] || p["type"].as<std::string>() != "file" || !p["path"]) continue;
                std::filesystem::path file = p["path"].as<std::string>();
                if (file.is_relative()) file = home_ / file;
                if (!isInside(file, home_)) continue;  // the core refuses paths outside its home
                declared[entry.first.as<std::string>()] = file;
            }
        }
    } catch (const YAML::Exception&) {
        return false;
    }
    std::lock_guard lock(impl_->mutex);
    impl_->providers = std::move(declared);
    return true;
}

FakeMihomoController::Seen FakeMihomoController::seen() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->seen;
}

// Polls about every 5 ms on a copy of the record, so the predicate runs without the mutex and may
// call the fake. The check after the deadline means that a limit of zero still tests once.
bool FakeMihomoController::waitFor(const std::function<bool(const Seen&)>& predicate, std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (predicate(seen())) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return predicate(seen());
}

// Shuts the descriptors down without closing them, as each belongs to its feed's thread. That
// thread wakes from its poll, fails its next read or write and leaves; plain HTTP connections are
// untouched.
void FakeMihomoController::closeFeeds() {
    std::lock_guard lock(impl_->mutex);
    for (int fd : impl_->feedFds) ::shutdown(fd, SHUT_RDWR);
}

}  // namespace harrowmet::testing
